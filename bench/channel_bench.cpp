// What the channel library costs per request: velmora's list request and
// the client's answer through libzarnexapi.so.0 with a zxpeer peer on the
// other end, against the very same bytes (frames included) over a bare Unix
// socket, with the least work each side can do.
//
//   channel_bench [--count N]
//
// Prints "name value" lines; exits non-zero when an answer comes back wrong.
#include "timing.h"

#include "devicemessages.h"
#include "zarnexapi.h"
#include "zarnexpeer.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char channelName[] = "velmora";
const int warmUp = 500;
const int block = 250;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "channel_bench: %s\n", what.c_str());
    std::exit(1);
}

std::vector<uint8_t> listRequest()
{
    std::vector<uint8_t> request(DeviceMessages::LIST_REQUEST_SIZE);
    DeviceMessages::writeListRequest(request.data());
    return request;
}

// A client with a few drives, as the demo's stand-in would answer.
std::vector<uint8_t> listAnswer()
{
    return DeviceMessages::makeListAnswer({"USB-STICK", "CAMERA-SD", "BACKUP-DISK"});
}

std::vector<uint8_t> framed(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> frame(4 + message.size());
    DeviceMessages::writeLe32(frame.data(), static_cast<uint32_t>(message.size()));
    std::memcpy(frame.data() + 4, message.data(), message.size());
    return frame;
}

// Each path's peer runs on a thread of its own, and the scheduler places the
// two apart or together as it likes: a wake-up on another core costs from
// 10 to 60 µs by placement, more than the library's own work, and differently
// for each path in one run. On one core both paths pay the same switch.
void stayOnOneCore()
{
    const int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    sched_setaffinity(0, sizeof one, &one);
}

/* Through the library */

void servePeer(int listener, std::vector<uint8_t> answer)
{
    int fd = zxpeer::acceptChannel(listener);
    std::vector<uint8_t> request;
    while (fd >= 0 && zxpeer::readFrame(fd, &request, -1) == 1)
        if (zxpeer::writeFrame(fd, answer.data(), answer.size()) != 0)
            break;
    if (fd >= 0)
        close(fd);
}

struct LibraryPath {
    int listener = -1;
    std::thread peer;
    void* channel = nullptr;
    std::vector<uint8_t> request = listRequest();
    std::vector<uint8_t> answer = listAnswer();
    std::vector<char> buffer = std::vector<char>(DeviceMessages::LIST_ANSWER_MAX);

    void open(const std::string& dir)
    {
        std::string error;
        listener = zxpeer::listenChannel(dir, channelName, &error);
        if (listener < 0)
            fail("peer: " + error);
        peer = std::thread(servePeer, listener, answer);
        channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, channelName, 0);
        if (!channel)
            fail("the channel did not open");
    }

    double exchange()
    {
        auto start = BenchClock::now();
        uint32_t written = 0, read = 0;
        if (WTSVirtualChannelWrite(channel, reinterpret_cast<const char*>(request.data()),
                                   static_cast<uint32_t>(request.size()), &written)
            != 0)
            fail("write failed");
        if (!WTSVirtualChannelRead(channel, 5000, buffer.data(),
                                   static_cast<uint32_t>(buffer.size()), &read))
            fail("read failed");
        double us = microsecondsSince(start);
        if (read != answer.size() || std::memcmp(buffer.data(), answer.data(), read) != 0)
            fail("the answer came back wrong");
        return us;
    }

    void close()
    {
        WTSVirtualChannelClose(channel);
        peer.join();
        ::close(listener);
    }
};

/* Over a bare socket */

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool readExactly(int fd, uint8_t* data, std::size_t length)
{
    std::size_t have = 0;
    while (have < length) {
        ssize_t n = recv(fd, data + have, length - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame: as many reads as it takes, usually one.
bool readFrame(int fd, std::vector<uint8_t>* buffer, std::size_t* length)
{
    std::size_t have = 0;
    while (have < 4 || have < 4 + DeviceMessages::readLe32(buffer->data())) {
        ssize_t n = recv(fd, buffer->data() + have, buffer->size() - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    *length = have;
    return true;
}

void serveBare(int listener, std::vector<uint8_t> requestFrame, std::vector<uint8_t> answerFrame)
{
    int fd = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> request(requestFrame.size());
    while (fd >= 0 && readExactly(fd, request.data(), request.size()))
        if (send(fd, answerFrame.data(), answerFrame.size(), MSG_NOSIGNAL)
            != static_cast<ssize_t>(answerFrame.size()))
            break;
    if (fd >= 0)
        close(fd);
}

struct BarePath {
    std::vector<uint8_t> requestFrame = framed(listRequest());
    std::vector<uint8_t> answerFrame = framed(listAnswer());
    std::vector<uint8_t> buffer = std::vector<uint8_t>(DeviceMessages::LIST_ANSWER_MAX);
    sockaddr_un address{};
    int listener = -1;
    int fd = -1;
    std::thread peer;

    void open(const std::string& dir)
    {
        address = socketAddress(dir + "/bare");
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listener, 1) != 0)
            fail(std::string("bare listener: ") + std::strerror(errno));
        peer = std::thread(serveBare, listener, requestFrame, answerFrame);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail(std::string("bare connect: ") + std::strerror(errno));
    }

    double exchange()
    {
        auto start = BenchClock::now();
        std::size_t length = 0;
        if (send(fd, requestFrame.data(), requestFrame.size(), MSG_NOSIGNAL)
                != static_cast<ssize_t>(requestFrame.size())
            || !readFrame(fd, &buffer, &length))
            fail("bare exchange failed");
        double us = microsecondsSince(start);
        if (length != answerFrame.size()
            || std::memcmp(buffer.data(), answerFrame.data(), length) != 0)
            fail("the bare answer came back wrong");
        return us;
    }

    void close()
    {
        ::close(fd);
        peer.join();
        ::close(listener);
        unlink(address.sun_path);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int count = 20000;
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
        count = std::atoi(argv[2]);
    else if (argc != 1)
        fail("usage: channel_bench [--count N]");
    if (count <= 0)
        fail("--count must be positive");

    char pattern[] = "/tmp/zarnex-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);  // mode 0700, as the library insists
    if (!dir)
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    setenv("ZARNEX_VC_DIR", dir, 1);

    stayOnOneCore();  // before the peers' threads, which inherit it
    LibraryPath library;
    BarePath bare;
    library.open(dir);
    bare.open(dir);
    for (int i = 0; i < warmUp; i++) {
        library.exchange();
        bare.exchange();
    }
    // The two take turns in short blocks, so that a busy spell of the machine
    // falls on both rather than on whichever happened to run then.
    std::vector<double> librarySamples, bareSamples;
    for (int done = 0; done < count; done += block) {
        int n = std::min(block, count - done);
        for (int i = 0; i < n; i++)
            librarySamples.push_back(library.exchange());
        for (int i = 0; i < n; i++)
            bareSamples.push_back(bare.exchange());
    }
    library.close();
    bare.close();
    unlink((std::string(dir) + "/" + channelName).c_str());
    rmdir(dir);

    printLatency("library", librarySamples);
    printLatency("bare", bareSamples);
    return 0;
}
