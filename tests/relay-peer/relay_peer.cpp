// Plays both ends of one TCP connection on loopback, for the relay tests and
// the benchmarks: it listens as the server, connects as the client, and takes
// the server side of whatever connection reaches its listener. With
// --connect equal to --listen there is no relay in between; otherwise a relay
// listening on --connect must forward to --listen.
//
//   relay_peer throughput --listen P --connect Q [--bytes N]
//   relay_peer latency    --listen P --connect Q [--count N]
//   relay_peer idle       --listen P --connect Q [--seconds S]
//   relay_peer quiet      --listen P --connect Q [--count N] [--seconds S]
//   relay_peer paced      --listen P --connect Q [--count N] [--seconds S]
//   relay_peer busy       --listen P --connect Q [--send up|down|both] [--bytes N]
//   relay_peer counted    --listen P --connect Q
//
// quiet: N times, S seconds of silence, then one byte, one way
// and then the other in turn; the time until it arrives. paced: N one-byte
// exchanges, S seconds apart, like keystrokes and their echoes.
//
// The timed modes print "name value" lines; they exit non-zero when the relay
// loses, alters or withholds data, so that a broken relay never shows up as a
// fast one.
//
// busy keeps both ends as busy as the relay lets them: each side that sends
// (--send: "up" is client to server, "down" server to client, default both)
// writes 16 KiB blocks of random bytes, as real traffic carries, without
// pause while both sides read whatever comes. It prints "relaying" once every
// sending direction has delivered data, then runs until either connection
// ends (the relay went away), and exits 0. With --bytes, each sending side
// sends exactly N bytes; once every one of them has arrived it prints
// "delivered" and exits 0, and a relay that loses or adds a byte makes it
// fail.
//
// counted is busy both ways without end, telling as it goes what has gone
// through: each line read on standard input is answered with
// "client_sent client_received server_sent server_received", so that the
// caller knows, at moments of its choosing and without a pause in the load,
// how many bytes the relay can have received each way in between. It exits 0
// when its standard input closes, 1 when the relay ends the connection first.
//
// A command line it cannot use makes it exit 2; a failed run, 1.
#include "loopback.h"
#include "timing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

const int acceptTimeoutMs = 15000;
const std::size_t chunkSize = 128 * 1024;
const std::size_t patternSize = 1 << 20;

const char usage[] = "usage: relay_peer throughput|latency|idle|quiet|paced --listen P --connect Q "
                     "[--bytes N] [--count N] [--seconds S]\n"
                     "       relay_peer busy --listen P --connect Q [--send up|down|both] "
                     "[--bytes N]\n"
                     "       relay_peer counted --listen P --connect Q\n";

struct Options {
    std::string mode;
    int listenPort = 0;
    int connectPort = 0;
    long long bytes = 0;  // without --bytes: 1 GiB for throughput, busy without end
    int count = 20000;
    double seconds = 5.0;
    std::string send = "both";
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "relay_peer: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
    std::exit(1);
}

[[noreturn]] void failUsage(const std::string& what)
{
    std::fprintf(stderr, "relay_peer: %s\n%s", what.c_str(), usage);
    std::exit(2);
}

int listenLoopback(int port)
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

int connectLoopback(int port)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        fail("connect");
    return fd;
}

// A relay connects to the server only after its own client has come, so the
// accept waits; a relay that never connects must not hang the caller.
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

void noDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::vector<uint8_t> makePattern()
{
    std::vector<uint8_t> pattern(patternSize);
    uint32_t x = 2463534242u;
    for (auto& byte : pattern) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return pattern;
}

void sendStream(int fd, const std::vector<uint8_t>& pattern, long long total)
{
    long long sent = 0;
    while (sent < total) {
        std::size_t offset = static_cast<std::size_t>(sent) % patternSize;
        std::size_t n = static_cast<std::size_t>(std::min<long long>(
            {(long long)chunkSize, total - sent, (long long)(patternSize - offset)}));
        ssize_t r = send(fd, pattern.data() + offset, n, MSG_NOSIGNAL);
        if (r <= 0)
            fail("send");
        sent += r;
    }
}

// Reads `total` bytes and checks each against the pattern; false on a
// mismatch or an early end.
bool receiveStream(int fd, const std::vector<uint8_t>& pattern, long long total)
{
    std::vector<uint8_t> buffer(chunkSize);
    long long received = 0;
    while (received < total) {
        std::size_t offset = static_cast<std::size_t>(received) % patternSize;
        std::size_t want = static_cast<std::size_t>(std::min<long long>(
            {(long long)chunkSize, total - received, (long long)(patternSize - offset)}));
        ssize_t r = recv(fd, buffer.data(), want, 0);
        if (r <= 0)
            return false;
        if (std::memcmp(buffer.data(), pattern.data() + offset, static_cast<std::size_t>(r)) != 0)
            return false;
        received += r;
    }
    return true;
}

double timeOneWay(int from, int to, const std::vector<uint8_t>& pattern, long long bytes)
{
    auto start = BenchClock::now();
    std::thread sender(sendStream, from, std::cref(pattern), bytes);
    bool intact = receiveStream(to, pattern, bytes);
    double us = microsecondsSince(start);
    sender.join();
    if (!intact) {
        errno = 0;
        fail("data lost or altered on the way");
    }
    return us / 1e6;
}

void runThroughput(int client, int server, long long bytes)
{
    std::vector<uint8_t> pattern = makePattern();
    double up = timeOneWay(client, server, pattern, bytes);
    double down = timeOneWay(server, client, pattern, bytes);
    std::printf("bytes %lld\nupstream_s %.6f\ndownstream_s %.6f\n", bytes, up, down);
}

void exchangeByte(int fd, char byte)
{
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
        fail("send");
    char echo = 0;
    if (recv(fd, &echo, 1, MSG_WAITALL) != 1 || echo != byte) {
        errno = 0;
        fail("the echo did not come back");
    }
}

void echoBytes(int fd, int total)
{
    for (int i = 0; i < total; i++) {
        char byte;
        if (recv(fd, &byte, 1, MSG_WAITALL) != 1 || send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return;
    }
}

void runLatency(int client, int server, int count)
{
    const int warmUp = 200;
    noDelay(client);
    noDelay(server);
    std::thread echo(echoBytes, server, warmUp + count);
    for (int i = 0; i < warmUp; i++)
        exchangeByte(client, static_cast<char>(i));
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
        auto start = BenchClock::now();
        exchangeByte(client, static_cast<char>(i));
        samples.push_back(microsecondsSince(start));
    }
    echo.join();
    printLatency("exchange", samples);
}

// Holds the connection quiet while the caller samples the relay's CPU time,
// then proves it still carries data.
void runIdle(int client, int server, double seconds)
{
    std::printf("connected 1\n");
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    std::thread echo(echoBytes, server, 1);
    exchangeByte(client, 'x');
    echo.join();
    std::printf("still_relaying 1\n");
}

// Waits until `fd` has a byte to read, then reads it.
void receiveByte(int fd, char expected)
{
    char byte = 0;
    if (recv(fd, &byte, 1, MSG_WAITALL) != 1 || byte != expected) {
        errno = 0;
        fail("the byte did not come through");
    }
}

void runQuiet(int client, int server, int count, double seconds)
{
    noDelay(client);
    noDelay(server);
    std::vector<double> samples;
    for (int i = 0; i < count; i++) {
        usleep(static_cast<useconds_t>(seconds * 1e6));
        int from = i % 2 == 0 ? client : server, to = i % 2 == 0 ? server : client;
        char byte = static_cast<char>('a' + i % 26);
        auto start = BenchClock::now();
        if (send(from, &byte, 1, MSG_NOSIGNAL) != 1)
            fail("send");
        receiveByte(to, byte);
        samples.push_back(microsecondsSince(start));
    }
    std::printf("quiet_byte_samples_us");
    for (std::size_t i = 0; i < samples.size(); i++)
        std::printf("%s%.1f", i ? "," : " ", samples[i]);
    std::printf("\n");
    printLatency("quiet_byte", samples);
}

void runPaced(int client, int server, int count, double seconds)
{
    noDelay(client);
    noDelay(server);
    std::thread echo(echoBytes, server, count);
    std::vector<double> samples;
    for (int i = 0; i < count; i++) {
        usleep(static_cast<useconds_t>(seconds * 1e6));
        auto start = BenchClock::now();
        exchangeByte(client, static_cast<char>(i));
        samples.push_back(microsecondsSince(start));
    }
    echo.join();
    printLatency("paced", samples);
}

// busy: one end of the connection and what went through it.
struct BusySide {
    int fd;
    bool sends;
    long long received = 0;
    long long sent = 0;
};

const int busyBlockSize = 16384;

struct BusyLoad {
    long long sendLimit;  // 0: without end
    char sendBlock[busyBlockSize];
    char receiveBuffer[busyBlockSize];
};

bool doneSending(const BusyLoad& load, const BusySide& side)
{
    return !side.sends || (load.sendLimit > 0 && side.sent >= load.sendLimit);
}

void fillWithRandomBytes(char* block, int size)
{
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < size; i++)
        block[i] = char(byte(generator));
}

// false once the connection has ended.
bool serve(BusyLoad& load, BusySide& side, short events)
{
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(side.fd, load.receiveBuffer, busyBlockSize, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return false;
        if (n > 0)
            side.received += n;
    }
    if (!doneSending(load, side) && (events & POLLOUT)) {
        long long left = load.sendLimit > 0 ? load.sendLimit - side.sent : busyBlockSize;
        ssize_t n =
            send(side.fd, load.sendBlock, left < busyBlockSize ? size_t(left) : busyBlockSize,
                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            side.sent += n;
    }
    return true;
}

// Answers every request line waiting on standard input with the counts;
// false once it has closed.
bool answerRequests(const BusySide& client, const BusySide& server)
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

// The exit status: 0 once delivered, or once the relay went away when there
// is no end to the sending, or once standard input closed when counted; 1
// when bytes were lost or added, or the relay went away while counted.
int runBusy(int clientFd, int serverFd, const std::string& send, long long sendLimit, bool counted)
{
    BusyLoad load;
    load.sendLimit = sendLimit;
    BusySide client{clientFd, send != "down"};
    BusySide server{serverFd, send != "up"};
    fillWithRandomBytes(load.sendBlock, busyBlockSize);
    bool announced = false;
    for (;;) {
        pollfd fds[3] = {{client.fd, short(POLLIN | (doneSending(load, client) ? 0 : POLLOUT)), 0},
                         {server.fd, short(POLLIN | (doneSending(load, server) ? 0 : POLLOUT)), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, counted ? 3 : 2, -1) < 0 && errno != EINTR)
            fail("poll");
        if (!serve(load, client, fds[0].revents) || !serve(load, server, fds[1].revents)) {
            if (!counted)
                break;
            std::fprintf(stderr, "relay_peer: the relay ended the connection\n");
            return 1;
        }
        if (!announced && (!client.sends || server.received > 0)
            && (!server.sends || client.received > 0)) {
            std::printf("relaying\n");
            std::fflush(stdout);
            announced = true;
        }
        if (counted && fds[2].revents && !answerRequests(client, server))
            return 0;
        if (sendLimit > 0) {
            long long wantUp = client.sends ? sendLimit : 0,
                      wantDown = server.sends ? sendLimit : 0;
            if (server.received > wantUp || client.received > wantDown) {
                std::fprintf(stderr, "relay_peer: more bytes arrived than were sent\n");
                return 1;
            }
            if (server.received == wantUp && client.received == wantDown) {
                std::printf("delivered\n");
                return 0;
            }
        }
    }
    if (sendLimit > 0) {
        std::fprintf(stderr, "relay_peer: the relay ended after %lld of the bytes up, %lld down\n",
                     server.received, client.received);
        return 1;
    }
    std::printf("ended after %lld bytes up, %lld down\n", server.received, client.received);
    return 0;
}

const char* const modes[] = {"throughput", "latency", "idle", "quiet", "paced", "busy", "counted"};

bool knownMode(const std::string& mode)
{
    for (const char* known : modes)
        if (mode == known)
            return true;
    return false;
}

long long byteCount(const char* value)
{
    long long bytes = std::atoll(value);
    if (bytes <= 0)
        failUsage("--bytes must be positive");
    return bytes;
}

Options parse(int argc, char** argv)
{
    Options options;
    if (argc < 2 || !knownMode(argv[1]))
        failUsage(argc < 2 ? "no mode" : std::string("unknown mode ") + argv[1]);
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--listen")
            options.listenPort = std::atoi(value);
        else if (name == "--connect")
            options.connectPort = std::atoi(value);
        else if (name == "--bytes")
            options.bytes = byteCount(value);
        else if (name == "--count")
            options.count = std::atoi(value);
        else if (name == "--seconds")
            options.seconds = std::atof(value);
        else if (name == "--send")
            options.send = value;
        else
            failUsage("unknown option " + name);
    }
    if (options.listenPort <= 0 || options.connectPort <= 0 || options.count <= 0
        || options.seconds < 0)
        failUsage("ports and --count must be positive, --seconds not negative");
    if (options.send != "up" && options.send != "down" && options.send != "both")
        failUsage("--send takes up, down or both");
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    int listener = listenLoopback(options.listenPort);
    int client = connectLoopback(options.connectPort);
    int server = acceptWithin(listener, acceptTimeoutMs);
    close(listener);

    int status = 0;
    if (options.mode == "throughput")
        runThroughput(client, server, options.bytes > 0 ? options.bytes : 1LL << 30);
    else if (options.mode == "latency")
        runLatency(client, server, options.count);
    else if (options.mode == "idle")
        runIdle(client, server, options.seconds);
    else if (options.mode == "quiet")
        runQuiet(client, server, options.count, options.seconds);
    else if (options.mode == "paced")
        runPaced(client, server, options.count, options.seconds);
    else if (options.mode == "busy")
        status = runBusy(client, server, options.send, options.bytes, false);
    else
        status = runBusy(client, server, "both", 0, true);

    // The client leaves first: a relay passes its end on to the server side
    // and ends with the server's close that follows.
    close(client);
    close(server);
    return status;
}
