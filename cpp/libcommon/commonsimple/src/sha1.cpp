// The SHA-1 digest of bytes fed in pieces.

#include "libcommon/sha1.h"

#include <algorithm>
#include <cstring>

namespace {

// Computes a SHA-1 digest over input of any split. Input gathers bytes in a 64-byte block and
// ProcessMessageBlock folds each full block into the five words of h_; Result pads the last block
// once and copies the words out. Input after Result, or past the 64-bit bit count, marks the
// digest corrupted, and Result then returns false until Reset starts a new message.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void SHA1::Reset() {
    h_[0] = 0x67452301;
    h_[1] = 0xEFCDAB89;
    h_[2] = 0x98BADCFE;
    h_[3] = 0x10325476;
    h_[4] = 0xC3D2E1F0;
    m_length_low = 0;
    m_length_high = 0;
    m_block_index = 0;
    m_computed = false;
    m_corrupted = false;
}

void SHA1::Input(const unsigned char* data, unsigned int length) {
    // Empty input returns before the state check, so it does no harm even after Result.
    if (length == 0) {
        return;
    }
    if (m_computed || m_corrupted) {
        m_corrupted = true;
        return;
    }
    while (length > 0) {
        // At least 1, because a full block is processed at once and sets the index back to 0. With
        // 60 bytes held, an input of 10 is taken as 4, then 6.
        const unsigned int room = 64 - static_cast<unsigned int>(m_block_index);
        unsigned int take = std::min(length, room);

        // The bit count is 64 bits wide; a message that would pass it is
        // taken up to the limit and marks the digest corrupted.
        const std::uint64_t bits = (std::uint64_t{m_length_high} << 32) | m_length_low;
        // Compared in whole bytes before adding, so the sum below cannot wrap.
        const std::uint64_t left_bytes = (~std::uint64_t{0} - bits) / 8;
        bool overflow = false;
        if (take > left_bytes) {
            take = static_cast<unsigned int>(left_bytes);
            overflow = true;
        }
        const std::uint64_t new_bits = bits + std::uint64_t{take} * 8;
        m_length_low = static_cast<std::uint32_t>(new_bits);
        m_length_high = static_cast<std::uint32_t>(new_bits >> 32);

        std::memcpy(m_block + m_block_index, data, take);
        m_block_index += static_cast<int>(take);
        data += take;
        length -= take;
        if (m_block_index == 64) {
            ProcessMessageBlock();
        }
        if (overflow) {
            m_corrupted = true;
            return;
        }
    }
}

void SHA1::Input(const char* data, unsigned int length) {
    Input(reinterpret_cast<const unsigned char*>(data), length);
}

SHA1& SHA1::operator<<(const char* text) {
    // The text ends at its first zero byte, which is not hashed; binary data needs Input with a
    // length.
    Input(text, static_cast<unsigned int>(std::strlen(text)));
    return *this;
}

SHA1& SHA1::operator<<(const unsigned char* text) {
    return *this << reinterpret_cast<const char*>(text);
}

SHA1& SHA1::operator<<(char byte) {
    Input(byte);
    return *this;
}

SHA1& SHA1::operator<<(unsigned char byte) {
    Input(byte);
    return *this;
}

bool SHA1::Result(unsigned int* digest) {
    if (m_corrupted) {
        return false;
    }
    // Padding changes h_, so it runs only once and a repeated call returns the same digest.
    if (!m_computed) {
        PadMessage();
        m_computed = true;
    }
    for (int i = 0; i < 5; ++i) {
        // Five 32-bit words, not bytes; digest needs room for all five and is left unwritten on
        // failure.
        digest[i] = h_[i];
    }
    return true;
}

void SHA1::ProcessMessageBlock() {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        // Words are read big-endian whatever the host: 61 62 63 80 becomes 0x61626380.
        w[t] = std::uint32_t{m_block[t * 4]} << 24 | std::uint32_t{m_block[t * 4 + 1]} << 16 |
               std::uint32_t{m_block[t * 4 + 2]} << 8 | std::uint32_t{m_block[t * 4 + 3]};
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f;
        std::uint32_t k;
        if (t < 20) {
            // Each bit of b picks the matching bit of c or d.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            // The majority of the three bits.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    // The rounds' result is added to the previous state, which chains each block to those before
    // it.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    m_block_index = 0;
}

void SHA1::PadMessage() {
    // 0x80, zeros, and the 64-bit big-endian bit count in the last 8 bytes;
    // when fewer than 8 bytes are left after the 0x80 it takes a second block.
    m_block[m_block_index++] = 0x80;
    // A message tail of 55 bytes makes the index 56 and still fits; 56 bytes make it 57, and the
    // count moves to a second block.
    if (m_block_index > 56) {
        std::memset(m_block + m_block_index, 0, 64 - m_block_index);
        ProcessMessageBlock();
    }
    std::memset(m_block + m_block_index, 0, 56 - m_block_index);
    for (int i = 0; i < 4; ++i) {
        // For "abc" the count is 24 bits, so only the last byte, 0x18, is non-zero.
        m_block[56 + i] = static_cast<unsigned char>(m_length_high >> (24 - 8 * i));
        m_block[60 + i] = static_cast<unsigned char>(m_length_low >> (24 - 8 * i));
    }
    ProcessMessageBlock();
}
