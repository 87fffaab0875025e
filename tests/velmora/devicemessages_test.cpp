// The channel messages as byte strings: every layout and every reason an
// answer or a request is refused, in the shared tables (one per kind).
#include "devicemessages.h"
#include "messagetables.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace DeviceMessages;

namespace DeviceMessages {
// Has to be in the namespace of Answer, where GoogleTest finds it by argument-dependent lookup;
// failures then show a word instead of a number.
void PrintTo(Answer answer, std::ostream* out)
{
    // Indexed by the value of the Answer, so the order must follow the enum, and a new outcome
    // needs an entry here.
    static const char* const names[] = {"Accepted",   "Empty",     "TooShort", "BadLength",
                                        "BadCommand", "BadStatus", "BadNames"};
    *out << names[int(answer)];
}
}  // namespace DeviceMessages

namespace {

// Copies by length, so it does not rely on a closing zero. The bytes that the names point to must
// still be alive.
std::vector<std::string> namesOf(const std::vector<Name>& names)
{
    std::vector<std::string> out;
    for (const Name& name : names)
        out.emplace_back(reinterpret_cast<const char*>(name.data), name.length);
    return out;
}

}  // namespace

// Each answer is copied into an exactly sized heap block so that a read past
// the end shows up under a memory checker.
TEST(DeviceMessages, ListAnswersAreAcceptedOrRefusedInOrder)
{
    for (const ListAnswerCase& c : listAnswerCases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.bytes);
        // Makes an empty message a null pointer with size 0, whatever data() of an empty vector
        // would give.
        const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
        // Starts with an entry that must be gone afterwards, also when the answer is refused.
        std::vector<Name> names{Name{nullptr, 99}};
        EXPECT_EQ(parseListAnswer(data, bytes.size(), &names), c.outcome);
        EXPECT_EQ(namesOf(names), c.names);
    }
}

TEST(DeviceMessages, UnmountAnswersAreAcceptedOrRefusedInOrder)
{
    for (const UnmountAnswerCase& c : unmountAnswerCases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.bytes);
        const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
        // A marker that must survive every refusal: the status is written only for an accepted
        // answer.
        uint8_t status = 0xEE;
        EXPECT_EQ(parseUnmountAnswer(data, bytes.size(), &status), c.outcome);
        EXPECT_EQ(int(status), c.outcome == Answer::Accepted ? c.status : 0xEE);
    }
}

TEST(DeviceMessages, RequestsAreLaidOutByteForByte)
{
    uint8_t buffer[UNMOUNT_MESSAGE_MAX] = {};
    ASSERT_EQ(writeListRequest(buffer), 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), requestMessage("list request"));

    // Eight bytes stand before the name, so "usb1" with its closing zero makes 8 + 4 + 1 = 13; the
    // two-byte name below makes 11.
    ASSERT_EQ(writeUnmountRequest(buffer, sizeof buffer, "usb1", 4), 13u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 13), requestMessage("unmount usb1"));

    ASSERT_EQ(writeUnmountRequest(buffer, sizeof buffer, "\x80\xFF", 2), 11u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 11), requestMessage("unmount Latin-1"));
}

TEST(DeviceMessages, UnmountRequestHoldsNamesUpTo1016BytesWithNul)
{
    // The 64 spare bytes show any write past the allowed size.
    std::vector<uint8_t> buffer(UNMOUNT_MESSAGE_MAX + 64, 0xAA);
    const std::string longest(1015, 'n');
    ASSERT_EQ(
        writeUnmountRequest(buffer.data(), UNMOUNT_MESSAGE_MAX, longest.data(), longest.size()),
        1024u);
    // The length leaves out its own four bytes: 1024 - 4 = 1020.
    EXPECT_EQ(readLe32(buffer.data()), 1020u);
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(buffer[1024], 0xAA);

    // 8 + 1016 + 1 = 1025 bytes. The buffer passed has room for that, so it is the limit of the
    // message itself that refuses, and nothing may be written.
    const std::string tooLong(1016, 'n');
    std::vector<uint8_t> untouched(UNMOUNT_MESSAGE_MAX + 64, 0xAA);
    EXPECT_EQ(
        writeUnmountRequest(untouched.data(), untouched.size(), tooLong.data(), tooLong.size()),
        0u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(UNMOUNT_MESSAGE_MAX + 64, 0xAA));

    // A small buffer is never overrun either.
    uint8_t small[12];
    // "abcd" needs 13 bytes, one too many; "abc" fills the 12 exactly.
    EXPECT_EQ(writeUnmountRequest(small, sizeof small, "abcd", 4), 0u);
    EXPECT_EQ(writeUnmountRequest(small, sizeof small, "abc", 3), 12u);
}

TEST(DeviceMessages, ClientBuildsAnswersThatVelmoraAccepts)
{
    EXPECT_EQ(makeListAnswer({}), listAnswer("empty list"));
    EXPECT_EQ(makeListAnswer({"usb1", "cd"}), listAnswer("usb1 and cd"));
    EXPECT_EQ(makeUnmountAnswer(UNMOUNT_BUSY), unmountAnswer("busy"));

    for (int status = 0; status <= 5; ++status) {
        std::vector<uint8_t> answer = makeUnmountAnswer(uint8_t(status));
        uint8_t parsed = 0xEE;
        EXPECT_EQ(parseUnmountAnswer(answer.data(), answer.size(), &parsed), Answer::Accepted);
        EXPECT_EQ(parsed, status);
    }

    // Bytes above 7F, an empty name and one far longer than a request could carry must all come
    // back unchanged.
    const std::vector<std::string> names{"\x80\x81", "", std::string(2500, 'z'), "sdb1"};
    std::vector<uint8_t> answer = makeListAnswer(names);
    std::vector<Name> parsed;
    EXPECT_EQ(parseListAnswer(answer.data(), answer.size(), &parsed), Answer::Accepted);
    EXPECT_EQ(namesOf(parsed), names);

    // The explicit length keeps the zero inside the string; without it the name would be just "a".
    EXPECT_THROW(makeListAnswer({std::string("a\0b", 3)}), std::invalid_argument);
    // The byte at index 8 holds the count, and 255 is the most it can hold; 256 would wrap to 0.
    EXPECT_THROW(makeListAnswer(std::vector<std::string>(256, "d")), std::invalid_argument);
    EXPECT_EQ(makeListAnswer(std::vector<std::string>(255, "d"))[8], 255);
}

TEST(DeviceMessages, ClientTakesRequestsApart)
{
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.what);
        Request request;
        request.command = 77;
        EXPECT_EQ(
            parseRequest(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &request),
            c.accepted);
        // For a refused request nothing is asserted about the fields.
        if (c.accepted) {
            EXPECT_EQ(request.command, c.command);
            EXPECT_EQ(request.deviceName, c.name);
        }
    }

    std::vector<uint8_t> biggest(UNMOUNT_MESSAGE_MAX);
    // The temporary string lives until the end of the full statement, so its data stays valid
    // during the call.
    writeUnmountRequest(biggest.data(), biggest.size(), std::string(1015, 'q').data(), 1015);
    Request request;
    EXPECT_TRUE(parseRequest(biggest.data(), biggest.size(), &request));
    EXPECT_EQ(request.deviceName, std::string(1015, 'q'));
}
