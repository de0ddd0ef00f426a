// Sets the process's time zone for one scope, for tests of local time.

#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace time_zone {

// Sets the process's time zone (TZ) while alive, then puts the old one back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (m_old.empty()) {
            ::unsetenv("TZ");
        } else {
            ::setenv("TZ", m_old.c_str(), 1);
        }
        ::tzset();
    }

private:
    std::string m_old;
};

}  // namespace time_zone
