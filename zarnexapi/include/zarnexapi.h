/* Virtual channel library of the zarnex remote-desktop suite.
 *
 * A program inside a session talks to the user's client over a named static
 * channel. The transport and its framing are described in PROTOCOL.md.
 *
 * Note the opposite senses of the two data calls: Write returns 0 on success,
 * Read returns non-zero on success (and a count of 0 when the time-out passed).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WTS_CURRENT_SESSION ((uint32_t)0xFFFFFFFF)

/* Read time-out that waits without limit. */
#define WTS_INFINITE_TIMEOUT ((uint32_t)0xFFFFFFFF)

/* Opens the static channel `name` of `session`; `flags` must be 0.
 * Returns an opaque handle, or NULL when there is no channel. */
void* WTSVirtualChannelOpenEx(uint32_t session, const char* name, uint32_t flags);

/* Sends `length` bytes as one message. 0 on success, non-zero on failure. */
int WTSVirtualChannelWrite(void* channel, const char* buffer, uint32_t length,
                           uint32_t* bytesWritten);

/* Waits up to `timeoutMs` for one message and copies at most `bufferSize`
 * bytes of it into `buffer`. Non-zero on success, with `*bytesRead` 0 when the
 * time-out passed; 0 when the channel has failed. */
int WTSVirtualChannelRead(void* channel, uint32_t timeoutMs, char* buffer, uint32_t bufferSize,
                          uint32_t* bytesRead);

/* Closes the channel and frees the handle. 0 once closed; non-zero for a
 * null handle. */
int WTSVirtualChannelClose(void* channel);

#ifdef __cplusplus
}
#endif
