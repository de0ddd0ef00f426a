#pragma once

// SHA-1 digests.

#include <cstdint>

// Streaming SHA-1 digest (FIPS 180-1): Reset, feed the bytes, Result. Input
// after Result, or a message longer than 2^64 bits, marks the object corrupted
// and makes Result fail until the next Reset.
class SHA1 {
public:
    SHA1() { Reset(); }
    virtual ~SHA1() = default;

    void Reset();

    void Input(const unsigned char* data, unsigned int length);
    void Input(const char* data, unsigned int length);
    void Input(unsigned char byte) { Input(&byte, 1); }
    void Input(char byte) { Input(&byte, 1); }

    // Zero-terminated text, without its terminator.
    SHA1& operator<<(const char* text);
    SHA1& operator<<(const unsigned char* text);
    SHA1& operator<<(char byte);
    SHA1& operator<<(unsigned char byte);

    // Writes the five digest words, first word first, into digest[0..4];
    // false (digest untouched) when corrupted. The standard 20-byte digest is
    // these words written big-endian one after the other.
    bool Result(unsigned int* digest);

private:
    void ProcessMessageBlock();
    void PadMessage();

    std::uint32_t h_[5];
    std::uint32_t m_length_low;
    std::uint32_t m_length_high;
    unsigned char m_block[64];
    int m_block_index;
    bool m_computed;
    bool m_corrupted;
};
