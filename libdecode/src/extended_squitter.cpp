#include "libdecode/mode_s.h"

namespace kivo::libdecode {

// Extended squitters (DF17, DF18, DF19). Their messages are not decoded yet: every squitter is
// accepted and updates nothing.
bool cModeS::decodeMsgES(const ModeSMessage& /*message*/, sAircraft& /*aircraft*/) {
    return true;
}

}  // namespace kivo::libdecode
