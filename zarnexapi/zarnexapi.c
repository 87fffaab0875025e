/* The channel is a Unix stream socket to the client's side; see PROTOCOL.md. */
#include "deadline.h"
#include "endpoint.h"
#include "framing.h"

#pragma GCC visibility push(default)
#include <zarnexapi.h>
#pragma GCC visibility pop

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The whole open, connecting and the peer's confirmation, ends within this. */
#define ZX_OPEN_TIMEOUT_MS 2000u
/* Pause between connects while the peer's backlog is full. */
#define ZX_CONNECT_RETRY_MS 10

struct zx_channel {
    int fd;
    int failed;
    int peer_closed;
    struct zx_frame_reader reader;
    size_t in_start;
    size_t in_end;
    uint8_t in[65536];
};

/* A Unix socket whose listener's backlog is full refuses a non-blocking
 * connect with EAGAIN rather than queueing it. The peer may be about to
 * accept, so the connect is tried again, every few milliseconds, until the
 * deadline. */
static int connect_socket(const struct sockaddr_un* addr, socklen_t addrlen,
                          const struct zx_deadline* deadline)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (fd == -1)
        return -1;
    while (connect(fd, (const struct sockaddr*)addr, addrlen) == -1) {
        int error = errno;
        int left = zx_deadline_left_ms(deadline);
        if ((error != EAGAIN && error != EINTR) || left == 0) {
            close(fd);
            return -1;
        }
        if (error == EAGAIN)
            poll(NULL, 0, left < ZX_CONNECT_RETRY_MS ? left : ZX_CONNECT_RETRY_MS);
    }
    return fd;
}

/* Writes block; reads poll and take only what is there. */
static int make_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);

    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

/* 0 once the peer's confirmation, an empty frame, has come before anything
 * else; bytes that came with it stay in `in` for the first read. */
static int await_confirmation(struct zx_channel* ch, const struct zx_deadline* deadline)
{
    while (ch->in_end < ZX_FRAME_HEADER_SIZE) {
        int left = zx_deadline_left_ms(deadline);
        int ready;
        ssize_t n;

        if (left == 0)
            return -1;
        ready = zx_wait_fd(ch->fd, POLLIN, -1, left);
        if (ready == -1)
            return -1;
        if (ready == 0)
            continue;
        n = recv(ch->fd, ch->in + ch->in_end, sizeof ch->in - ch->in_end, MSG_DONTWAIT);
        if (n == 0)
            return -1;
        if (n == -1 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (n > 0)
            ch->in_end += (size_t)n;
    }
    if (zx_frame_get_length(ch->in) != 0)
        return -1;
    ch->in_start = ZX_FRAME_HEADER_SIZE;
    return 0;
}

static struct zx_channel* new_channel(int fd)
{
    struct zx_channel* ch = calloc(1, sizeof *ch);

    if (ch == NULL)
        return NULL;
    ch->fd = fd;
    zx_frame_reader_init(&ch->reader);
    return ch;
}

static void free_channel(struct zx_channel* ch)
{
    close(ch->fd);
    zx_frame_reader_free(&ch->reader);
    free(ch);
}

void* WTSVirtualChannelOpenEx(uint32_t session, const char* name, uint32_t flags)
{
    char dir[PATH_MAX];
    struct sockaddr_un addr;
    socklen_t addrlen;
    struct zx_deadline deadline;
    struct zx_channel* ch;
    int fd;

    if (session != WTS_CURRENT_SESSION || flags != 0 || !zx_channel_name_valid(name))
        return NULL;
    if (zx_channel_dir(dir, sizeof dir) >= sizeof dir)
        return NULL;
    if (zx_check_dir(dir) != ZX_DIR_OK)
        return NULL;
    if (zx_socket_address(dir, name, &addr, &addrlen) == -1)
        return NULL;
    deadline = zx_deadline_after(ZX_OPEN_TIMEOUT_MS);
    fd = connect_socket(&addr, addrlen, &deadline);
    if (fd == -1)
        return NULL;
    if (!zx_peer_trusted(fd, NULL) || make_blocking(fd) == -1) {
        close(fd);
        return NULL;
    }
    ch = new_channel(fd);
    if (ch == NULL) {
        close(fd);
        return NULL;
    }
    if (await_confirmation(ch, &deadline) == -1) {
        free_channel(ch);
        return NULL;
    }
    return ch;
}

static int fail(struct zx_channel* ch)
{
    ch->failed = 1;
    return 0;
}

int WTSVirtualChannelWrite(void* channel, const char* buffer, uint32_t length,
                           uint32_t* bytesWritten)
{
    struct zx_channel* ch = channel;

    if (bytesWritten != NULL)
        *bytesWritten = 0;
    if (ch == NULL || ch->failed)
        return 1;
    if (length == 0 || length > ZX_FRAME_MAX || buffer == NULL)
        return 1;
    if (zx_send_frame(ch->fd, buffer, length, -1) == -1) {
        /* Part of the frame may be out: the stream cannot be trusted again. */
        fail(ch);
        return 1;
    }
    if (bytesWritten != NULL)
        *bytesWritten = length;
    return 0;
}

/* -1 on a socket error; end of stream only sets peer_closed. */
static int receive(struct zx_channel* ch)
{
    ssize_t n = recv(ch->fd, ch->in, sizeof ch->in, MSG_DONTWAIT);

    if (n > 0) {
        ch->in_start = 0;
        ch->in_end = (size_t)n;
        return 0;
    }
    if (n == 0) {
        ch->peer_closed = 1;
        return 0;
    }
    return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

static void feed_received(struct zx_channel* ch)
{
    ch->in_start +=
        zx_frame_reader_feed(&ch->reader, ch->in + ch->in_start, ch->in_end - ch->in_start);
}

int WTSVirtualChannelRead(void* channel, uint32_t timeoutMs, char* buffer, uint32_t bufferSize,
                          uint32_t* bytesRead)
{
    struct zx_channel* ch = channel;
    int unlimited = timeoutMs == WTS_INFINITE_TIMEOUT;
    struct zx_deadline deadline = zx_deadline_after(unlimited ? -1 : (long long)timeoutMs);

    if (bytesRead != NULL)
        *bytesRead = 0;
    if (ch == NULL || ch->failed || (buffer == NULL && bufferSize > 0))
        return 0;
    for (;;) {
        size_t length;
        const uint8_t* frame;
        int wait_ms;
        int ready;

        feed_received(ch);
        frame = zx_frame_reader_frame(&ch->reader, &length);
        if (frame != NULL) {
            size_t copied = length < bufferSize ? length : bufferSize;
            // A read of size 0 may come without a buffer.
            if (copied > 0)
                memcpy(buffer, frame, copied);
            zx_frame_reader_next(&ch->reader);
            if (bytesRead != NULL)
                *bytesRead = (uint32_t)copied;
            return 1;
        }
        if (zx_frame_reader_broken(&ch->reader) || ch->peer_closed)
            return fail(ch);

        wait_ms = zx_deadline_left_ms(&deadline);
        ready = zx_wait_fd(ch->fd, POLLIN, -1, wait_ms);
        if (ready == -1)
            return fail(ch);
        if (ready == 0) {
            if (zx_deadline_left_ms(&deadline) == 0)
                return 1;
            continue;
        }
        if (receive(ch) == -1)
            return fail(ch);
    }
}

int WTSVirtualChannelClose(void* channel)
{
    struct zx_channel* ch = channel;

    if (ch == NULL)
        return 1;
    free_channel(ch);
    return 0;
}
