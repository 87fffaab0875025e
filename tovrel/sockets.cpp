#include "sockets.h"
#include "tuning.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const int min_send_buffer = TOVREL_MIN_SEND_BUFFER;

int tcp_send_buffer_wanted(int current)
{
    return current <= min_send_buffer - 1 ? min_send_buffer : 0;
}

static void tcp_raise_reuse_addr(int fd)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len) == 0 && value == 0) {
        value = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
    }
}

int tcp_buffer_autotune_limit(const char *sysctl_file)
{
    FILE *f = fopen(sysctl_file, "r");
    if (!f)
        return 0;
    int low, initial, limit;
    int fields = fscanf(f, "%d %d %d", &low, &initial, &limit);
    fclose(f);
    return fields == 3 ? limit : 0;
}

// Linux grows a TCP send buffer by itself, up to the last field of tcp_wmem,
// but only while nobody has set SO_SNDBUF: setting it fixes the buffer at that
// size for good (32768 asked gives 64 KiB, a fraction of what a fast peer
// needs). So the buffer a socket can get is the larger of the two.
int tcp_send_buffer_autotune_limit(void)
{
    return tcp_buffer_autotune_limit("/proc/sys/net/ipv4/tcp_wmem");
}

static void tcp_raise_send_buffer(int fd)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0)
        return;
    int limit = tcp_send_buffer_autotune_limit();
    int wanted = tcp_send_buffer_wanted(value > limit ? value : limit);
    if (wanted)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
}

static int tcp_new_socket(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    tcp_raise_reuse_addr(fd);
    tcp_raise_send_buffer(fd);
    return fd;
}

int tcp_socket_create(void)
{
    return tcp_new_socket();
}

int tcp_socket(void)
{
    return tcp_new_socket();
}

void tcp_set_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The blanks a user may leave around the digits, the same in every locale
// (GTK sets the user's locale, and isspace would follow it).
static int tcp_is_blank(char c)
{
    return c != '\0' && strchr(" \t\n\v\f\r", c) != NULL;
}

int tcp_port_number(const char *text)
{
    const char *p = text;
    while (tcp_is_blank(*p))
        p++;
    const char *digits = p;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return 0;
    }
    if (p == digits)
        return 0;
    while (tcp_is_blank(*p))
        p++;
    if (*p != '\0')
        return 0;
    return (int)value;
}

// 0 when the port text is not valid, with errno set as bind and connect set
// it for an address they cannot take.
static int tcp_address(struct sockaddr_in *sa, const char *port)
{
    int number = tcp_port_number(port);
    if (number == 0) {
        errno = EINVAL;
        return 0;
    }
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)number);
    return 1;
}

int tcp_bind(int fd, const char *port)
{
    struct sockaddr_in sa;
    if (!tcp_address(&sa, port))
        return -1;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd, (struct sockaddr *)&sa, sizeof(sa));
}

int tcp_listen(int fd)
{
    return listen(fd, 2);
}

int tcp_accept(int fd)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    return accept(fd, (struct sockaddr *)&sa, &len);
}

int tcp_last_error_would_block(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

// Linux's accept passes on network errors of the connection it was taking,
// which has gone; its manual says to treat them like EAGAIN and try again.
int tcp_last_error_left_by_client(void)
{
    switch (errno) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNABORTED:
        return 1;
    default:
        return 0;
    }
}

int tcp_last_error_out_of_resources(void)
{
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

void tcp_close(int fd)
{
    if (fd > 0)
        close(fd);
}

in_addr_t tcp_host_address(const char *host)
{
    in_addr_t addr = inet_addr(host);
    if (addr != INADDR_NONE)
        return addr;

    // The reentrant form of the classic look-up: same answer, first address
    // first, without the shared static entry.
    struct hostent entry, *found = NULL;
    char scratch[8192];
    int lookup_errno = 0;
    if (gethostbyname_r(host, &entry, scratch, sizeof(scratch), &found, &lookup_errno) != 0)
        return INADDR_NONE;
    if (found && found->h_name && found->h_addr_list && found->h_addr_list[0])
        memcpy(&addr, found->h_addr_list[0], 4);
    return addr;
}

// An invalid port fails before the host is looked up: nothing leaves the
// machine for a connection that cannot be made.
int tcp_connect(int fd, const char *host, const char *port)
{
    struct sockaddr_in sa;
    if (!tcp_address(&sa, port))
        return -1;
    sa.sin_addr.s_addr = tcp_host_address(host);
    return connect(fd, (struct sockaddr *)&sa, sizeof(sa));
}

// poll rather than select, so that descriptors of 1024 and more work.
int tcp_can_send(int fd, int timeout_ms)
{
    if (fd <= 0)
        return 0;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return 0;
    if (p.revents & POLLNVAL)
        return 0;
    if (!(p.revents & (POLLOUT | POLLERR | POLLHUP)))
        return 0;
    return tcp_socket_ok(fd);
}

// Reading SO_ERROR clears it: after a refusal the first call says 0, the next 1.
int tcp_socket_ok(int fd)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return 0;
    return error == 0;
}

// A refused connection leaves a socket that polls writable with no error
// pending once tcp_socket_ok has read the error; only a peer tells them apart.
int tcp_has_peer(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    return getpeername(fd, (struct sockaddr *)&sa, &len) == 0;
}

static int tcp_readable(short revents)
{
    if (revents & POLLNVAL)
        return 0;
    return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int tcp_select(int first, int second)
{
    // poll skips negative descriptors, which is how "no socket" is left out.
    struct pollfd p[2] = {
        {first > 0 ? first : -1, POLLIN, 0},
        {second > 0 ? second : -1, POLLIN, 0},
    };
    if (poll(p, 2, 0) <= 0)
        return 0;
    int ready = 0;
    if (tcp_readable(p[0].revents))
        ready |= 1;
    if (tcp_readable(p[1].revents))
        ready |= 2;
    return ready;
}

// Passes the end of a stream on: the peer reads the end once it has read
// everything sent before, and may still send. On a connection that has gone
// (reset, or never made) this fails with ENOTCONN.
int tcp_shutdown_send(int fd)
{
    return shutdown(fd, SHUT_WR);
}

int tcp_recv(int fd, void *buf, int size, int flags)
{
    return (int)recv(fd, buf, (size_t)size, flags);
}

// MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
int tcp_send(int fd, const void *buf, int len, int flags)
{
    return (int)send(fd, buf, (size_t)len, flags | MSG_NOSIGNAL);
}
