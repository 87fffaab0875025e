/*
 * Builds and takes apart the channel's messages for both ends, keeping no state of its own. Each
 * builder sets the length field to the message size minus 4, and the parsers compare that field
 * with the bytes received before they use the payload. Both answer parsers go through checkHeader
 * first, which is what lets them read the byte at PAYLOAD_OFFSET.
 */
#include "devicemessages.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace DeviceMessages {

namespace {

// Offsets shared by the three messages that carry a four-byte command.
constexpr std::size_t COMMAND_OFFSET = 4;
constexpr std::size_t PAYLOAD_OFFSET = 8;
// The eight header bytes plus one payload byte: the unmount status or the count of names.
constexpr std::size_t ANSWER_MIN = 9;

}  // namespace

uint32_t readLe32(const uint8_t* bytes)
{
    // Each byte is widened before its shift; as a promoted int, a byte of 128 or more shifted by
    // 24 would reach the sign bit.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16
           | uint32_t(bytes[3]) << 24;
}

void writeLe32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

std::size_t writeListRequest(uint8_t* buffer)
{
    writeLe32(buffer, 1);
    buffer[4] = uint8_t(CMD_GET_MOUNT_LIST);
    return LIST_REQUEST_SIZE;
}

std::size_t writeUnmountRequest(uint8_t* buffer, std::size_t capacity, const char* name,
                                std::size_t nameLength)
{
    // The name limit is tested first, so the sum cannot wrap. A 1015-byte name needs exactly 1024
    // bytes.
    if (nameLength > UNMOUNT_NAME_MAX || nameLength + PAYLOAD_OFFSET + 1 > capacity)
        return 0;
    // Counts four command bytes, the name and its NUL: "sda1" gives 9 in a 13-byte message.
    writeLe32(buffer, uint32_t(nameLength + 5));
    writeLe32(buffer + COMMAND_OFFSET, CMD_UNMOUNT_DEVICE);
    if (nameLength > 0)
        std::memcpy(buffer + PAYLOAD_OFFSET, name, nameLength);
    buffer[PAYLOAD_OFFSET + nameLength] = 0;
    return nameLength + PAYLOAD_OFFSET + 1;
}

Answer checkHeader(const uint8_t* answer, std::size_t received, uint32_t command)
{
    if (received == 0)
        return Answer::Empty;
    if (received < ANSWER_MIN)
        return Answer::TooShort;
    // At least 9 bytes arrived, so the subtraction cannot wrap.
    if (readLe32(answer) != received - 4)
        return Answer::BadLength;
    if (readLe32(answer + COMMAND_OFFSET) != command)
        return Answer::BadCommand;
    return Answer::Accepted;
}

Answer parseListAnswer(const uint8_t* answer, std::size_t received, std::vector<Name>* names)
{
    names->clear();
    const Answer header = checkHeader(answer, received, CMD_GET_MOUNT_LIST);
    if (header != Answer::Accepted)
        return header;

    const unsigned count = answer[PAYLOAD_OFFSET];
    // Names gather here and are swapped in only after the last one checks out, so a failure
    // halfway leaves the caller's list empty.
    std::vector<Name> found;
    found.reserve(count);
    std::size_t offset = PAYLOAD_OFFSET + 1;
    for (unsigned i = 0; i < count; ++i) {
        // Reached when the count promises more than arrived: count 2 with only "a" and its NUL
        // ends at offset 11 of 11.
        if (offset >= received)
            return Answer::BadNames;
        const void* nul = std::memchr(answer + offset, 0, received - offset);
        if (!nul)
            return Answer::BadNames;
        const auto length =
            static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - (answer + offset));
        found.push_back(Name{answer + offset, length});
        // Steps over the NUL too, so an empty name still advances by one byte.
        offset += length + 1;
    }
    names->swap(found);
    return Answer::Accepted;
}

Answer parseUnmountAnswer(const uint8_t* answer, std::size_t received, uint8_t* status)
{
    const Answer header = checkHeader(answer, received, CMD_UNMOUNT_DEVICE);
    if (header != Answer::Accepted)
        return header;
    if (answer[PAYLOAD_OFFSET] > UNMOUNT_UNKNOWN_ERROR)
        return Answer::BadStatus;
    *status = answer[PAYLOAD_OFFSET];
    return Answer::Accepted;
}

std::vector<uint8_t> makeListAnswer(const std::vector<std::string>& names)
{
    // The count is stored in one byte, where 256 would become 0.
    if (names.size() > LIST_NAMES_MAX)
        throw std::invalid_argument("a list answer holds at most " + std::to_string(LIST_NAMES_MAX)
                                    + " device names");
    std::vector<uint8_t> message(LIST_ANSWER_HEADER_SIZE);
    writeLe32(message.data() + COMMAND_OFFSET, CMD_GET_MOUNT_LIST);
    message[PAYLOAD_OFFSET] = uint8_t(names.size());
    for (const std::string& name : names) {
        // An inner NUL would read back as two names and put the count out of step.
        if (name.find('\0') != std::string::npos)
            throw std::invalid_argument("a device name cannot hold a NUL byte");
        message.insert(message.end(), name.begin(), name.end());
        message.push_back(0);
    }
    // Filled in last, once the names have settled the size.
    writeLe32(message.data(), uint32_t(message.size() - 4));
    return message;
}

std::vector<uint8_t> makeUnmountAnswer(uint8_t status)
{
    // The status is not range-checked here; parseUnmountAnswer answers BadStatus to one above 5.
    std::vector<uint8_t> message(ANSWER_MIN);
    writeLe32(message.data(), uint32_t(ANSWER_MIN - 4));
    writeLe32(message.data() + COMMAND_OFFSET, CMD_UNMOUNT_DEVICE);
    message[PAYLOAD_OFFSET] = status;
    return message;
}

bool parseRequest(const uint8_t* message, std::size_t length, Request* request)
{
    // The size is tested first, so the reads stay inside the message.
    if (length == LIST_REQUEST_SIZE && readLe32(message) == 1 && message[4] == CMD_GET_MOUNT_LIST) {
        request->command = CMD_GET_MOUNT_LIST;
        request->deviceName.clear();
        return true;
    }
    // Also keeps nameLength below from wrapping; a length of 9 means an empty name, which is
    // accepted.
    if (length < PAYLOAD_OFFSET + 1 || length > UNMOUNT_MESSAGE_MAX)
        return false;
    if (readLe32(message) != length - 4 || readLe32(message + COMMAND_OFFSET) != CMD_UNMOUNT_DEVICE)
        return false;
    const char* name = reinterpret_cast<const char*>(message + PAYLOAD_OFFSET);
    const std::size_t nameLength = length - PAYLOAD_OFFSET - 1;
    // The name must end at the terminator, with no NUL inside it.
    if (message[length - 1] != 0 || std::memchr(name, 0, nameLength))
        return false;
    request->command = CMD_UNMOUNT_DEVICE;
    request->deviceName.assign(name, nameLength);
    return true;
}

}  // namespace DeviceMessages
