// Device names as they are typed on the command line and shown in the log.
// Names are raw bytes; both forms escape a byte as \xNN so that names with
// bytes 0x80 to 0xFF (or control bytes) can be given and read back.
#pragma once

#include <string>

// Decodes "\xNN" and "\\"; any other backslash, a NUL byte or an empty
// result is an error (false, with `error` saying why).
bool decodeName(const std::string& typed, std::string* name, std::string* error);

// The name in double quotes, with bytes outside printable ASCII, the quote
// and the backslash escaped so that decodeName() gives the name back.
std::string quotedName(const std::string& name);
