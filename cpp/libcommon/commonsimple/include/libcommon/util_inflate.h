#pragma once

// zlib stream decompression.

#include <istream>

namespace util {

// Results of zlib_inflate beside zlib's own codes (inflateInit's failures,
// Z_DATA_ERROR -3, Z_MEM_ERROR -4).
inline constexpr int inflate_ok = 0;
inline constexpr int inflate_read_error = -1;
// A stream that needs a preset dictionary counts as bad data.
inline constexpr int inflate_data_error = -3;
// The input ended (or was empty) before the stream's end.
inline constexpr int inflate_truncated = -5;
// The output buffer filled up before the stream's end; out holds the first
// out_size bytes.
inline constexpr int inflate_output_full = -7;

// Decompresses one zlib stream from in into out (out_size bytes). Returns
// inflate_ok only for a complete stream; out_length, when given, receives the
// number of bytes written, whatever the result. Bytes after the stream's end
// may have been consumed from in.
int zlib_inflate(std::istream& in, unsigned char* out, unsigned int out_size,
                 unsigned int* out_length = nullptr);

}  // namespace util
