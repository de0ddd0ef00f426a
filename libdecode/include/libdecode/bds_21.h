// Reads registration and country code out of register 2,1 replies.

#pragma once

// The Comm-B register 2,1 decoder.

#include <cstdint>
#include <string>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 2,1, aircraft registration and ICAO country code.
class BDS21 final : public BDSRegister<BDSType::BDS21> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override;

    virtual const std::string& get_registration() const { return m_registration; }
    // Empty when the reply flags no country code.
    virtual const std::string& get_country_code() const { return m_country_code; }

    void decode_registration(std::uint64_t mb);
    void decode_countryCode(std::uint64_t mb);

private:
    std::string m_registration;
    std::string m_country_code;
};

}  // namespace kivo::libdecode
