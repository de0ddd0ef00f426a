// The zlib decompression's outcomes, a preset dictionary and a failing stream.

#include "libcommon/util_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Feeds the decompressor complete, cut, damaged and oversized streams and checks the status, the
// reported length and the bytes written. The streams are made with zlib itself, then altered where
// a case needs it. Most cases pass through one helper that wraps the stream, supplies a buffer of
// the exact size and gathers the results. The random text has a fixed seed, so each run sees the
// same data.
std::string compress(const std::string& plain) {
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// Poorly compressible text, so the stream spans several 16 KiB input pieces.
std::string noisy_text(std::size_t length) {
    std::mt19937 rng(3);
    std::string text(length, '\0');
    for (auto& c : text) {
        // With 26 equally likely letters a character needs about 4.7 bits, so 100000 of them still
        // take close to 60 KB compressed.
        c = static_cast<char>('a' + rng() % 26);
    }
    return text;
}

struct Outcome {
    int status;
    unsigned int length;
    std::string output;
};

Outcome inflate_into(const std::string& stream, unsigned int out_size) {
    std::istringstream in(stream);
    // Exactly out_size bytes, so the sanitizer catches any write past them.
    std::vector<unsigned char> out(out_size);
    // A start value above most of the buffer sizes used here, so a length that was never written
    // fails the check against out_size.
    unsigned int length = 12345;
    const int status = util::zlib_inflate(in, out.data(), out_size, &length);
    return {status, length, std::string(out.begin(), out.begin() + std::min(length, out_size))};
}

TEST(ZlibInflate, Outcomes) {
    const std::string small = "hello, hello, hello";
    const std::string large = noisy_text(100000);
    const std::string small_z = compress(small);
    const std::string large_z = compress(large);
    std::string corrupt = large_z;
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0x55;

    struct Case {
        std::string stream;
        unsigned int out_size;
        int status;
        std::string output;  // what lands in the buffer
        const char* what;
    };
    const Case cases[] = {
        {small_z, 64, util::inflate_ok, small, "a complete stream"},
        {large_z, 100000, util::inflate_ok, large, "a stream over several input pieces, exact fit"},
        {small_z + "trailing junk", 64, util::inflate_ok, small, "bytes after the stream's end"},
        {"", 64, util::inflate_truncated, "", "an empty input"},
        {large_z.substr(0, large_z.size() / 2), 100000, util::inflate_truncated, "",
         "a stream cut in half"},
        {small_z.substr(0, small_z.size() - 2), 64, util::inflate_truncated, small,
         "only the check value is missing"},
        {large_z, 1000, util::inflate_output_full, large.substr(0, 1000), "output too small"},
        {small_z, 0, util::inflate_output_full, "", "no output room at all"},
        {"not a zlib stream", 64, Z_DATA_ERROR, "", "garbage"},
    };
    for (const auto& c : cases) {
        const Outcome got = inflate_into(c.stream, c.out_size);
        EXPECT_EQ(got.status, c.status) << c.what;
        // An empty expected output with a failing status means the row makes no claim about the
        // bytes. The stream cut in half does produce some, which are compared after the loop.
        if (!c.output.empty() || c.status == util::inflate_ok) {
            EXPECT_EQ(got.output, c.output) << c.what;
        }
        EXPECT_LE(got.length, c.out_size) << c.what;
    }
    // The half stream inflates some bytes, and says how many.
    const Outcome half = inflate_into(large_z.substr(0, large_z.size() / 2), 100000);
    EXPECT_GT(half.length, 0u);
    EXPECT_EQ(half.output, large.substr(0, half.length));

    // Only success is ruled out, since damaged data may surface as an invalid code, a wrong check
    // value or an early end.
    const Outcome bad = inflate_into(corrupt, 100000);
    EXPECT_NE(bad.status, util::inflate_ok);
}

TEST(ZlibInflate, PresetDictionaryCountsAsBadData) {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    const std::string dict = "dictionary";
    // Has to come after deflateInit and before the first deflate. The header then asks for the
    // dictionary, and zlib's inflate answers with Z_NEED_DICT, a positive code that is not among
    // its errors.
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                         static_cast<uInt>(dict.size()));
    std::string plain = "dictionary dictionary";
    unsigned char buffer[256];
    zs.next_in = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    const std::string stream(reinterpret_cast<char*>(buffer), sizeof buffer - zs.avail_out);
    deflateEnd(&zs);

    EXPECT_EQ(inflate_into(stream, 256).status, util::inflate_data_error);
}

TEST(ZlibInflate, ReadErrorOfTheStream) {
    std::istringstream in(compress("abc"));
    // The data itself is valid, so the status can only come from the stream's state.
    in.setstate(std::ios::badbit);
    unsigned char out[16];
    EXPECT_EQ(util::zlib_inflate(in, out, sizeof out), util::inflate_read_error);
}

}  // namespace
