// Feeds arbitrary bytes to every check of the "velmora" channel messages, as
// an answer on velmora's side and as a request on the client's side, and
// compares each outcome with a plain restatement of the acceptance rules.
//
// The bytes are copied into a heap block of exactly their size, so reading one
// byte past what was received is an AddressSanitizer report, not a quiet pass.
#include "devicemessages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace DeviceMessages;

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The header rules, in the order the answer is tested.
Answer expectedHeader(const uint8_t* bytes, std::size_t size, uint32_t command)
{
    if (size == 0)
        return Answer::Empty;
    if (size < 9)
        return Answer::TooShort;
    if (le32(bytes) != size - 4)
        return Answer::BadLength;
    if (le32(bytes + 4) != command)
        return Answer::BadCommand;
    return Answer::Accepted;
}

// Names of a list answer whose header is good, found byte by byte; false when
// the count promises more names than lie whole within the bytes.
bool expectedNames(const uint8_t* bytes, std::size_t size, std::vector<std::string>* names)
{
    std::size_t at = 9;
    for (unsigned i = 0; i < bytes[8]; ++i) {
        std::string name;
        while (at < size && bytes[at] != 0)
            name.push_back(char(bytes[at++]));
        if (at >= size)
            return false;
        ++at;  // the NUL
        names->push_back(name);
    }
    return true;
}

void checkListAnswer(const uint8_t* bytes, std::size_t size)
{
    std::vector<Name> names;
    names.push_back(Name{nullptr, 1});  // must be cleared on every outcome
    const Answer got = parseListAnswer(bytes, size, &names);
    const Answer header = expectedHeader(bytes, size, CMD_GET_MOUNT_LIST);
    require(checkHeader(bytes, size, CMD_GET_MOUNT_LIST) == header, "list header outcome");

    if (header != Answer::Accepted) {
        require(got == header, "list answer fails on its header");
        require(names.empty(), "nothing taken from a list answer with a bad header");
        return;
    }
    std::vector<std::string> expected;
    if (!expectedNames(bytes, size, &expected)) {
        require(got == Answer::BadNames, "incomplete names fail the list answer");
        require(names.empty(), "nothing taken from a broken list answer");
        return;
    }
    require(got == Answer::Accepted, "a well-formed list answer is accepted");
    require(names.size() == bytes[8], "one name per count");
    const uint8_t* next = bytes + 9;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Name& name = names[i];
        require(name.data == next, "names follow one another from offset 9");
        require(name.data + name.length < bytes + size, "name and NUL within the bytes received");
        require(name.data[name.length] == 0, "a name ends at its NUL");
        require(std::memchr(name.data, 0, name.length) == nullptr, "no NUL inside a name");
        require(std::string(reinterpret_cast<const char*>(name.data), name.length) == expected[i],
                "name bytes as received");
        next = name.data + name.length + 1;
    }

    // The client's side builds the same names into the same bytes; only what
    // the length counts past the last name may differ.
    const std::vector<uint8_t> rebuilt = makeListAnswer(expected);
    require(rebuilt.size() == std::size_t(next - bytes), "rebuilt list answer size");
    require(std::memcmp(rebuilt.data() + 4, bytes + 4, rebuilt.size() - 4) == 0,
            "rebuilt list answer bytes");
}

void checkUnmountAnswer(const uint8_t* bytes, std::size_t size)
{
    uint8_t status = 0xEE;
    const Answer got = parseUnmountAnswer(bytes, size, &status);
    Answer expected = expectedHeader(bytes, size, CMD_UNMOUNT_DEVICE);
    require(checkHeader(bytes, size, CMD_UNMOUNT_DEVICE) == expected, "unmount header outcome");
    if (expected == Answer::Accepted && bytes[8] > UNMOUNT_UNKNOWN_ERROR)
        expected = Answer::BadStatus;
    require(got == expected, "unmount answer outcome");
    if (got == Answer::Accepted)
        require(status == bytes[8], "status byte as received");
    else
        require(status == 0xEE, "status left alone on a failed answer");
}

void checkRequest(const uint8_t* bytes, std::size_t size)
{
    Request request;
    const bool got = parseRequest(bytes, size, &request);

    const bool isList = size == 5 && le32(bytes) == 1 && bytes[4] == CMD_GET_MOUNT_LIST;
    const bool isUnmount = size >= 9 && size <= UNMOUNT_MESSAGE_MAX && le32(bytes) == size - 4
                           && le32(bytes + 4) == CMD_UNMOUNT_DEVICE && bytes[size - 1] == 0
                           && std::memchr(bytes + 8, 0, size - 9) == nullptr;
    require(got == (isList || isUnmount), "request outcome");
    if (!got)
        return;

    // What the client understood, written again by velmora's side, gives the
    // very same bytes.
    uint8_t again[UNMOUNT_MESSAGE_MAX];
    std::size_t written;
    if (isList) {
        require(request.command == CMD_GET_MOUNT_LIST, "list request command");
        written = writeListRequest(again);
    } else {
        require(request.command == CMD_UNMOUNT_DEVICE, "unmount request command");
        written = writeUnmountRequest(again, sizeof again, request.deviceName.data(),
                                      request.deviceName.size());
    }
    require(written == size && std::memcmp(again, bytes, size) == 0, "request round trip");
}

// Velmora's side builds an unmount request from any name bytes into a buffer
// of any capacity: it fits exactly or nothing is written.
void checkUnmountRequestBuild(const uint8_t* bytes, std::size_t size)
{
    if (size < 2)
        return;
    const std::size_t capacity =
        (std::size_t(bytes[0]) << 8 | bytes[1]) % (UNMOUNT_MESSAGE_MAX + 64);
    const char* name = reinterpret_cast<const char*>(bytes + 2);
    const std::size_t nameLength = size - 2;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + 1]);
    buffer[capacity] = 0xA5;
    const std::size_t written = writeUnmountRequest(buffer.get(), capacity, name, nameLength);
    require(buffer[capacity] == 0xA5, "no byte written past the capacity");
    const bool fits = nameLength <= UNMOUNT_NAME_MAX && nameLength + 9 <= capacity;
    require((written != 0) == fits, "request built exactly when it fits");
    if (!fits)
        return;
    require(written == nameLength + 9, "request size");
    require(le32(buffer.get()) == nameLength + 5 && le32(buffer.get() + 4) == CMD_UNMOUNT_DEVICE
                && std::memcmp(buffer.get() + 8, name, nameLength) == 0
                && buffer[8 + nameLength] == 0,
            "request layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // new[0] still gives a block that ASan guards: no byte of it may be read.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size)
        std::memcpy(exact.get(), data, size);
    const uint8_t* bytes = exact.get();

    checkListAnswer(bytes, size);
    checkUnmountAnswer(bytes, size);
    checkRequest(bytes, size);
    checkUnmountRequestBuild(bytes, size);
    return 0;
}
