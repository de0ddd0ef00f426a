#pragma once

#include <variant>

#include <libcommon/cring.h>
#include <libdecode/mode_s_message.h>
#include <libdecode/uat_message.h>

namespace kivo::decoder {

using ReceivedMessage = std::variant<kivo::libdecode::ModeSMessage, kivo::libdecode::UATMessage>;
using MessageRing = cring<ReceivedMessage, 1024>;

// The frames of the reader (or the UAT reader) on their way to the processing thread; a full
// ring overwrites its oldest frame, so the reader never waits.
extern MessageRing g_msg_ring;

}  // namespace kivo::decoder
