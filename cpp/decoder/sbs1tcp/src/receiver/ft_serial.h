// FTDI-style serial port calls over termios, for the SBS-1 receivers' USB port.

#pragma once

// A small serial-port layer with the function names of the FTDI D2XX library, over termios, for
// the SBS-1 receivers' USB serial port. Reads also end at once on the stop request.
#include <cstdint>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::decoder::ft {

using FT_STATUS = int;
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_FAILED = -1;

class FtDevice;
using FT_HANDLE = FtDevice*;

inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;

FT_STATUS FT_Initialize();
FT_STATUS FT_Shutdown();
// Read-write, not as the controlling terminal, for this process's use alone, with blocking
// reads and both directions flushed. `flags` is not used.
FT_STATUS FT_OpenEx(const char* name, unsigned flags, FT_HANDLE* handle,
                    const kivo::libcommon::StopSignal* stop);
FT_STATUS FT_Close(FT_HANDLE handle);
// The port has nothing to reset: always FT_FAILED.
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
// Raw 8 data bits, modem lines ignored, hang-up on close, reads that give up after 0.2 s;
// the arguments are not used.
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                    std::uint8_t stop_bits, std::uint8_t parity);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, unsigned speed);
// One read: FT_OK with the count, 0 when nothing came within the read time-out or a stop was
// requested; FT_FAILED on an error or a hang-up.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, unsigned size, unsigned* count);
// One write: FT_OK when at least one byte went out.
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, unsigned size, unsigned* count);
// How many bytes to ask for: the termios port cannot tell, so always 128.
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, unsigned* waiting);

}  // namespace kivo::decoder::ft
