// The client's end of a real "velmora" channel, played by a script that may
// misbehave on purpose: answers in pieces, late, twice, too long, broken, or
// not at all. The script runs on the peer's thread; velmora's code under test
// runs on the calling thread against the real library.
#pragma once

#include "bytes.h"
#include "channelpeer.h"

#include <vector>

struct Step {
    enum Kind {
        Request,   // wait for the next request frame and record it
        Frame,     // send one frame holding `bytes`
        Raw,       // send `bytes` as they are, outside the framing
        Bytewise,  // send `bytes` as they are, one byte every `ms`
        Pause,     // do nothing for `ms`
        Close,     // close the connection
    };
    Kind kind;
    Bytes bytes;
    int ms;
};

using Script = std::vector<Step>;

Step request();
Step frame(const Bytes& bytes);
Step raw(const Bytes& bytes);
Step bytewise(const Bytes& bytes, int ms);
Step pause(int ms);
Step closeConnection();

class MisbehavingClient {
public:
    // Opens the channel as velmora does while the peer thread accepts and
    // confirms the connection, then runs `script` on it. The script ends
    // early when a request cannot be read.
    void* open(const Script& script);

    // Closes the channel (if `channel` is not null) and waits for the script.
    void finish(void* channel);

    // The requests the script read; call after finish().
    const std::vector<Bytes>& requests() const { return peer.requests; }

private:
    ChannelPeer peer;
};
