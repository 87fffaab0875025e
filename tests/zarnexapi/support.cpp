/*
 * Supplies what the channel tests share: a private temporary folder, environment changes that are
 * undone, a bare listening socket, a channel opened against a serving thread, and byte helpers.
 * TempDir and ScopedEnv do their cleaning in destructors, so a test that stops early still leaves
 * nothing behind. openServed plays both sides in one process, and drain then shows what has
 * arrived on a socket without waiting for more.
 */
#include "support.h"

#include "gtestbounds.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

// Every channel read and write has a bound of its own (channel_bounds), and
// each test one below CTest's 60 s.
[[maybe_unused]] static const bool testsBounded = boundGoogleTests("zarnexapi.", 45);

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/zxvc-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    chmod(path_.c_str(), 0700);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv()
{
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void ScopedEnv::remember(const char* name)
{
    // Only the value before the first change is kept, so setting a name twice still restores the
    // original. An empty optional records that it was not set.
    if (saved_.count(name) != 0)
        return;
    const char* value = getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::set(const char* name, const std::string& value)
{
    remember(name);
    setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name)
{
    remember(name);
    unsetenv(name);
}

int listenRelative(const std::string& dir, const std::string& name)
{
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here == -1)
        return -1;
    int fd = -1;
    // Binding from inside the folder puts only the name into sun_path, so the folder's length does
    // not count against its limit.
    if (chdir(dir.c_str()) == 0) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
        if (fd != -1
            && (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1
                || listen(fd, 4) == -1)) {
            close(fd);
            fd = -1;
        }
    }
    // The working directory is shared by the whole process, and later tests must not run in the
    // wrong one.
    if (fchdir(here) == -1)
        std::abort();
    close(here);
    return fd;
}

void* openServed(int listenFd, const char* name, int* peerFd)
{
    int accepted = -1;
    std::thread peer([listenFd, &accepted] {
        // Bounded, so that an open that never connects cannot hang the test.
        pollfd pfd = {listenFd, POLLIN, 0};
        if (poll(&pfd, 1, deadlineMs) == 1)
            accepted = zxpeer::acceptChannel(listenFd);
    });
    void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, name, 0);
    // The thread writes to a local variable, so it must end before that is read.
    peer.join();
    if (peerFd != nullptr)
        *peerFd = accepted;
    else if (accepted >= 0)
        close(accepted);
    return channel;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes patternOf(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so a higher byte is taken. Equal seeds
        // give equal bytes.
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

Bytes drain(int fd)
{
    Bytes all;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // An empty socket, a closed one and an error all end the loop alike.
        if (n <= 0)
            return all;
        all.insert(all.end(), chunk, chunk + n);
    }
}

uid_t nobodyUid()
{
    passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool runningAsRoot()
{
    return geteuid() == 0;
}
