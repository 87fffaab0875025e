#include "misbehavingclient.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

Step request() { return Step{Step::Request, {}, 0}; }
Step frame(const Bytes& bytes) { return Step{Step::Frame, bytes, 0}; }
Step raw(const Bytes& bytes) { return Step{Step::Raw, bytes, 0}; }
Step bytewise(const Bytes& bytes, int ms) { return Step{Step::Bytewise, bytes, ms}; }
Step pause(int ms) { return Step{Step::Pause, {}, ms}; }
Step closeConnection() { return Step{Step::Close, {}, 0}; }

Bytes framed(const Bytes& message)
{
    const uint32_t n = uint32_t(message.size());
    Bytes out(4 + message.size());
    for (int i = 0; i < 4; i++)
        out[std::size_t(i)] = uint8_t(n >> (8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

Bytes hex(const char* text)
{
    Bytes out;
    for (char* end;; text = end) {
        const long value = std::strtol(text, &end, 16);
        if (end == text)
            return out;
        out.push_back(uint8_t(value));
    }
}

MisbehavingClient::MisbehavingClient()
{
    char folder[] = "/tmp/faults-vc-XXXXXX";  // mkdtemp makes it 0700
    if (!mkdtemp(folder))
        throw std::runtime_error("cannot make a channel folder");
    dir = folder;
    setenv("ZARNEX_VC_DIR", dir.c_str(), 1);
    std::string error;
    listenFd = zxpeer::listenChannel(dir, "velmora", &error);
    if (listenFd < 0)
        throw std::runtime_error("cannot listen: " + error);
}

MisbehavingClient::~MisbehavingClient()
{
    if (peer.joinable())
        peer.join();
    close(listenFd);
    unlink((dir + "/velmora").c_str());
    rmdir(dir.c_str());
}

void *MisbehavingClient::open(const Script& script)
{
    // The open waits for the confirmation the peer thread sends on accepting.
    peer = std::thread(&MisbehavingClient::run, this, script);
    void *channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    if (!channel)
        throw std::runtime_error("the channel did not open");
    return channel;
}

void MisbehavingClient::finish(void *channel)
{
    if (channel)
        WTSVirtualChannelClose(channel);
    if (peer.joinable())
        peer.join();
}

std::vector<Bytes> MisbehavingClient::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

void MisbehavingClient::run(Script script)
{
    pollfd pending = {listenFd, POLLIN, 0};
    if (poll(&pending, 1, 10000) != 1)
        return;
    const int connection = zxpeer::acceptChannel(listenFd);
    if (connection < 0)
        return;
    for (const Step& step : script) {
        bool ok = true;
        switch (step.kind) {
        case Step::Request: {
            Bytes got;
            ok = zxpeer::readFrame(connection, &got, -1) == 1;
            if (ok) {
                std::lock_guard<std::mutex> guard(lock);
                seen.push_back(got);
            }
            break;
        }
        case Step::Frame:
            ok = zxpeer::writeFrame(connection, step.bytes.data(), step.bytes.size()) == 0;
            break;
        case Step::Raw:
            ok = zxpeer::writeRaw(connection, step.bytes.data(), step.bytes.size()) == 0;
            break;
        case Step::Bytewise:
            for (uint8_t byte : step.bytes) {
                usleep(useconds_t(step.ms) * 1000);
                if (zxpeer::writeRaw(connection, &byte, 1) != 0) {
                    ok = false;
                    break;
                }
            }
            break;
        case Step::Pause:
            usleep(useconds_t(step.ms) * 1000);
            break;
        case Step::Close:
            close(connection);
            return;
        }
        if (!ok)
            break;
    }
    // Hold the connection until velmora closes it, so that the end of the
    // script is not itself a fault.
    Bytes rest;
    while (zxpeer::readFrame(connection, &rest, -1) == 1) {
    }
    close(connection);
}
