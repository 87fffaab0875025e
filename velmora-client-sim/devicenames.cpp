/*
 * Turns typed device names into raw bytes and raw bytes back into quoted text, with both
 * directions using the same escapes, so that what quotedName() writes between its quotes decodes
 * to the same name.
 */
#include "devicenames.h"

#include <cstdio>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// The result is built in a local string, so a failure leaves name untouched.
bool decodeName(const std::string& typed, std::string* name, std::string* error)
{
    std::string decoded;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] != '\\') {
            decoded += typed[i];
            continue;
        }
        if (i + 1 < typed.size() && typed[i + 1] == '\\') {
            decoded += '\\';
            ++i;
            continue;
        }
        // For "\x41" at i = 0 the size is 4, so index 3 exists, and 4 * 16 + 1 gives 0x41; i += 3
        // and the loop's own step then pass all four characters.
        if (i + 3 < typed.size() && typed[i + 1] == 'x' && hexValue(typed[i + 2]) >= 0
            && hexValue(typed[i + 3]) >= 0) {
            decoded += static_cast<char>(hexValue(typed[i + 2]) * 16 + hexValue(typed[i + 3]));
            i += 3;
            continue;
        }
        *error = "bad escape in \"" + typed + "\" (use \\xNN or \\\\)";
        return false;
    }
    if (decoded.empty()) {
        *error = "a device name cannot be empty";
        return false;
    }
    // Tested after decoding, so that a typed \x00 is caught too.
    if (decoded.find('\0') != std::string::npos) {
        *error = "a device name cannot hold a NUL byte";
        return false;
    }
    *name = decoded;
    return true;
}

std::string quotedName(const std::string& name)
{
    std::string quoted = "\"";
    for (char byte : name) {
        // Where char is signed, a byte from 0x80 up would be negative and print as more than two
        // hex digits.
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c >= 0x20 && c < 0x7f && c != '"') {
            quoted += byte;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            quoted += escape;
        }
    }
    return quoted + "\"";
}
