// The common face of the Comm-B register decoders and the register names.

#pragma once

// What every Comm-B register decoder offers, and the register names.

#include <cstdint>

namespace kivo::libdecode {

// The register a Comm-B reply holds: the two hex digits of its name as one byte.
enum class BDSType : std::uint8_t {
    BDS10 = 0x10,
    BDS17 = 0x17,
    BDS1C = 0x1C,
    BDS20 = 0x20,
    BDS21 = 0x21,
    BDS25 = 0x25,
    BDS30 = 0x30,
    BDS40 = 0x40,
    BDS41 = 0x41,
    BDS43 = 0x43,
    BDS44 = 0x44,
    BDS45 = 0x45,
    BDS48 = 0x48,
    BDS50 = 0x50,
    BDS60 = 0x60,
};

constexpr std::uint8_t bds_number(BDSType type) {
    return static_cast<std::uint8_t>(type);
}

// What is already known about the aircraft; register tests consult it, never change it.
class BDSAircraftDataProvider {
public:
    virtual ~BDSAircraftDataProvider() = default;
    virtual bool has_position() const = 0;
    virtual bool has_pressure_altitude() const = 0;
    virtual bool has_gps_altitude() const = 0;
    virtual bool has_true_track() const = 0;
    virtual bool has_ground_speed() const = 0;
    virtual bool has_vertical_speed() const = 0;
    virtual float get_latitude() const = 0;
    virtual float get_longitude() const = 0;
    virtual int get_pressure_altitude() const = 0;  // ft
    virtual int get_ground_speed() const = 0;       // kt
    virtual int get_gps_altitude() const = 0;       // ft
    virtual float get_true_track() const = 0;       // degrees
    virtual int get_vertical_speed() const = 0;     // ft/min
};

// One register decoder. Reused for many replies: clear(), try_decode(), and only when that
// returned true the register's accessors.
//
// `mb` is the MB word of BitwiseUtils::mode_s_message_as_uint64 (MB bit n at bit n-1).
class BDSInterface {
public:
    BDSInterface() = default;
    BDSInterface(const BDSInterface&) = delete;
    BDSInterface& operator=(const BDSInterface&) = delete;

    virtual bool try_decode(std::uint64_t mb, const BDSAircraftDataProvider& aircraft) = 0;
    virtual BDSType get_bds_type() const = 0;
    virtual void clear() = 0;
    virtual ~BDSInterface() = default;
};

// Gives each register class its fixed type.
template <BDSType kType>
class BDSRegister : public BDSInterface {
public:
    static constexpr BDSType kBdsType = kType;
    BDSType get_bds_type() const final { return kType; }
};

}  // namespace kivo::libdecode
