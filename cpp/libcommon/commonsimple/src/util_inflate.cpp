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
        stream_.next_out = out_size == 0 ? &no_room_ : out;
        stream_.avail_out = out_size;
        init_status_ = inflateInit(&stream_);
    }
    ~Inflater() {
        if (init_status_ == Z_OK) {
            inflateEnd(&stream_);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    int init_status() const { return init_status_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    unsigned char no_room_ = 0;
    int init_status_;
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
