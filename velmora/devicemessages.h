// The four messages of the "velmora" channel, laid out byte by byte.
//
// Every message starts with a 32-bit little-endian length that counts the bytes
// after it, then the command. The command is one byte wide in the list request
// and four bytes wide in the other three messages; the client's plug-in
// expects exactly this, so do not "fix" it.
//
// Plain C++ with no toolkit: velmora's client operations and the client
// stand-in share it, so both sides speak the same bytes. The layouts and the
// rules below are written out for the client's side in zarnexapi/PROTOCOL.md;
// keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DeviceMessages {

enum Command : uint32_t {
    CMD_GET_MOUNT_LIST = 1,
    CMD_UNMOUNT_DEVICE = 2,
};

enum UnmountStatus : uint8_t {
    UNMOUNT_OK = 0,
    UNMOUNT_BUSY = 1,
    UNMOUNT_NOT_MOUNTED = 2,
    UNMOUNT_NOT_PERMITTED = 3,
    UNMOUNT_NO_ACCESS = 4,
    UNMOUNT_UNKNOWN_ERROR = 5,
};

constexpr std::size_t LIST_REQUEST_SIZE = 5;
constexpr std::size_t LIST_ANSWER_MAX = 8192;
// A list answer before its names: length, command and the count of names.
constexpr std::size_t LIST_ANSWER_HEADER_SIZE = 9;
// The count is one byte.
constexpr std::size_t LIST_NAMES_MAX = 255;
// Bytes of a device name, its NUL not counted, that a list answer may hold.
constexpr std::size_t LIST_NAME_MAX = 2047;
constexpr std::size_t UNMOUNT_MESSAGE_MAX = 1024;
// Bytes of a device name, its NUL not counted, that an unmount request holds.
constexpr std::size_t UNMOUNT_NAME_MAX = UNMOUNT_MESSAGE_MAX - 9;

// Outcome of checking an answer; the checks run in this order.
enum class Answer {
    Accepted,
    Empty,       // nothing arrived
    TooShort,    // fewer than 9 bytes
    BadLength,   // length field is not the bytes received minus 4
    BadCommand,  // not the command of the request just written
    BadStatus,   // unmount status above UNMOUNT_UNKNOWN_ERROR
    BadNames,    // a name runs past the bytes received, or names are missing
};

// A device name inside a received list answer; not NUL-terminated.
struct Name {
    const uint8_t* data;
    std::size_t length;
};

uint32_t readLe32(const uint8_t* bytes);
void writeLe32(uint8_t* bytes, uint32_t value);

// --- velmora's side ---

// Writes the 5-byte list request; returns its size.
std::size_t writeListRequest(uint8_t* buffer);

// Writes the unmount request for `name`; returns its size, or 0 (nothing
// written) when it would not fit in `capacity` bytes.
std::size_t writeUnmountRequest(uint8_t* buffer, std::size_t capacity, const char* name,
                                std::size_t nameLength);

// Header checks shared by both answers (steps: empty, short, length, command).
Answer checkHeader(const uint8_t* answer, std::size_t received, uint32_t command);

// Takes a list answer apart. On Accepted, `names` holds one entry per device in
// the order of the answer, pointing into `answer`; on anything else it is left
// empty. Never reads past `received` bytes.
Answer parseListAnswer(const uint8_t* answer, std::size_t received, std::vector<Name>* names);

// Checks an unmount answer; on Accepted, `status` holds its status byte.
Answer parseUnmountAnswer(const uint8_t* answer, std::size_t received, uint8_t* status);

// --- the client's side ---

std::vector<uint8_t> makeListAnswer(const std::vector<std::string>& names);
std::vector<uint8_t> makeUnmountAnswer(uint8_t status);

struct Request {
    uint32_t command = 0;
    std::string deviceName;  // unmount requests only, as raw bytes
};

// Takes apart a request as the client receives it; false for anything that is
// neither a well-formed list request nor a well-formed unmount request.
bool parseRequest(const uint8_t* message, std::size_t length, Request* request);

}  // namespace DeviceMessages
