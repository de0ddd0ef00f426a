// Decompresses one zlib stream from an input stream into a bounded buffer.

#include "libcommon/util_inflate.h"

#include <zlib.h>

#include <array>

namespace util {
namespace {

constexpr std::size_t kPieceSize = 16384;

class Inflater {
public:
    Inflater(unsigned char* out, unsigned int out_size) {
        // zlib refuses a null output pointer even with no room behind it.
        m_stream.next_out = out_size == 0 ? &m_no_room : out;
        m_stream.avail_out = out_size;
        m_init_status = inflateInit(&m_stream);
    }
    ~Inflater() {
        if (m_init_status == Z_OK) {
            inflateEnd(&m_stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    int init_status() const { return m_init_status; }
    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream{};
    unsigned char m_no_room = 0;
    int m_init_status;
};

}  // namespace

int zlib_inflate(std::istream& in, unsigned char* out, unsigned int out_size,
                 unsigned int* out_length) {
    Inflater inflater(out, out_size);
    z_stream& zs = inflater.stream();
    const auto finish = [&](int status) {
        if (out_length != nullptr) {
            *out_length = out_size - zs.avail_out;
        }
        return status;
    };
    if (inflater.init_status() != Z_OK) {
        return finish(inflater.init_status());
    }

    std::array<unsigned char, kPieceSize> piece;
    for (;;) {
        in.read(reinterpret_cast<char*>(piece.data()), piece.size());
        if (in.bad()) {
            return finish(inflate_read_error);
        }
        const auto got = static_cast<uInt>(in.gcount());
        if (got == 0) {
            break;
        }
        zs.next_in = piece.data();
        zs.avail_in = got;
        // inflate() returns when it has used all input or filled all output;
        // with input left, the output is full.
        while (zs.avail_in > 0) {
            const int rc = inflate(&zs, Z_NO_FLUSH);
            switch (rc) {
                case Z_STREAM_END:
                    return finish(inflate_ok);
                case Z_OK:
                    break;
                case Z_BUF_ERROR:  // no progress: the output has no room left
                    return finish(inflate_output_full);
                case Z_NEED_DICT:
                    return finish(inflate_data_error);
                default:
                    return finish(rc);
            }
        }
    }
    return finish(zs.avail_out == 0 ? inflate_output_full : inflate_truncated);
}

}  // namespace util
