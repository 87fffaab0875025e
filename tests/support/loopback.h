// Small loopback peers for the tests: listeners, clients and free ports.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

inline sockaddr_in loopback_address(int port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline int local_port_of(int fd)
{
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, (sockaddr *)&sa, &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

// A listener on 127.0.0.1 at a port the system picks; *port receives it.
inline int loopback_listener(int *port, int backlog = 8)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address(0);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    *port = local_port_of(fd);
    return fd;
}

// A socket bound on 127.0.0.1 and never listening, at a port the system
// picks: a connection there is refused for as long as the socket is held,
// while a port merely found free could meanwhile be taken by another test.
inline int refusing_socket(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address(0);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    *port = local_port_of(fd);
    return fd;
}

// A port nothing uses, for tovrel to bind a moment later. It lies below the
// system's range of ephemeral ports, so no outgoing connection of another
// test can take it in between; a bind on all addresses checks that it is free.
inline int free_port()
{
    static std::mt19937 pick(std::random_device{}());
    for (;;) {
        int port = 20000 + (int)(pick() % 12000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        int bound = bind(fd, (sockaddr *)&sa, sizeof(sa));
        close(fd);
        if (bound == 0)
            return port;
    }
}

// A blocking connect to 127.0.0.1:port; the descriptor, or -1 with errno set.
inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address(port);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

inline bool wait_writable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A listener that never accepts and whose queue is full, so that further SYNs
// go unanswered: connecting to it stays pending. The filler connections stay
// open as long as the object lives.
struct UnansweringListener {
    int fd = -1;
    int port = 0;
    int fillers[16];
    int filler_count = 0;

    bool open()
    {
        fd = loopback_listener(&port, 0);
        if (fd < 0)
            return false;
        for (int i = 0; i < 16; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa = loopback_address(port);
            connect(c, (sockaddr *)&sa, sizeof(sa));
            fillers[filler_count++] = c;
            if (!wait_writable(c, 200))
                return true;  // this one hangs: the queue is full
        }
        return false;
    }
    ~UnansweringListener()
    {
        for (int i = 0; i < filler_count; i++)
            close(fillers[i]);
        if (fd >= 0)
            close(fd);
    }
};

inline bool send_all(int fd, const void *data, size_t size)
{
    const char *p = (const char *)data;
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

inline bool recv_exactly(int fd, void *data, size_t size)
{
    char *p = (char *)data;
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

// True once the peer has closed its side (data may still be unread).
inline bool peer_closed(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}
