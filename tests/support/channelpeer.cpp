#include "channelpeer.h"

#include "waitbound.h"

#include <zarnexpeer.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

// QtTest's watchdog thread reads the environment as the first test function
// begins, just when that test's peer sets ZARNEX_VC_DIR. Adding a variable
// moves glibc's array of them, and a getenv on the other thread can then
// read freed memory and crash. Defined before main (empty, which the library
// takes for unset), the variable is only ever replaced later, and the array
// stays where it is.
static const int channelFolderDefinedBeforeMain = setenv("ZARNEX_VC_DIR", "", 0);

ChannelPeer::ChannelPeer()
{
    char pattern[] = "/tmp/velmora-peer-XXXXXX";
    if (!mkdtemp(pattern) || chmod(pattern, 0700) != 0)
        throw std::runtime_error("cannot make a channel folder");
    folder = pattern;
    setenv("ZARNEX_VC_DIR", folder.c_str(), 1);
    std::string error;
    listenFd = zxpeer::listenChannel(folder, "velmora", &error);
    if (listenFd < 0) {
        std::filesystem::remove_all(folder);
        throw std::runtime_error("cannot listen: " + error);
    }
}

ChannelPeer::~ChannelPeer()
{
    join();
    hangUp();
    close(listenFd);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

bool ChannelPeer::connectionPending(int timeoutMs)
{
    pollfd pfd = {listenFd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
}

bool ChannelPeer::takeConnection(int timeoutMs)
{
    if (!connectionPending(timeoutMs))
        return false;
    fd = zxpeer::acceptChannel(listenFd);
    return fd >= 0;
}

void ChannelPeer::expectConnection(int timeoutMs)
{
    run([timeoutMs](ChannelPeer& p) { p.takeConnection(timeoutMs); });
}

bool ChannelPeer::accept()
{
    join();
    return fd >= 0;
}

void ChannelPeer::run(std::function<void(ChannelPeer&)> script)
{
    join();
    thread = std::thread([this, script] { script(*this); });
}

// A script waits for the program under test; the longest ones, with their
// pauses and late answers, end within seconds.
void ChannelPeer::join()
{
    if (!thread.joinable())
        return;
    WaitBound bound("the channel peer's script", 60);
    thread.join();
}

int ChannelPeer::read(Bytes* frame, int timeoutMs)
{
    return zxpeer::readFrame(fd, frame, timeoutMs);
}

Bytes ChannelPeer::request(int timeoutMs)
{
    Bytes frame;
    if (read(&frame, timeoutMs) != 1)
        return {};
    requests.push_back(frame);
    return frame;
}

bool ChannelPeer::send(const Bytes& message)
{
    return zxpeer::writeFrame(fd, message.data(), message.size()) == 0;
}

bool ChannelPeer::sendRaw(const Bytes& bytes)
{
    return zxpeer::writeRaw(fd, bytes.data(), bytes.size()) == 0;
}

bool ChannelPeer::sawEnd(int timeoutMs)
{
    Bytes frame;
    int result;
    while ((result = read(&frame, timeoutMs)) == 1)
        requests.push_back(frame);
    return result == -1;
}

void ChannelPeer::hangUp()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}
