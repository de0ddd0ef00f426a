// Points on the earth and the distances and bearings between them.

#pragma once

// Location records: points, and points moved by a distance and bearing.

namespace kivo::libdecode {

// A latitude/longitude pair in degrees, north and east positive.
struct CLLocationCoordinate2D {
    float latitude = 0;
    float longitude = 0;

    // This point moved `distance_km` kilometres along `bearing` (degrees clockwise from north)
    // by a flat-earth step; a step over a pole comes down the other side, longitude turned by 180.
    CLLocationCoordinate2D offset(float bearing, float distance_km) const;

    // Bearing in degrees from this point towards `other`: the great-circle initial bearing, or
    // for (nearly) coincident points the flat-earth one.
    float directionFrom(const CLLocationCoordinate2D& other) const;
};

struct CLLocation {
    float latitude = 0;
    float longitude = 0;

    // Great-circle distance in metres.
    float distanceFromLocationMeters(const CLLocation& other) const;

    // Both coordinates away from 0: a position of exactly 0 is taken as "none".
    bool is_set() const;
};

}  // namespace kivo::libdecode
