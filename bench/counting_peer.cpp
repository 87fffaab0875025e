// Both ends of one TCP connection through a relay, for the Clear figure
// (run_bench.py): they keep the relay as busy as relay_peer's busy mode with
// --send both does, each end writing 16 KiB blocks of random bytes without
// pause while both read whatever comes, and they count. Each line read on
// standard input is answered on standard output with what has gone through
// each end so far:
//
//   client_sent client_received server_sent server_received
//
// so that the benchmark knows, at moments of its choosing, how many bytes the
// relay can have received in each direction in between, without a pause in
// the load.
//
//   counting_peer --listen P --connect Q
//
// It listens as the server on P, connects as the client to the relay on Q,
// prints "relaying" once both directions have delivered data, and exits 0
// when its standard input closes; 1 when the relay ends the connection or a
// call fails first; 2 on a command line it cannot use.
#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

const int acceptTimeoutMs = 15000;
const int blockSize = 16384;

struct End {
    int fd;
    long long sent = 0;
    long long received = 0;
};

struct Buffers {
    char sendBlock[blockSize];
    char receiveBuffer[blockSize];
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "counting_peer: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
    std::exit(1);
}

[[noreturn]] void failUsage(const char* what)
{
    std::fprintf(stderr, "counting_peer: %s\nusage: counting_peer --listen P --connect Q\n", what);
    std::exit(2);
}

int listenOn(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback_address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (listen(fd, 4) != 0)
        fail("listen");
    return fd;
}

// The relay connects to the server only once its own client has come; a
// relay that never does must not hang the caller.
int acceptWithin(int listener, int timeoutMs)
{
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1)
        fail("the relay did not connect to the server");
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail("accept");
    return fd;
}

void fillWithRandomBytes(char* block, int size)
{
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < size; i++)
        block[i] = char(byte(generator));
}

// One receive and one send for an end that is ready, as relay_peer's busy
// mode does; false once the connection has ended.
bool serve(Buffers& buffers, End& end, short events)
{
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(end.fd, buffers.receiveBuffer, blockSize, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return false;
        if (n > 0)
            end.received += n;
    }
    if (events & POLLOUT) {
        ssize_t n = send(end.fd, buffers.sendBlock, blockSize, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            end.sent += n;
    }
    return true;
}

// Answers every request line waiting on standard input; false once it has
// closed.
bool answerRequests(const End& client, const End& server)
{
    char requests[256];
    ssize_t n = read(STDIN_FILENO, requests, sizeof requests);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    for (ssize_t i = 0; i < n; i++) {
        if (requests[i] == '\n')
            std::printf("%lld %lld %lld %lld\n", client.sent, client.received, server.sent,
                        server.received);
    }
    std::fflush(stdout);
    return true;
}

int run(int clientFd, int serverFd)
{
    static Buffers buffers;
    fillWithRandomBytes(buffers.sendBlock, blockSize);
    End client{clientFd};
    End server{serverFd};
    bool announced = false;
    for (;;) {
        pollfd fds[3] = {{client.fd, short(POLLIN | POLLOUT), 0},
                         {server.fd, short(POLLIN | POLLOUT), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            fail("poll");
        if (!serve(buffers, client, fds[0].revents) || !serve(buffers, server, fds[1].revents)) {
            std::fprintf(stderr, "counting_peer: the relay ended the connection\n");
            return 1;
        }
        if (!announced && client.received > 0 && server.received > 0) {
            std::printf("relaying\n");
            std::fflush(stdout);
            announced = true;
        }
        if (fds[2].revents && !answerRequests(client, server))
            return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int listenPort = 0, connectPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--listen")
            listenPort = std::atoi(argv[i + 1]);
        else if (name == "--connect")
            connectPort = std::atoi(argv[i + 1]);
        else
            failUsage("unknown option");
    }
    if (argc != 5 || listenPort <= 0 || connectPort <= 0)
        failUsage("--listen and --connect take a port each");
    int listener = listenOn(listenPort);
    int client = connect_loopback(connectPort);
    if (client < 0)
        fail("connect");
    int server = acceptWithin(listener, acceptTimeoutMs);
    close(listener);
    int status = run(client, server);
    // The client leaves first, which is how a relay ends its pass cleanly.
    close(client);
    close(server);
    return status;
}
