// The channel messages as byte strings: every layout and every reason an
// answer is refused, in one table per direction.
#include "devicemessages.h"
#include "hexbytes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace DeviceMessages;

namespace DeviceMessages {
void PrintTo(Answer answer, std::ostream* out)
{
    static const char* const names[] = {"Accepted",  "Empty",      "TooShort", "BadLength",
                                        "BadCommand", "BadStatus", "BadNames"};
    *out << names[int(answer)];
}
}  // namespace DeviceMessages

namespace {


std::vector<std::string> namesOf(const std::vector<Name>& names)
{
    std::vector<std::string> out;
    for (const Name& name : names)
        out.emplace_back(reinterpret_cast<const char*>(name.data), name.length);
    return out;
}

enum class Kind { List, Unmount };

struct AnswerCase {
    const char* what;
    Kind kind;
    std::vector<uint8_t> bytes;
    Answer outcome;
    std::vector<std::string> names;  // list answers that are accepted
    int status;                      // unmount answers that are accepted
};

std::vector<uint8_t> listWithName(const std::string& name)
{
    std::vector<uint8_t> bytes = hexBytes("00 00 00 00 01 00 00 00 01");
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    writeLe32(bytes.data(), uint32_t(bytes.size() - 4));
    return bytes;
}

std::vector<AnswerCase> answerCases()
{
    const std::string longName(3000, 'x');
    return {
        {"empty list", Kind::List, hexBytes("05 00 00 00 01 00 00 00 00"), Answer::Accepted, {}, 0},
        {"usb1 and cd", Kind::List,
         hexBytes("0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"), Answer::Accepted,
         {"usb1", "cd"}, 0},
        {"bytes after the last name ignored", Kind::List,
         hexBytes("0A 00 00 00 01 00 00 00 01 63 64 00 41 42"), Answer::Accepted, {"cd"}, 0},
        {"empty name", Kind::List, hexBytes("06 00 00 00 01 00 00 00 01 00"), Answer::Accepted, {""},
         0},
        {"Latin-1 name", Kind::List, hexBytes("09 00 00 00 01 00 00 00 01 80 C9 FF 00"),
         Answer::Accepted, {"\x80\xC9\xFF"}, 0},
        {"name longer than 2047 bytes", Kind::List, listWithName(longName), Answer::Accepted,
         {longName}, 0},
        {"list: nothing", Kind::List, {}, Answer::Empty, {}, 0},
        {"list: 8 bytes", Kind::List, hexBytes("04 00 00 00 01 00 00 00"), Answer::TooShort, {}, 0},
        {"list request echoed back", Kind::List, hexBytes("01 00 00 00 01"), Answer::TooShort, {}, 0},
        {"list: length too big", Kind::List, hexBytes("06 00 00 00 01 00 00 00 00"),
         Answer::BadLength, {}, 0},
        {"list: length too small", Kind::List, hexBytes("04 00 00 00 01 00 00 00 00 00"),
         Answer::BadLength, {}, 0},
        {"list: length high byte set", Kind::List, hexBytes("05 00 00 01 01 00 00 00 00"),
         Answer::BadLength, {}, 0},
        {"list answer with command 2", Kind::List, hexBytes("05 00 00 00 02 00 00 00 00"),
         Answer::BadCommand, {}, 0},
        {"list: command high byte set", Kind::List, hexBytes("05 00 00 00 01 00 00 01 00"),
         Answer::BadCommand, {}, 0},
        {"list: name without NUL", Kind::List, hexBytes("08 00 00 00 01 00 00 00 01 75 73 62"),
         Answer::BadNames, {}, 0},
        {"list: second name without NUL", Kind::List,
         hexBytes("0A 00 00 00 01 00 00 00 02 63 64 00 75 73"), Answer::BadNames, {}, 0},
        {"list: fewer names than the count", Kind::List,
         hexBytes("0D 00 00 00 01 00 00 00 03 75 73 62 31 00 63 64 00"), Answer::BadNames, {}, 0},
        {"list: count without names", Kind::List, hexBytes("05 00 00 00 01 00 00 00 FF"),
         Answer::BadNames, {}, 0},

        {"busy", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 01"), Answer::Accepted, {}, 1},
        {"ok", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 00"), Answer::Accepted, {}, 0},
        {"unknown error", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 05"), Answer::Accepted, {},
         5},
        {"12 bytes, length 8", Kind::Unmount, hexBytes("08 00 00 00 02 00 00 00 02 AA BB CC"),
         Answer::Accepted, {}, 2},
        {"status 6", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 06"), Answer::BadStatus, {}, 0},
        {"status FF", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 FF"), Answer::BadStatus, {}, 0},
        {"12 bytes, length 5", Kind::Unmount, hexBytes("05 00 00 00 02 00 00 00 00 AA BB CC"),
         Answer::BadLength, {}, 0},
        {"unmount: nothing", Kind::Unmount, {}, Answer::Empty, {}, 0},
        {"unmount: 8 bytes", Kind::Unmount, hexBytes("04 00 00 00 02 00 00 00"), Answer::TooShort, {},
         0},
        {"unmount answer with command 1", Kind::Unmount, hexBytes("05 00 00 00 01 00 00 00 00"),
         Answer::BadCommand, {}, 0},
        // The order of the checks decides which reason is given.
        {"short wins over length", Kind::Unmount, hexBytes("09 00 00 00 02"), Answer::TooShort, {}, 0},
        {"length wins over command", Kind::Unmount, hexBytes("09 00 00 00 01 00 00 00 07"),
         Answer::BadLength, {}, 0},
        {"command wins over status", Kind::Unmount, hexBytes("05 00 00 00 01 00 00 00 07"),
         Answer::BadCommand, {}, 0},
        {"list answer to unmount with names", Kind::Unmount,
         hexBytes("0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"), Answer::BadCommand, {}, 0},
    };
}

}  // namespace

TEST(DeviceMessages, AnswersAreAcceptedOrRefusedInOrder)
{
    for (const AnswerCase& c : answerCases()) {
        SCOPED_TRACE(c.what);
        // Copy into an exactly sized heap block so that a read past the end
        // shows up under a memory checker.
        std::vector<uint8_t> bytes(c.bytes);
        const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
        if (c.kind == Kind::List) {
            std::vector<Name> names{Name{nullptr, 99}};
            EXPECT_EQ(parseListAnswer(data, bytes.size(), &names), c.outcome);
            EXPECT_EQ(namesOf(names), c.names);
        } else {
            uint8_t status = 0xEE;
            EXPECT_EQ(parseUnmountAnswer(data, bytes.size(), &status), c.outcome);
            EXPECT_EQ(int(status), c.outcome == Answer::Accepted ? c.status : 0xEE);
        }
    }
}

TEST(DeviceMessages, RequestsAreLaidOutByteForByte)
{
    uint8_t buffer[UNMOUNT_MESSAGE_MAX] = {};
    ASSERT_EQ(writeListRequest(buffer), 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), hexBytes("01 00 00 00 01"));

    ASSERT_EQ(writeUnmountRequest(buffer, sizeof buffer, "usb1", 4), 13u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 13),
              hexBytes("09 00 00 00 02 00 00 00 75 73 62 31 00"));

    ASSERT_EQ(writeUnmountRequest(buffer, sizeof buffer, "\x80\xFF", 2), 11u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 11),
              hexBytes("07 00 00 00 02 00 00 00 80 FF 00"));
}

TEST(DeviceMessages, UnmountRequestHoldsNamesUpTo1016BytesWithNul)
{
    std::vector<uint8_t> buffer(UNMOUNT_MESSAGE_MAX + 64, 0xAA);
    const std::string longest(1015, 'n');
    ASSERT_EQ(writeUnmountRequest(buffer.data(), UNMOUNT_MESSAGE_MAX, longest.data(),
                                  longest.size()),
              1024u);
    EXPECT_EQ(readLe32(buffer.data()), 1020u);
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(buffer[1024], 0xAA);

    const std::string tooLong(1016, 'n');
    std::vector<uint8_t> untouched(UNMOUNT_MESSAGE_MAX + 64, 0xAA);
    EXPECT_EQ(writeUnmountRequest(untouched.data(), untouched.size(), tooLong.data(),
                                  tooLong.size()),
              0u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(UNMOUNT_MESSAGE_MAX + 64, 0xAA));

    // A small buffer is never overrun either.
    uint8_t small[12];
    EXPECT_EQ(writeUnmountRequest(small, sizeof small, "abcd", 4), 0u);
    EXPECT_EQ(writeUnmountRequest(small, sizeof small, "abc", 3), 12u);
}

TEST(DeviceMessages, ClientBuildsAnswersThatVelmoraAccepts)
{
    EXPECT_EQ(makeListAnswer({}), hexBytes("05 00 00 00 01 00 00 00 00"));
    EXPECT_EQ(makeListAnswer({"usb1", "cd"}),
              hexBytes("0D 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"));
    EXPECT_EQ(makeUnmountAnswer(UNMOUNT_BUSY), hexBytes("05 00 00 00 02 00 00 00 01"));

    for (int status = 0; status <= 5; ++status) {
        std::vector<uint8_t> answer = makeUnmountAnswer(uint8_t(status));
        uint8_t parsed = 0xEE;
        EXPECT_EQ(parseUnmountAnswer(answer.data(), answer.size(), &parsed), Answer::Accepted);
        EXPECT_EQ(parsed, status);
    }

    const std::vector<std::string> names{"\x80\x81", "", std::string(2500, 'z'), "sdb1"};
    std::vector<uint8_t> answer = makeListAnswer(names);
    std::vector<Name> parsed;
    EXPECT_EQ(parseListAnswer(answer.data(), answer.size(), &parsed), Answer::Accepted);
    EXPECT_EQ(namesOf(parsed), names);

    EXPECT_THROW(makeListAnswer({std::string("a\0b", 3)}), std::invalid_argument);
    EXPECT_THROW(makeListAnswer(std::vector<std::string>(256, "d")), std::invalid_argument);
    EXPECT_EQ(makeListAnswer(std::vector<std::string>(255, "d"))[8], 255);
}

TEST(DeviceMessages, ClientTakesRequestsApart)
{
    struct RequestCase {
        const char* what;
        std::vector<uint8_t> bytes;
        bool accepted;
        uint32_t command;
        std::string name;
    };
    const std::vector<RequestCase> cases = {
        {"list request", hexBytes("01 00 00 00 01"), true, CMD_GET_MOUNT_LIST, ""},
        {"unmount usb1", hexBytes("09 00 00 00 02 00 00 00 75 73 62 31 00"), true,
         CMD_UNMOUNT_DEVICE, "usb1"},
        {"unmount Latin-1", hexBytes("07 00 00 00 02 00 00 00 80 FF 00"), true, CMD_UNMOUNT_DEVICE,
         "\x80\xFF"},
        {"unmount empty name", hexBytes("05 00 00 00 02 00 00 00 00"), true, CMD_UNMOUNT_DEVICE, ""},
        {"nothing", {}, false, 0, ""},
        {"list request with four-byte command", hexBytes("04 00 00 00 01 00 00 00"), false, 0, ""},
        {"list request, length 2", hexBytes("02 00 00 00 01"), false, 0, ""},
        {"list request, command 2", hexBytes("01 00 00 00 02"), false, 0, ""},
        {"unmount without terminator", hexBytes("08 00 00 00 02 00 00 00 75 73 62 31"), false, 0, ""},
        {"unmount, NUL inside the name", hexBytes("09 00 00 00 02 00 00 00 75 00 62 31 00"), false, 0,
         ""},
        {"unmount, wrong length", hexBytes("0A 00 00 00 02 00 00 00 75 73 62 31 00"), false, 0, ""},
        {"unmount, command 3", hexBytes("09 00 00 00 03 00 00 00 75 73 62 31 00"), false, 0, ""},
        {"unmount, too short", hexBytes("04 00 00 00 02 00 00 00"), false, 0, ""},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        Request request;
        request.command = 77;
        EXPECT_EQ(parseRequest(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(),
                               &request),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(request.command, c.command);
            EXPECT_EQ(request.deviceName, c.name);
        }
    }

    std::vector<uint8_t> biggest(UNMOUNT_MESSAGE_MAX);
    writeUnmountRequest(biggest.data(), biggest.size(), std::string(1015, 'q').data(), 1015);
    Request request;
    EXPECT_TRUE(parseRequest(biggest.data(), biggest.size(), &request));
    EXPECT_EQ(request.deviceName, std::string(1015, 'q'));
}
