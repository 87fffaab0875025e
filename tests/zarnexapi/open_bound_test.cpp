// How long WTSVirtualChannelOpenEx may take, and what it returns, for every
// way the other end can fail to serve the connection: the open ends within
// its bound of 2 seconds and returns a handle only once the peer has
// confirmed the connection.
#include "support.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int boundMs = 2000;
// Sanitizer builds on a shared machine are slow; a hang shows all the same.
constexpr int marginMs = 1500;

// The peer's side of one case, run on its own thread from before the open
// until the test is done with the channel.
class PeerSide {
public:
    explicit PeerSide(int listener) : listenFd(listener)
    {
        if (pipe2(done, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
    }
    ~PeerSide()
    {
        finish();
        for (int fd : held)
            close(fd);
        close(done[0]);
    }

    // Lets the peer's thread end: every wait below returns.
    void finish()
    {
        if (done[1] >= 0)
            close(done[1]);
        done[1] = -1;
    }

    // Sleeps `ms`; false when the test finished first.
    bool sleep(int ms)
    {
        pollfd pfd = {done[0], POLLIN, 0};
        return poll(&pfd, 1, ms) == 0;
    }

    // The next connection, taken without a confirmation; -1 when none came.
    int acceptRaw()
    {
        pollfd waits[2] = {{listenFd, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (poll(waits, 2, 10000) != 1 || waits[0].revents == 0)
            return -1;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            held.push_back(fd);
        return fd;
    }

    // The next connection, accepted and confirmed as a serving peer does.
    int acceptServed()
    {
        pollfd waits[2] = {{listenFd, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (poll(waits, 2, 10000) != 1 || waits[0].revents == 0)
            return -1;
        int fd = zxpeer::acceptChannel(listenFd);
        if (fd >= 0)
            held.push_back(fd);
        return fd;
    }

    void send(int fd, const Bytes& bytes) { zxpeer::writeRaw(fd, bytes.data(), bytes.size()); }

    void hangUp(int fd)
    {
        for (auto it = held.begin(); it != held.end(); ++it)
            if (*it == fd) {
                close(fd);
                held.erase(it);
                return;
            }
    }

    const int listenFd;

private:
    int done[2] = {-1, -1};
    std::vector<int> held;
};

// A private channel folder, which ZARNEX_VC_DIR names, with a listener on
// "velmora" that the case's peer may or may not serve.
struct Listener {
    TempDir dir;
    ScopedEnv env;
    std::string error;
    int fd = -1;

    Listener()
    {
        env.set("ZARNEX_VC_DIR", dir.path());
        fd = zxpeer::listenChannel(dir.path(), "velmora", &error);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Connects sockets that nobody accepts until the listener's backlog refuses
// one more; they are closed with the set-up.
std::vector<int> fillBacklog(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            queued.push_back(fd);
            continue;
        }
        int error = errno;
        close(fd);
        if (error == EAGAIN)
            return queued;
        break;
    }
    for (int fd : queued)
        close(fd);
    throw std::runtime_error("the backlog never filled");
}

struct BoundCase {
    const char* label;
    bool fullBacklog;                     // the backlog is full when the open starts
    std::function<void(PeerSide&)> peer;  // null: nobody ever accepts
    bool opens;
    int atLeastMs;     // how long the open must have waited
    Bytes firstFrame;  // what the first read delivers, when it opens
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.label;
}

const Bytes empty = {0, 0, 0, 0};

// clang-format off
const BoundCase kCases[] = {
    {"serves at once", false, [](PeerSide& p) { p.acceptServed(); }, true, 0, {}},
    {"never accepts", false, nullptr, false, boundMs - 100, {}},
    {"backlog full, never accepts", true, nullptr, false, boundMs - 100, {}},
    {"backlog full, accepts within the bound", true,
     [](PeerSide& p) {
         if (!p.sleep(600))
             return;
         // The queued connections first, then the program's.
         while (p.acceptServed() >= 0) {
         }
     },
     true, 600, {}},
    {"accepts and never confirms", false, [](PeerSide& p) { p.acceptRaw(); }, false,
     boundMs - 100, {}},
    {"accepts late, within the bound", false,
     [](PeerSide& p) {
         if (p.sleep(800))
             p.acceptServed();
     },
     true, 800, {}},
    {"accepts late, beyond the bound", false,
     [](PeerSide& p) {
         if (p.sleep(boundMs + 700))
             p.acceptServed();
     },
     false, boundMs - 100, {}},
    {"accepts and closes", false, [](PeerSide& p) { p.hangUp(p.acceptRaw()); }, false, 0, {}},
    {"first frame not empty", false,
     [](PeerSide& p) { p.send(p.acceptRaw(), framed(bytesOf("hello"))); }, false, 0, {}},
    {"half a confirmation, then nothing", false,
     [](PeerSide& p) { p.send(p.acceptRaw(), {0, 0}); }, false, boundMs - 100, {}},
    {"confirmation in pieces", false,
     [](PeerSide& p) {
         int fd = p.acceptRaw();
         p.send(fd, {0, 0});
         if (p.sleep(300))
             p.send(fd, {0, 0});
     },
     true, 300, {}},
    {"a frame right behind the confirmation", false,
     [](PeerSide& p) { p.send(p.acceptRaw(), concat({empty, framed(bytesOf("early"))})); },
     true, 0, bytesOf("early")},
};
// clang-format on

class OpenBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(OpenBound, EndsWithinTwoSecondsWithTheRightResult)
{
    const BoundCase& c = GetParam();
    Listener listener;
    ASSERT_GE(listener.fd, 0) << listener.error;
    std::vector<int> queued;
    if (c.fullBacklog)
        queued = fillBacklog(listener.dir.path() + "/velmora");

    PeerSide side(listener.fd);
    // Before the peer starts its pauses, so that none of them begins before it.
    auto start = Clock::now();
    std::thread peer;
    if (c.peer)
        peer = std::thread(c.peer, std::ref(side));

    void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    EXPECT_EQ(channel != nullptr, c.opens);
    EXPECT_LE(tookMs, boundMs + marginMs);
    EXPECT_GE(tookMs, c.atLeastMs);
    if (channel != nullptr) {
        char buffer[64];
        uint32_t count = 99;
        EXPECT_NE(WTSVirtualChannelRead(channel, c.firstFrame.empty() ? 0 : 1000, buffer,
                                        sizeof buffer, &count),
                  0);
        EXPECT_EQ(Bytes(buffer, buffer + count), c.firstFrame);
        WTSVirtualChannelClose(channel);
    }
    side.finish();
    if (peer.joinable())
        peer.join();
    for (int fd : queued)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Peers, OpenBound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BoundCase>& paramInfo) {
                             std::string name;
                             for (const char* p = paramInfo.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Opens of the same channel at once each get their own confirmed connection
// from a peer that serves them all.
TEST(OpenBound, SeveralOpensAtOnceAgainstAPeerThatServesThemAll)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0) << listener.error;
    constexpr int opens = 12;  // more than the backlog holds
    PeerSide side(listener.fd);
    std::thread peer([&side] {
        for (int i = 0; i < opens; ++i)
            side.acceptServed();
    });
    std::vector<void*> channels(opens);
    std::vector<std::thread> openers;
    for (void*& channel : channels)
        openers.emplace_back(
            [&channel] { channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0); });
    for (std::thread& opener : openers)
        opener.join();
    peer.join();
    for (void* channel : channels) {
        EXPECT_NE(channel, nullptr);
        WTSVirtualChannelClose(channel);
    }
}

}  // namespace
