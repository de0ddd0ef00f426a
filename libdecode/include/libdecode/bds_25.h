// Names the aircraft type register (2,5) among the candidates and reads its model text.

#pragma once

// The Comm-B register 2,5 decoder.

#include <cstdint>
#include <string>

#include "libdecode/bds_interface.h"

namespace kivo::libdecode {

// Register 2,5, aircraft type. Never accepted; it exists so that a candidate list can name
// it, and its model text can still be read out of an MB.
class BDS25 final : public BDSRegister<BDSType::BDS25> {
public:
    bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) override;
    void clear() override { m_model.clear(); }

    virtual const std::string& get_model() const { return m_model; }

    void decode_model(std::uint64_t mb);

private:
    std::string m_model;
};

}  // namespace kivo::libdecode
