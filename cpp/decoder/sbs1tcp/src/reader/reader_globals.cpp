// Storage of the message ring.

#include <sbs1tcp/reader/reader_globals.h>

namespace kivo::decoder {

MessageRing g_msg_ring(true);

}  // namespace kivo::decoder
