// Bounds every call of the channel library that can wait, for the test
// program this file is built into: it defines the read and the write, which
// then go on to the library's own (realfunction.h). A read gives up by itself
// after its time-out, so it gets that and the slack; a read without limit, or
// a write the peer does not take, gets a fixed bound. A read that waits on
// past its time-out (the peer has gone and the read does not see it) thus
// ends the program with the waiting test's name, within seconds.
#include "realfunction.h"
#include "waitbound.h"

#include <zarnexapi.h>

#include <string>

namespace {
// Room for the largest frame to go through a peer that reads it slowly.
constexpr int writeBoundSeconds = 30;
}  // namespace

extern "C" int WTSVirtualChannelRead(void* channel, uint32_t timeoutMs, char* buffer,
                                     uint32_t bufferSize, uint32_t* bytesRead)
{
    using Read = int (*)(void*, uint32_t, char*, uint32_t, uint32_t*);
    static Read real = realFunction<Read>("WTSVirtualChannelRead");
    const bool unlimited = timeoutMs == WTS_INFINITE_TIMEOUT;
    WaitBound bound(unlimited ? "the channel (a read without time-out)"
                              : "the channel (a read with a time-out of "
                                    + std::to_string(timeoutMs) + " ms)",
                    unlimited ? waitSlackSeconds : boundAfter(timeoutMs));
    return real(channel, timeoutMs, buffer, bufferSize, bytesRead);
}

extern "C" int WTSVirtualChannelWrite(void* channel, const char* buffer, uint32_t length,
                                      uint32_t* bytesWritten)
{
    using Write = int (*)(void*, const char*, uint32_t, uint32_t*);
    static Write real = realFunction<Write>("WTSVirtualChannelWrite");
    WaitBound bound("the channel's peer (a write of " + std::to_string(length) + " bytes)",
                    writeBoundSeconds);
    return real(channel, buffer, length, bytesWritten);
}
