// The client's end of a real "velmora" channel, played by a script that may
// misbehave on purpose: answers in pieces, late, twice, too long, broken, or
// not at all. The script runs on its own thread; velmora's code under test
// runs on the calling thread against the real library.
#ifndef MISBEHAVINGCLIENT_H
#define MISBEHAVINGCLIENT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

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

// A frame as the library puts it on the wire: length, then the bytes.
Bytes framed(const Bytes& message);
// Parses "05 00 00 00 ..." into bytes.
Bytes hex(const char* text);

class MisbehavingClient
{
public:
    // Listens on "velmora" in a private channel folder and points
    // ZARNEX_VC_DIR at it. Throws when that cannot be done.
    MisbehavingClient();
    ~MisbehavingClient();

    // Opens the channel as velmora does while the peer thread accepts and
    // confirms the connection, then runs `script` on it. The script ends
    // early when a request cannot be read.
    void *open(const Script& script);

    // Closes the channel (if `channel` is not null) and waits for the script.
    void finish(void *channel);

    std::vector<Bytes> requests() const;

private:
    void run(Script script);

    std::string dir;
    int listenFd = -1;
    std::thread peer;
    mutable std::mutex lock;
    std::vector<Bytes> seen;
};

#endif
