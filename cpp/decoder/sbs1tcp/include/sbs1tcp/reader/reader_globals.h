// The message ring between the readers and the processing thread, and its sizing.

#pragma once

#include <chrono>
#include <variant>

#include <libcommon/cring.h>
#include <libdecode/mode_s_message.h>
#include <libdecode/uat_message.h>

namespace kivo::decoder {

using ReceivedMessage = std::variant<kivo::libdecode::ModeSMessage, kivo::libdecode::UATMessage>;
// 8192 slots hold 370 ms at 22,000 frames/s, more than a busy host keeps the processing thread
// from a CPU; about 420 KiB.
using MessageRing = cring<ReceivedMessage, 8192>;

// How long the reader (or the UAT reader) waits for room in a full ring before it overwrites.
// While it waits it reads nothing, so a backlog stays in the socket's kernel buffer and the
// receiver's own send buffer, as it does for other decoders. A second is four times the longest
// stall a busy host imposes and is long enough for a consumer that works through a backlog (it
// frees room all the time, which ends each wait); beyond it the consumer is stuck rather than
// slow, and the raw relay and the receiver link must not stop with it. The ring stops waiting
// for a consumer that let one wait run out until it takes something again.
inline constexpr std::chrono::milliseconds kRingRoomWait{1000};

// The frames of the reader (or the UAT reader) on their way to the processing thread; a full
// ring makes the producer wait up to kRingRoomWait and then overwrites its oldest frames.
extern MessageRing g_msg_ring;

}  // namespace kivo::decoder
