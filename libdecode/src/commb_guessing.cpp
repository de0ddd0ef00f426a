#include "libdecode/mode_s.h"

namespace kivo::libdecode {

// The Comm-B field (MB, frame bytes 4 to 10) of a DF20/DF21 reply, recognised by the guesser.
// Register guessing is not built yet, so a reply updates nothing here.
void cModeS::decode_message_guessing_bds(const unsigned char* /*frame*/, sAircraft& /*aircraft*/) {}

}  // namespace kivo::libdecode
