// The configuration file's permission check answered as for root, who may write any file.

#pragma once

#include <sbs1tcp/settings/config_file.h>

// For its lifetime the permission check lets every write through, as it does for root; the
// tests may run as any user and still see what root would.
class ConfigAccessAsRoot {
public:
    ConfigAccessAsRoot() { kivo::decoder::SetConfigAccessForTest(&allow_all); }
    ~ConfigAccessAsRoot() { kivo::decoder::SetConfigAccessForTest(nullptr); }
    ConfigAccessAsRoot(const ConfigAccessAsRoot&) = delete;
    ConfigAccessAsRoot& operator=(const ConfigAccessAsRoot&) = delete;

private:
    static int allow_all(const char*, int) { return 0; }
};
