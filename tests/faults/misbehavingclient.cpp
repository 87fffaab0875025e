#include "misbehavingclient.h"

#include "waitbound.h"

#include <zarnexapi.h>

#include <stdexcept>
#include <unistd.h>

Step request()
{
    return Step{Step::Request, {}, 0};
}
Step frame(const Bytes& bytes)
{
    return Step{Step::Frame, bytes, 0};
}
Step raw(const Bytes& bytes)
{
    return Step{Step::Raw, bytes, 0};
}
Step bytewise(const Bytes& bytes, int ms)
{
    return Step{Step::Bytewise, bytes, ms};
}
Step pause(int ms)
{
    return Step{Step::Pause, {}, ms};
}
Step closeConnection()
{
    return Step{Step::Close, {}, 0};
}

namespace {

// Plays `script` on the connection; false once it has closed it.
bool play(ChannelPeer& peer, const Script& script)
{
    for (const Step& step : script) {
        bool ok = true;
        switch (step.kind) {
        case Step::Request:
            ok = !peer.request(-1).empty();
            break;
        case Step::Frame:
            ok = peer.send(step.bytes);
            break;
        case Step::Raw:
            ok = peer.sendRaw(step.bytes);
            break;
        case Step::Bytewise:
            for (uint8_t byte : step.bytes) {
                usleep(useconds_t(step.ms) * 1000);
                if (!peer.sendRaw(Bytes{byte})) {
                    ok = false;
                    break;
                }
            }
            break;
        case Step::Pause:
            usleep(useconds_t(step.ms) * 1000);
            break;
        case Step::Close:
            peer.hangUp();
            return false;
        }
        if (!ok)
            break;
    }
    return true;
}

}  // namespace

void* MisbehavingClient::open(const Script& script)
{
    // The open waits for the confirmation the peer thread sends on accepting.
    peer.run([script](ChannelPeer& p) {
        if (!p.takeConnection(10000) || !play(p, script))
            return;
        // Hold the connection until velmora closes it, so that the end of
        // the script is not itself a fault.
        Bytes rest;
        while (p.read(&rest, -1) == 1) {
        }
        p.hangUp();
    });
    void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    if (!channel)
        throw std::runtime_error("the channel did not open");
    return channel;
}

void MisbehavingClient::finish(void* channel)
{
    if (channel)
        WTSVirtualChannelClose(channel);
    // The script holds the connection until the close reaches it.
    WaitBound bound("the client's script (its end, once the channel is closed)", waitSlackSeconds);
    peer.join();
}
