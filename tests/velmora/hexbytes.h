// Byte strings written in hex, the way the message layouts are given:
// hexBytes("01 00 00 00 01").
#ifndef HEXBYTES_H
#define HEXBYTES_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::istringstream in(text);
    std::vector<uint8_t> bytes;
    unsigned value;
    while (in >> std::hex >> value)
        bytes.push_back(uint8_t(value));
    return bytes;
}

#endif
