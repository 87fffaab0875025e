// Both ends of one connection through a relay, kept as busy as the relay
// lets them: the server listens on --listen, the client connects to
// --connect (the relay), and each side that sends writes 16 KiB blocks of
// random bytes, as real traffic carries, without pause while both sides
// read whatever comes.
//
//   busy_peers --listen P --connect Q --send up|down|both [--bytes N]
//
// "up" is client to server, "down" server to client. Prints "relaying" once
// every sending direction has delivered data, then runs until either
// connection ends (the relay went away), and exits 0. With --bytes, each
// sending side sends exactly N bytes; once every one of them has arrived it
// prints "delivered" and exits 0, and a relay that loses or adds a byte makes
// it fail.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

const int blockSize = 16384;
const int acceptTimeoutMs = 15000;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "busy_peers: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int listenOn(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback_address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
        fail("listen");
    return fd;
}

int connectTo(int port)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        fail("connect");
    return fd;
}

int acceptWithin(int listener)
{
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, acceptTimeoutMs) != 1)
        fail("the relay did not connect to the server");
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail("accept");
    return fd;
}

struct Side {
    int fd;
    bool sends;
    long long received = 0;
    long long sent = 0;
};

long long sendLimit = 0;  // 0: without end

bool doneSending(const Side& side)
{
    return !side.sends || (sendLimit > 0 && side.sent >= sendLimit);
}

char sendBlock[blockSize];
char receiveBuffer[blockSize];

void fillWithRandomBytes(char* block, int size)
{
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < size; i++)
        block[i] = char(byte(generator));
}

// false once the connection has ended.
bool serve(Side& side, short events)
{
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(side.fd, receiveBuffer, blockSize, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return false;
        if (n > 0)
            side.received += n;
    }
    if (!doneSending(side) && (events & POLLOUT)) {
        long long left = sendLimit > 0 ? sendLimit - side.sent : blockSize;
        ssize_t n = send(side.fd, sendBlock, left < blockSize ? size_t(left) : blockSize,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            side.sent += n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int listenPort = 0, connectPort = 0;
    std::string send = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--listen")
            listenPort = std::atoi(argv[i + 1]);
        else if (name == "--connect")
            connectPort = std::atoi(argv[i + 1]);
        else if (name == "--send")
            send = argv[i + 1];
        else if (name == "--bytes")
            sendLimit = std::atoll(argv[i + 1]);
    }
    if (listenPort <= 0 || connectPort <= 0 || (send != "up" && send != "down" && send != "both")) {
        std::fprintf(stderr, "usage: busy_peers --listen P --connect Q --send up|down|both\n");
        return 2;
    }

    int listener = listenOn(listenPort);
    Side client{connectTo(connectPort), send != "down"};
    Side server{acceptWithin(listener), send != "up"};
    close(listener);

    fillWithRandomBytes(sendBlock, blockSize);
    bool announced = false;
    for (;;) {
        pollfd fds[2] = {{client.fd, short(POLLIN | (doneSending(client) ? 0 : POLLOUT)), 0},
                         {server.fd, short(POLLIN | (doneSending(server) ? 0 : POLLOUT)), 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            fail("poll");
        if (!serve(client, fds[0].revents) || !serve(server, fds[1].revents))
            break;
        if (!announced && (!client.sends || server.received > 0)
            && (!server.sends || client.received > 0)) {
            std::printf("relaying\n");
            std::fflush(stdout);
            announced = true;
        }
        if (sendLimit > 0) {
            long long wantUp = client.sends ? sendLimit : 0,
                      wantDown = server.sends ? sendLimit : 0;
            if (server.received > wantUp || client.received > wantDown) {
                std::fprintf(stderr, "busy_peers: more bytes arrived than were sent\n");
                return 1;
            }
            if (server.received == wantUp && client.received == wantDown) {
                std::printf("delivered\n");
                return 0;
            }
        }
    }
    if (sendLimit > 0) {
        std::fprintf(stderr, "busy_peers: the relay ended after %lld of the bytes up, %lld down\n",
                     server.received, client.received);
        return 1;
    }
    std::printf("ended after %lld bytes up, %lld down\n", server.received, client.received);
    return 0;
}
