// Plays both ends of one TCP connection on loopback: it listens as the
// server, connects as the client, and takes the server side of whatever
// connection reaches its listener. With --connect equal to --listen there is
// no relay in between; otherwise a relay listening on --connect must forward
// to --listen.
//
//   relay_peer throughput --listen P --connect Q [--bytes N]
//   relay_peer latency    --listen P --connect Q [--count N]
//   relay_peer idle       --listen P --connect Q [--seconds S]
//   relay_peer quiet      --listen P --connect Q [--count N] [--seconds S]
//   relay_peer paced      --listen P --connect Q [--count N] [--seconds S]
//
// quiet: N times, S seconds of silence, then one byte, one way
// and then the other in turn; the time until it arrives. paced: N one-byte
// exchanges, S seconds apart, like keystrokes and their echoes.
//
// Prints "name value" lines; exits non-zero when the relay loses, alters or
// withholds data, so that a broken relay never shows up as a fast one.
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
#include <string>
#include <thread>

namespace {

const int acceptTimeoutMs = 15000;
const std::size_t chunkSize = 128 * 1024;
const std::size_t patternSize = 1 << 20;

struct Options {
    std::string mode;
    int listenPort = 0;
    int connectPort = 0;
    long long bytes = 1LL << 30;
    int count = 20000;
    double seconds = 5.0;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "relay_peer: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
    std::exit(1);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listenLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (listen(fd, 4) != 0)
        fail("listen");
    return fd;
}

int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    return fd;
}

// A relay connects to the server only after its own client has come, so the
// accept waits; a relay that never connects must not hang the benchmark.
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

Options parse(int argc, char** argv)
{
    Options options;
    if (argc < 2)
        fail("usage: relay_peer throughput|latency|idle|quiet|paced --listen P --connect Q ...");
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--listen")
            options.listenPort = std::atoi(value);
        else if (name == "--connect")
            options.connectPort = std::atoi(value);
        else if (name == "--bytes")
            options.bytes = std::atoll(value);
        else if (name == "--count")
            options.count = std::atoi(value);
        else if (name == "--seconds")
            options.seconds = std::atof(value);
        else
            fail(("unknown option " + name).c_str());
    }
    if (options.listenPort <= 0 || options.connectPort <= 0 || options.bytes <= 0
        || options.count <= 0 || options.seconds < 0)
        fail("ports, --bytes and --count must be positive");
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

    if (options.mode == "throughput")
        runThroughput(client, server, options.bytes);
    else if (options.mode == "latency")
        runLatency(client, server, options.count);
    else if (options.mode == "idle")
        runIdle(client, server, options.seconds);
    else if (options.mode == "quiet")
        runQuiet(client, server, options.count, options.seconds);
    else if (options.mode == "paced")
        runPaced(client, server, options.count, options.seconds);
    else
        fail("unknown mode");

    // The client leaves first, which is how a relay ends its pass cleanly.
    close(client);
    close(server);
    return 0;
}
