// The client's end of channel "velmora", in a private channel folder that the
// library is pointed at through ZARNEX_VC_DIR. The tests script it on a thread
// of its own while the code under test blocks in a request.
#pragma once

#include "bytes.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

class ChannelPeer {
public:
    // Listens on "velmora" in a fresh folder; throws when that cannot be done.
    ChannelPeer();
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    const std::string& dir() const { return folder; }

    // Takes the next connection and confirms it, as a serving client does;
    // false when none came within `timeoutMs`. Runs on the calling thread.
    bool takeConnection(int timeoutMs);
    // takeConnection() on the peer thread. The library waits for the
    // confirmation inside the open, so call this before anything opens the
    // channel.
    void expectConnection(int timeoutMs = 5000);
    // Waits for expectConnection(); true when a connection was taken.
    bool accept();
    // True when another connection waits to be accepted.
    bool connectionPending(int timeoutMs);

    // Runs `script` on the peer thread; join() waits for it.
    void run(std::function<void(ChannelPeer&)> script);
    void join();

    // 1 a frame, 0 time-out, -1 end of stream (or failure); a negative
    // time-out waits without limit.
    int read(Bytes* frame, int timeoutMs);
    // Next request, noted in `requests`; an empty vector when none came in
    // time or the channel ended.
    Bytes request(int timeoutMs = 10000);
    // One frame holding `message`.
    bool send(const Bytes& message);
    // `bytes` as they are, outside the framing.
    bool sendRaw(const Bytes& bytes);
    // Waits for the program to close its end; true once it has.
    bool sawEnd(int timeoutMs);
    void hangUp();

    // Every request the peer read, in order. Read it once the script is joined.
    std::vector<Bytes> requests;

private:
    std::string folder;
    int listenFd = -1;
    int fd = -1;
    std::thread thread;
};
