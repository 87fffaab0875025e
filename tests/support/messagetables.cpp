/*
 * Keeps fixed messages of the channel, each row pairing raw bytes with the outcome expected of
 * them. The three tables (list answers, unmount answers, requests) are function-local statics,
 * built on the first call and kept from then on. The accessors at the end find a row by its name
 * through one shared template and return a reference into its table, so callers need not copy the
 * bytes. Apart from the long-name row, the bytes are written out as literals and so do not depend
 * on the code that writes messages.
 */
#include "messagetables.h"

#include <stdexcept>

using DeviceMessages::Answer;
using DeviceMessages::CMD_GET_MOUNT_LIST;
using DeviceMessages::CMD_UNMOUNT_DEVICE;

namespace {

// Builds a list answer with one name. The nine literal bytes are the length field, still zero, the
// four-byte command 1 and the count 1; the name and its terminating NUL follow.
Bytes listWithName(const std::string& name)
{
    Bytes bytes = hexBytes("00 00 00 00 01 00 00 00 01");
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    // The length field does not count its own four bytes, and it can be filled in once the message
    // is complete. A name of 3000 bytes makes 9 + 3000 + 1 = 3010 bytes in all, so the field holds
    // 3006.
    DeviceMessages::writeLe32(bytes.data(), uint32_t(bytes.size() - 4));
    return bytes;
}

// Searches from the top, so a second row with the same name would never be found: keep names
// unique within a table. The comparison is of text, since `what` is a std::string, not of
// pointers.
template <typename Case>
const Bytes& bytesOfRow(const std::vector<Case>& cases, const std::string& what)
{
    for (const Case& c : cases)
        if (what == c.what)
            return c.bytes;
    // An empty result could not report a missing row, because the rows called "nothing" are empty
    // on purpose. Throwing makes a mistyped name fail at the lookup.
    throw std::invalid_argument("no message row called " + what);
}

}  // namespace

// In "usb1 and cd", 17 bytes give the length 17 - 4 = 13 (0D), then come command 1, count 2 and
// two NUL-terminated names. Rows with two faults fix the order of the checks: the 8-byte message
// with command 2 is TooShort, and the 9-byte one with a wrong length is BadLength, not BadCommand.
// The rows with a high byte set make sure that all four bytes of a field are compared and not just
// the lowest.
const std::vector<ListAnswerCase>& listAnswerCases()
{
    // Declared ahead of the table because its row uses it twice, for the bytes sent and for the
    // name expected back.
    static const std::string longName(3000, 'x');
    // clang-format off
    static const std::vector<ListAnswerCase> cases = {
        {"empty list", hexBytes("05 00 00 00 01 00 00 00 00"), Answer::Accepted, {}},
        {"usb1 and cd", hexBytes("0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"),
         Answer::Accepted, {"usb1", "cd"}},
        {"bytes after the last name ignored", hexBytes("0A 00 00 00 01 00 00 00 01 63 64 00 41 42"),
         Answer::Accepted, {"cd"}},
        {"empty name", hexBytes("06 00 00 00 01 00 00 00 01 00"), Answer::Accepted, {""}},
        {"Latin-1 name", hexBytes("09 00 00 00 01 00 00 00 01 80 C9 FF 00"), Answer::Accepted,
         {"\x80\xC9\xFF"}},
        {"name longer than 2047 bytes", listWithName(longName), Answer::Accepted, {longName}},
        {"nothing", {}, Answer::Empty, {}},
        {"8 bytes", hexBytes("04 00 00 00 01 00 00 00"), Answer::TooShort, {}},
        {"list request echoed back", hexBytes("01 00 00 00 01"), Answer::TooShort, {}},
        {"command 2, 8 bytes", hexBytes("04 00 00 00 02 00 00 00"), Answer::TooShort, {}},
        {"length too big", hexBytes("06 00 00 00 01 00 00 00 00"), Answer::BadLength, {}},
        {"length too small", hexBytes("04 00 00 00 01 00 00 00 00 00"), Answer::BadLength, {}},
        {"length high byte set", hexBytes("05 00 00 01 01 00 00 00 00"), Answer::BadLength, {}},
        {"command 2, length too big", hexBytes("06 00 00 00 02 00 00 00 00"), Answer::BadLength, {}},
        {"command 2, length too small", hexBytes("04 00 00 00 02 00 00 00 00"), Answer::BadLength, {}},
        {"length field of 0", hexBytes("00 00 00 00 01 00 00 00 00"), Answer::BadLength, {}},
        {"command 2", hexBytes("05 00 00 00 02 00 00 00 00"), Answer::BadCommand, {}},
        {"command high byte set", hexBytes("05 00 00 00 01 00 00 01 00"), Answer::BadCommand, {}},
        {"one-byte command", hexBytes("05 00 00 00 01 00 75 00 00"), Answer::BadCommand, {}},
        {"name without NUL", hexBytes("08 00 00 00 01 00 00 00 01 75 73 62"), Answer::BadNames, {}},
        {"second name without NUL", hexBytes("0A 00 00 00 01 00 00 00 02 63 64 00 75 73"),
         Answer::BadNames, {}},
        {"fewer names than the count",
         hexBytes("0D 00 00 00 01 00 00 00 03 75 73 62 31 00 63 64 00"), Answer::BadNames, {}},
        {"count without names", hexBytes("05 00 00 00 01 00 00 00 FF"), Answer::BadNames, {}},
    };
    // clang-format on
    return cases;
}

// The status is the byte at offset 8, and the rows accept 0 to 5 and refuse 6 and FF. Bytes after
// the status are ignored when the length counts them: 12 bytes with length 8 pass with status 2,
// while the same size with length 5 is BadLength. In refused rows the status 0 is just a filler.
const std::vector<UnmountAnswerCase>& unmountAnswerCases()
{
    // clang-format off
    static const std::vector<UnmountAnswerCase> cases = {
        {"ok", hexBytes("05 00 00 00 02 00 00 00 00"), Answer::Accepted, 0},
        {"busy", hexBytes("05 00 00 00 02 00 00 00 01"), Answer::Accepted, 1},
        {"unknown error", hexBytes("05 00 00 00 02 00 00 00 05"), Answer::Accepted, 5},
        {"12 bytes, length 8", hexBytes("08 00 00 00 02 00 00 00 02 AA BB CC"), Answer::Accepted, 2},
        {"status 6", hexBytes("05 00 00 00 02 00 00 00 06"), Answer::BadStatus, 0},
        {"status FF", hexBytes("05 00 00 00 02 00 00 00 FF"), Answer::BadStatus, 0},
        {"12 bytes, length 5", hexBytes("05 00 00 00 02 00 00 00 00 AA BB CC"), Answer::BadLength, 0},
        {"length too big", hexBytes("06 00 00 00 02 00 00 00 00"), Answer::BadLength, 0},
        {"length field of 0", hexBytes("00 00 00 00 02 00 00 00 00"), Answer::BadLength, 0},
        {"command 1, length too big", hexBytes("06 00 00 00 01 00 00 00 00"), Answer::BadLength, 0},
        {"list answer, length too small", hexBytes("08 00 00 00 01 00 00 00 01 75 73 62 31 00"),
         Answer::BadLength, 0},
        {"nothing", {}, Answer::Empty, 0},
        {"8 bytes", hexBytes("04 00 00 00 02 00 00 00"), Answer::TooShort, 0},
        {"command 1, 8 bytes", hexBytes("04 00 00 00 01 00 00 00"), Answer::TooShort, 0},
        {"command 1", hexBytes("05 00 00 00 01 00 00 00 00"), Answer::BadCommand, 0},
        // The order of the checks decides which reason is given.
        {"short wins over length", hexBytes("09 00 00 00 02"), Answer::TooShort, 0},
        {"length wins over command", hexBytes("09 00 00 00 01 00 00 00 07"), Answer::BadLength, 0},
        {"command wins over status", hexBytes("05 00 00 00 01 00 00 00 07"), Answer::BadCommand, 0},
        {"list answer with names", hexBytes("0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"),
         Answer::BadCommand, 0},
    };
    // clang-format on
    return cases;
}

// The two requests differ in the width of the command. A list request has a one-byte command, so
// it is 5 bytes with length 1, and the four-byte form is refused. An unmount request has a
// four-byte command and a name whose one NUL must be the last byte: "usb1" gives 4 + 4 + 5 = 13
// bytes and length 9.
const std::vector<RequestCase>& requestCases()
{
    // clang-format off
    static const std::vector<RequestCase> cases = {
        {"list request", hexBytes("01 00 00 00 01"), true, CMD_GET_MOUNT_LIST, ""},
        {"unmount usb1", hexBytes("09 00 00 00 02 00 00 00 75 73 62 31 00"), true, CMD_UNMOUNT_DEVICE, "usb1"},
        {"unmount Latin-1", hexBytes("07 00 00 00 02 00 00 00 80 FF 00"), true, CMD_UNMOUNT_DEVICE, "\x80\xFF"},
        {"unmount empty name", hexBytes("05 00 00 00 02 00 00 00 00"), true, CMD_UNMOUNT_DEVICE, ""},
        {"nothing", {}, false, 0, ""},
        {"list request with four-byte command", hexBytes("04 00 00 00 01 00 00 00"), false, 0, ""},
        {"list request, length 2", hexBytes("02 00 00 00 01"), false, 0, ""},
        {"list request, command 2", hexBytes("01 00 00 00 02"), false, 0, ""},
        {"unmount without terminator", hexBytes("08 00 00 00 02 00 00 00 75 73 62 31"), false, 0, ""},
        {"unmount, NUL inside the name", hexBytes("09 00 00 00 02 00 00 00 75 00 62 31 00"), false, 0, ""},
        {"unmount, wrong length", hexBytes("0A 00 00 00 02 00 00 00 75 73 62 31 00"), false, 0, ""},
        {"unmount, command 3", hexBytes("09 00 00 00 03 00 00 00 75 73 62 31 00"), false, 0, ""},
        {"unmount, too short", hexBytes("04 00 00 00 02 00 00 00"), false, 0, ""},
    };
    // clang-format on
    return cases;
}

const Bytes& listAnswer(const std::string& what)
{
    return bytesOfRow(listAnswerCases(), what);
}

// Some names, such as "8 bytes" and "length too big", stand in both answer tables for different
// bytes, so the accessor has to match the kind of answer the test sends.
const Bytes& unmountAnswer(const std::string& what)
{
    return bytesOfRow(unmountAnswerCases(), what);
}

// Returns refused requests as readily as accepted ones; the row's `accepted` is not looked at.
const Bytes& requestMessage(const std::string& what)
{
    return bytesOfRow(requestCases(), what);
}
