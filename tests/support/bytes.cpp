/*
 * Builds byte strings from hex text, from parts and as length-prefixed frames.
 */
#include "bytes.h"

#include <sstream>
#include <stdexcept>

Bytes hexBytes(const std::string& text)
{
    std::istringstream in(text);
    Bytes bytes;
    unsigned value;
    while (in >> std::hex >> value) {
        if (value > 0xFF)
            throw std::invalid_argument("not one byte: " + text);
        bytes.push_back(uint8_t(value));
    }
    // Extraction also stops at text that is not hex, as in "01 zz", and only reaching the end sets
    // eof; empty text gives no bytes.
    if (!in.eof())
        throw std::invalid_argument("not hex: " + text);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes framed(const Bytes& message)
{
    const uint32_t length = uint32_t(message.size());
    // Low byte first: a 300-byte message starts 2C 01 00 00.
    Bytes frame = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                   uint8_t(length >> 24)};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}
