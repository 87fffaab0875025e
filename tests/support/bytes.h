// Byte strings for the tests: written in hex the way the message layouts are
// given, joined, and framed as the channel carries them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// hexBytes("01 00 00 00 01"): hex byte values separated by white space.
Bytes hexBytes(const std::string& text);

// The parts one after the other, as one write sends them.
Bytes concat(std::initializer_list<Bytes> parts);

// A frame as it travels on the channel: the 32-bit little-endian length, then
// the message.
Bytes framed(const Bytes& message);
