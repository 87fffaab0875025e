#include "gui_harness.h"
#include "loopback.h"
#include "realfunction.h"
#include "sockets.h"
#include "tuning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <random>
#include <set>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

// accept as the relay thread meets it: once armed, the next calls made off
// the test's own thread fail with the armed error, as many times as armed,
// without asking the system; every other call is the system's.
struct AcceptFault {
    std::atomic<int> error{0};
    std::atomic<int> left{0};

    void arm(int with_error, int times)
    {
        error = with_error;
        left = times;
    }
};
AcceptFault accept_fault;

extern "C" int accept(int fd, __SOCKADDR_ARG address, socklen_t *__restrict length)
{
    static const auto real = realFunction<int (*)(int, __SOCKADDR_ARG, socklen_t *)>("accept");
    if (!on_main_thread() && accept_fault.left > 0) {
        accept_fault.left--;
        errno = accept_fault.error;
        return -1;
    }
    return real(fd, address, length);
}

namespace {

const char waiting[] = "Waiting for client connections";
const char client_connected[] = "Client connected";
const char connected[] = "Connected to server";
const char closed[] = "Connection closed";
const char no_server[] = "Could not connect to server";

using Clock = std::chrono::steady_clock;
using Statuses = std::vector<std::string>;

// The relay's longest wait for the remote end: TOVREL_CONNECT_TRIES tries of
// TOVREL_CONNECT_WAIT_MS each. A relay that ends at once ends well within half
// of it, however loaded the machine; one that waits the tries out takes it all.
constexpr long connect_tries_ms = (long)TOVREL_CONNECT_TRIES * TOVREL_CONNECT_WAIT_MS;

long ms_since(Clock::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::vector<char> random_bytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<char> bytes(size);
    for (char &b : bytes)
        b = (char)(gen() & 0xff);
    return bytes;
}

class Relay : public ::testing::Test {
protected:
    int local_port = free_port();
    int server_listener = -1;
    int server_port = 0;
    std::vector<int> owned;

    void SetUp() override
    {
        harness.reset();
        set_entries("", "", "");
        set_text(g_tbx_loc_stats, "");
        set_text(g_tbx_rem_stats, "");
        g_loc_io_count = 0;
        g_rem_io_count = 0;
        ASSERT_TRUE(start_sensitive());
    }

    void TearDown() override
    {
        for (int fd : owned)
            close(fd);
        // Whatever the test left running ends once its peers are gone.
        EXPECT_TRUE(wait_end()) << "after the test";
    }

    int own(int fd)
    {
        if (fd >= 0)
            owned.push_back(fd);
        return fd;
    }

    // Closes a socket the test owns, which TearDown then leaves alone: by
    // then its number may belong to a socket of the relay.
    void close_owned(int fd)
    {
        close(fd);
        disown(fd);
    }

    // For a socket that the test hands to something that closes it itself.
    void disown(int fd) { owned.erase(std::find(owned.begin(), owned.end(), fd)); }

    void open_server()
    {
        server_listener = own(loopback_listener(&server_port));
        ASSERT_GE(server_listener, 0);
    }

    // Presses Start with the given remote end and waits until it listens.
    void start(const std::string &ip, const std::string &port)
    {
        set_entries(std::to_string(local_port), ip, port);
        press(g_btn_start);
        EXPECT_FALSE(start_sensitive()) << "Start turns insensitive at once";
        ASSERT_TRUE(wait_status(waiting, deadlineMs));
    }

    ::testing::AssertionResult wait_status(const std::string &text, int timeout_ms)
    {
        return waited_for(
            "the status \"" + text + "\"", [&] { return status_seen(text); }, timeout_ms);
    }

    int connect_client() { return own(connect_loopback(local_port)); }

    int accept_server(int timeout_ms = deadlineMs)
    {
        bool came = pump_until(
            [&] {
                pollfd p = {server_listener, POLLIN, 0};
                return poll(&p, 1, 0) > 0;
            },
            timeout_ms, "the relay to connect to the remote end");
        return came ? own(accept(server_listener, NULL, NULL)) : -1;
    }

    // A relay standing between a fresh client and server.
    void relay_up(int *client, int *server)
    {
        open_server();
        start("127.0.0.1", std::to_string(server_port));
        *client = connect_client();
        ASSERT_GE(*client, 0);
        *server = accept_server();
        ASSERT_GE(*server, 0);
        ASSERT_TRUE(wait_status(connected, deadlineMs));
        EXPECT_FALSE(start_sensitive()) << "Start stays insensitive while relaying";
    }

    ::testing::AssertionResult wait_end(int timeout_ms = deadlineMs)
    {
        return waited_for("the relay to end (Start sensitive again)", start_sensitive, timeout_ms);
    }

    ::testing::AssertionResult wait_counts(const std::string &loc, const std::string &rem)
    {
        return waited_for("the counters to show " + loc + " and " + rem, [&] {
            return text_of(g_tbx_loc_stats) == loc && text_of(g_tbx_rem_stats) == rem;
        });
    }

    // Passes n bytes from `from` through the relay and reads them at `to`.
    void pass_bytes(int from, int to, size_t n)
    {
        std::vector<char> out = random_bytes(n, (unsigned)n), in(n);
        ASSERT_TRUE(send_all(from, out.data(), n));
        bool got = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            got = recv_exactly(to, in.data(), n);
            done = true;
        });
        if (!pump_until([&] { return done.load(); }, deadlineMs,
                        std::to_string(n) + " bytes through the relay"))
            shutdown(to, SHUT_RD);
        reader.join();
        ASSERT_TRUE(got);
        EXPECT_EQ(in, out);
    }

    // Like pass_bytes, but without a turn of the main loop, which holds the
    // GDK lock all the while, as a long handler or repaint does. At most
    // deadlineMs without a byte before it gives up.
    bool pass_bytes_while_loop_is_busy(int from, int to, size_t n)
    {
        std::vector<char> out = random_bytes(n, (unsigned)n + 1), in(n);
        timeval patience = {deadlineMs / 1000, 0};
        setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::thread writer([&] { send_all(from, out.data(), n); });
        bool got = recv_exactly(to, in.data(), n);
        if (!got)
            shutdown(from, SHUT_RDWR);  // a writer stuck in send returns
        writer.join();
        return got && in == out;
    }

    void expect_end_with(const Statuses &expected)
    {
        EXPECT_EQ(harness.statuses, expected);
        EXPECT_EQ(status_bar_text(), expected.back());
        ASSERT_TRUE(harness.enabled.taken);
        EXPECT_EQ(harness.enabled.last_status, expected.back()) << "status text comes before Start";
        EXPECT_EQ(harness.enabled.statuses, expected.size());
        EXPECT_EQ(harness.enabled.sockets_open, open_socket_count())
            << "sockets closed before Start";
    }
};

struct EmptyCase {
    const char *local_port, *remote_ip, *remote_port, *message;
};

void PrintTo(const EmptyCase &c, std::ostream *os)
{
    *os << '"' << c.local_port << "\" \"" << c.remote_ip << "\" \"" << c.remote_port << '"';
}

class EmptyEntries : public Relay, public ::testing::WithParamInterface<EmptyCase> {};

std::string empty_case_name(const ::testing::TestParamInfo<EmptyCase> &info)
{
    std::string name;
    name += *info.param.local_port ? "" : "NoLocalPort";
    name += *info.param.remote_ip ? "" : "NoRemoteIp";
    name += *info.param.remote_port ? "" : "NoRemotePort";
    return name;
}

TEST_P(EmptyEntries, OnlyTheFirstEmptyOneIsReported)
{
    const EmptyCase &c = GetParam();
    set_entries(c.local_port, c.remote_ip, c.remote_port);
    press(g_btn_start);
    pump_for(50);
    ASSERT_EQ(harness.dialogs.size(), 1u);
    EXPECT_EQ(harness.dialogs[0].title, "Invalid entry");
    EXPECT_EQ(harness.dialogs[0].text, c.message);
    EXPECT_TRUE(start_sensitive());
    EXPECT_TRUE(harness.statuses.empty()) << "no relay was started";
}

const char need_local[] = "\nYou must enter a value for Local Port";
const char need_ip[] = "\nYou must enter a value for Remote IP";
const char need_port[] = "\nYou must enter a value for Remote Port";

INSTANTIATE_TEST_SUITE_P(
    Combinations, EmptyEntries,
    ::testing::Values(EmptyCase{"", "", "", need_local}, EmptyCase{"", "", "80", need_local},
                      EmptyCase{"", "h", "", need_local}, EmptyCase{"", "h", "80", need_local},
                      EmptyCase{"1", "", "", need_ip}, EmptyCase{"1", "", "80", need_ip},
                      EmptyCase{"1", "h", "", need_port}),
    empty_case_name);

TEST_F(Relay, ExchangesMegabytesBothWaysCountingEachDirection)
{
    int client, server;
    relay_up(&client, &server);

    const size_t up = 5 * 1024 * 1024 + 123, down = 4 * 1024 * 1024 + 4567;
    std::vector<char> to_server = random_bytes(up, 1), to_client = random_bytes(down, 2);
    std::vector<char> at_server(up), at_client(down);
    std::atomic<int> done{0};
    bool ok[4] = {};
    std::thread peers[] = {
        std::thread([&] {
            ok[0] = send_all(client, to_server.data(), up);
            done++;
        }),
        std::thread([&] {
            ok[1] = recv_exactly(server, at_server.data(), up);
            done++;
        }),
        std::thread([&] {
            ok[2] = send_all(server, to_client.data(), down);
            done++;
        }),
        std::thread([&] {
            ok[3] = recv_exactly(client, at_client.data(), down);
            done++;
        }),
    };
    bool finished = pump_until([&] { return done == 4; }, deadlineMs, "the peers' streams to end");
    if (!finished) {
        shutdown(client, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    }
    for (std::thread &t : peers)
        t.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]);
    EXPECT_TRUE(at_server == to_server) << "client to server bytes changed";
    EXPECT_TRUE(at_client == to_client) << "server to client bytes changed";

    EXPECT_TRUE(wait_counts(std::to_string(down), std::to_string(up)));
    EXPECT_EQ(g_loc_io_count.load(), (int)down)
        << "Local port recv stats counts what the server sent";
    EXPECT_EQ(g_rem_io_count.load(), (int)up);

    // The client's end reaches the server; the relay ends with the server's.
    shutdown(client, SHUT_WR);
    EXPECT_TRUE(peer_closed(server, deadlineMs));
    close_owned(server);
    ASSERT_TRUE(wait_end());
    expect_end_with({waiting, client_connected, connected, closed});
    EXPECT_TRUE(peer_closed(client, deadlineMs));
}

TEST_F(Relay, OneClientPerStart)
{
    int client, server;
    relay_up(&client, &server);
    EXPECT_EQ(connect_loopback(local_port), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << "the local port closes once the client is in";

    close_owned(client);
    close_owned(server);
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(connect_loopback(local_port), -1) << "no listening until Start is pressed again";

    harness.reset();
    start("127.0.0.1", std::to_string(server_port));
    int second = connect_client();
    ASSERT_GE(second, 0);
    EXPECT_GE(accept_server(), 0);
    EXPECT_TRUE(wait_status(connected, deadlineMs));
}

TEST_F(Relay, RemoteEntriesChangedWhileWaitingAreUsed)
{
    open_server();
    start("127.0.0.2", std::to_string(free_port()));
    set_text(g_tbx_rem_ip, "127.0.0.1");
    set_text(g_tbx_rem_port, std::to_string(server_port));
    int client = connect_client();
    int server = accept_server();
    ASSERT_GE(server, 0) << "the relay connected to the old remote end";
    ASSERT_TRUE(wait_status(connected, deadlineMs));
    pass_bytes(client, server, 1000);
}

// The client's close is the end of its stream: the server reads it and the
// relay waits for the server's own end.
TEST_F(Relay, ClientClosingFirstPassesTheEndOnAndWaitsForTheServer)
{
    int client, server;
    relay_up(&client, &server);
    pass_bytes(server, client, 3000);
    close_owned(client);
    EXPECT_TRUE(peer_closed(server, deadlineMs));
    char c;
    EXPECT_EQ(recv(server, &c, 1, MSG_DONTWAIT), 0) << "the server reads the end";
    pump_for(100);
    EXPECT_FALSE(start_sensitive()) << "the server's direction is still open";
    EXPECT_EQ(last_status(), connected);

    close_owned(server);
    ASSERT_TRUE(wait_end());
    expect_end_with({waiting, client_connected, connected, closed});
}

// The server sends a byte and closes as the client sends: in one pass or
// in two, the server's end goes on to the client after its byte, and the
// client's bytes are still received, counted and forwarded.
TEST_F(Relay, ServerClosingPassesTheEndOnAndStillServesTheClient)
{
    int client, server;
    relay_up(&client, &server);
    ASSERT_EQ(send(server, "S", 1, 0), 1);
    ASSERT_EQ(send(client, "CCCC", 4, 0), 4);
    close_owned(server);

    EXPECT_TRUE(pump_until([] { return text_of(g_tbx_rem_stats) == "4"; }, deadlineMs))
        << "the client's bytes of the last pass were not served";
    EXPECT_EQ(text_of(g_tbx_loc_stats), "1");
    EXPECT_TRUE(peer_closed(client, deadlineMs));
    char buf[8];
    EXPECT_EQ(recv(client, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(buf[0], 'S');
    EXPECT_EQ(recv(client, buf, sizeof(buf), 0), 0) << "the client reads the server's end";
    EXPECT_FALSE(start_sensitive()) << "the client's direction is still open";

    close_owned(client);
    ASSERT_TRUE(wait_end());
    expect_end_with({waiting, client_connected, connected, closed});
}

// One end of a relayed connection, played by a thread of the test from a
// script. Every wait is bounded (the socket's time-outs, the baton's), so a
// relay that loses an end fails the case instead of hanging it.
struct Peer {
    const char *name;
    // Also read by the test's thread, to cut the connection of a peer that
    // overran its time.
    std::atomic<int> fd;
    std::vector<std::string> faults;

    void fault(const std::string &what) { faults.push_back(std::string(name) + ": " + what); }

    void bound_waits()
    {
        timeval bound = {deadlineMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    }
    void send_bytes(const std::vector<char> &data)
    {
        if (!send_all(fd, data.data(), data.size()))
            fault("sending " + std::to_string(data.size()) + " bytes: " + strerror(errno));
    }
    // Reads exactly these bytes, compared by length and hash.
    void expect_bytes(const std::vector<char> &data)
    {
        std::vector<char> got(data.size());
        size_t n = 0;
        while (n < got.size()) {
            ssize_t r = recv(fd, got.data() + n, got.size() - n, 0);
            if (r <= 0)
                break;
            n += (size_t)r;
        }
        got.resize(n);
        std::hash<std::string_view> hash;
        if (n != data.size() || hash({got.data(), n}) != hash({data.data(), data.size()}))
            fault("received " + std::to_string(n) + " bytes, not the " + std::to_string(data.size())
                  + " sent" + (n == data.size() ? " (they differ)" : ""));
    }
    void expect_end()
    {
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r != 0)
            fault(r > 0 ? "more bytes where the end should be"
                        : std::string("no end: ") + strerror(errno));
    }
    // The relay has ended this connection: the end, or a reset, comes
    // without this side doing anything more.
    void expect_gone()
    {
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            fault(r > 0 ? "bytes after the other side's reset" : "the connection stayed open");
    }
    void end() { shutdown(fd, SHUT_WR); }
    void reset()
    {
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
        fd = -1;
    }
    void hang_up()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // The relay's socket to this peer is gone from the kernel's table, that
    // is, the relay has taken this peer's reset.
    void wait_until_relay_saw_reset(int peer_port, int relay_port)
    {
        for (int i = 0; i < deadlineMs / 5 && connection_listed(relay_port, peer_port); i++)
            usleep(5000);
        if (connection_listed(relay_port, peer_port))
            fault("the relay's socket never took the reset");
    }
};

// Hands a step from one peer's thread to the other's.
struct Baton {
    std::atomic<int> stage{0};
    void pass(int n) { stage = n; }
    bool wait(int n)
    {
        for (int i = 0; i < deadlineMs / 5 && stage < n; i++)
            usleep(5000);
        return stage >= n;
    }
};

// Bytes from the side that ends first, then a few MiB from the other side
// after that end; sizes not a multiple of the relay's receive size.
const std::vector<char> &before_end()
{
    static const std::vector<char> bytes = random_bytes(100000 + 3, 21);
    return bytes;
}
const std::vector<char> &after_end()
{
    static const std::vector<char> bytes = random_bytes(3 * 1024 * 1024 + 777, 22);
    return bytes;
}
const std::vector<char> &last_word()
{
    static const std::vector<char> bytes = random_bytes(1000, 23);
    return bytes;
}

struct Ports {
    int client, server;                        // the peers' own ports
    int relay_client_side, relay_server_side;  // the relay's ports facing each
};

using Script = void (*)(Peer &self, Baton &baton, const Ports &ports);

struct HalfCloseCase {
    const char *name;
    Script client, server;
    size_t from_server, from_client;  // what each counter must end at
};

void PrintTo(const HalfCloseCase &c, std::ostream *os)
{
    *os << c.name;
}

// Requests sent, then the end; the answer comes after it.
void ends_then_reads(Peer &self, Baton &, const Ports &)
{
    self.send_bytes(before_end());
    self.end();
    self.expect_bytes(after_end());
    self.expect_end();
}
void reads_end_then_answers(Peer &self, Baton &, const Ports &)
{
    self.expect_bytes(before_end());
    self.expect_end();
    self.send_bytes(after_end());
    self.end();
}
// Both send and end at the same time, each reading the other meanwhile.
void sends_and_ends_while_reading(Peer &self, Baton &, const Ports &)
{
    std::thread sending([&] {
        self.send_bytes(after_end());
        self.end();
    });
    self.expect_bytes(after_end());
    self.expect_end();
    sending.join();
}
void ends_then_reads_until_gone(Peer &self, Baton &baton, const Ports &)
{
    self.send_bytes(before_end());
    self.end();
    self.expect_bytes(after_end());
    baton.pass(1);
    self.expect_gone();
}
void answers_end_then_resets(Peer &self, Baton &baton, const Ports &)
{
    self.expect_bytes(before_end());
    self.expect_end();
    self.send_bytes(after_end());
    if (!baton.wait(1))
        self.fault("the answer never arrived");
    self.reset();
}
void ends_then_resets(Peer &self, Baton &baton, const Ports &)
{
    self.send_bytes(before_end());
    self.end();
    baton.wait(1);
    self.reset();
    baton.pass(2);
}
// Once the relay has taken the other side's reset, a last word through it
// meets that reset: the relay ends.
void reads_end_then_speaks_into_reset(Peer &self, Baton &baton, int other_port, int relay_port)
{
    self.expect_bytes(before_end());
    self.expect_end();
    baton.pass(1);
    if (!baton.wait(2))
        self.fault("the other side never reset");
    self.wait_until_relay_saw_reset(other_port, relay_port);
    self.send_bytes(last_word());
    self.expect_gone();
}
void server_speaks_into_reset(Peer &self, Baton &baton, const Ports &ports)
{
    reads_end_then_speaks_into_reset(self, baton, ports.client, ports.relay_client_side);
}
void client_speaks_into_reset(Peer &self, Baton &baton, const Ports &ports)
{
    reads_end_then_speaks_into_reset(self, baton, ports.server, ports.relay_server_side);
}

const size_t before_n = before_end().size(), after_n = after_end().size(),
             last_n = last_word().size();

// clang-format off
const HalfCloseCase half_close_cases[] = {
    {"ClientEndsFirst", ends_then_reads, reads_end_then_answers, after_n, before_n},
    {"ServerEndsFirst", reads_end_then_answers, ends_then_reads, before_n, after_n},
    {"BothEndAtOnce", sends_and_ends_while_reading, sends_and_ends_while_reading, after_n, after_n},
    {"ClientEndsThenServerResets", ends_then_reads_until_gone, answers_end_then_resets, after_n, before_n},
    {"ServerEndsThenClientResets", answers_end_then_resets, ends_then_reads_until_gone, before_n, after_n},
    {"ClientEndsThenResetsItself", ends_then_resets, server_speaks_into_reset, last_n, before_n},
    {"ServerEndsThenResetsItself", client_speaks_into_reset, ends_then_resets, before_n, last_n},
};
// clang-format on

class HalfClose : public Relay, public ::testing::WithParamInterface<HalfCloseCase> {};

// The end of one side's stream goes on to the other side, which may still
// send: everything it sends arrives, and the relay ends with the second end,
// or at once when a side resets. Counters count every byte of their
// direction, before and after the end.
TEST_P(HalfClose, NothingIsLostAfterAnEnd)
{
    const HalfCloseCase &c = GetParam();
    int client_fd, server_fd;
    relay_up(&client_fd, &server_fd);
    // The peers close their own ends.
    disown(client_fd);
    disown(server_fd);
    Peer client{"client", client_fd, {}}, server{"server", server_fd, {}};
    client.bound_waits();
    server.bound_waits();
    Ports ports = {local_port_of(client_fd), local_port_of(server_fd), 0, 0};
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    getpeername(server_fd, (sockaddr *)&peer, &len);
    ports.relay_server_side = ntohs(peer.sin_port);
    ports.relay_client_side = local_port;

    Baton baton;
    std::atomic<int> done{0};
    std::thread client_thread([&] {
        c.client(client, baton, ports);
        done++;
    });
    std::thread server_thread([&] {
        c.server(server, baton, ports);
        done++;
    });
    bool finished = pump_until([&] { return done == 2; }, 90000, "the peers to finish");
    if (!finished) {
        for (Peer *p : {&client, &server})
            if (p->fd >= 0)
                shutdown(p->fd, SHUT_RDWR);
    }
    client_thread.join();
    server_thread.join();
    for (Peer *p : {&client, &server})
        for (const std::string &f : p->faults)
            ADD_FAILURE() << f;
    bool ended = finished && wait_end();
    if (ended)
        expect_end_with({waiting, client_connected, connected, closed});
    client.hang_up();
    server.hang_up();
    ASSERT_TRUE(finished) << "the peers did not finish";
    ASSERT_TRUE(ended);
    EXPECT_EQ(g_loc_io_count.load(), (int)c.from_server) << "bytes received from the server";
    EXPECT_EQ(g_rem_io_count.load(), (int)c.from_client) << "bytes received from the client";
    EXPECT_EQ(text_of(g_tbx_loc_stats), std::to_string(c.from_server));
    EXPECT_EQ(text_of(g_tbx_rem_stats), std::to_string(c.from_client));
}

INSTANTIATE_TEST_SUITE_P(Cases, HalfClose, ::testing::ValuesIn(half_close_cases),
                         [](const ::testing::TestParamInfo<HalfCloseCase> &paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Both sides end at once, the server after a byte: in one pass or in two,
// the relay reads both ends, passes each on and ends.
TEST_F(Relay, BothSidesEndingAtOnceEndTheRelay)
{
    int client, server;
    relay_up(&client, &server);
    ASSERT_EQ(send(server, "S", 1, 0), 1);
    shutdown(client, SHUT_WR);
    shutdown(server, SHUT_WR);

    ASSERT_TRUE(wait_end());
    expect_end_with({waiting, client_connected, connected, closed});
    EXPECT_EQ(text_of(g_tbx_loc_stats), "1");
    EXPECT_EQ(g_rem_io_count.load(), 0);
    char buf[4];
    EXPECT_EQ(recv(client, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(recv(client, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(recv(server, buf, sizeof(buf), 0), 0);
}

// Port texts as a user may type them. `port` is the one the test has in
// mind: the invalid texts built from it are those that a reading by atoi,
// cut to 16 bits, would turn into it (digits followed by letters, numbers
// wrapping round to it).
// The window itself refuses an empty entry; the socket helpers' table covers
// the empty text.
struct PortTextCase {
    const char *name;
    std::string (*text)(int port);
    bool valid;
};

void PrintTo(const PortTextCase &c, std::ostream *os)
{
    *os << c.name;
}

// clang-format off
const PortTextCase port_text_cases[] = {
    {"Plain",              [](int p) { return std::to_string(p); }, true},
    {"BlankBefore",        [](int p) { return " " + std::to_string(p); }, true},
    {"TabAfter",           [](int p) { return std::to_string(p) + "\t"; }, true},
    {"BlanksAround",       [](int p) { return "\t  " + std::to_string(p) + " \r\n"; }, true},
    {"LeadingZero",        [](int p) { return "0" + std::to_string(p); }, true},
    {"Letters",            [](int) { return std::string("http"); }, false},
    {"BlanksOnly",         [](int) { return std::string("   "); }, false},
    {"Zero",               [](int) { return std::string("0"); }, false},
    {"Above65535",         [](int) { return std::string("65536"); }, false},
    {"Seventy000",         [](int) { return std::string("70000"); }, false},
    {"MinusOne",           [](int) { return std::string("-1"); }, false},
    {"DigitsThenLetters",  [](int p) { return std::to_string(p) + "abc"; }, false},
    {"WrapsRoundToPort",   [](int p) { return std::to_string(p + 65536); }, false},
    {"NegativeWrapsRound", [](int p) { return "-" + std::to_string(65536 - p); }, false},
    {"PlusSign",           [](int p) { return "+" + std::to_string(p); }, false},
    {"TwoNumbers",         [](int p) { return std::to_string(p) + " " + std::to_string(p); }, false},
};
// clang-format on

class PortTexts : public Relay, public ::testing::WithParamInterface<PortTextCase> {};

// An invalid local port is a failed bind: the "Bind error" dialog while the
// unbound socket is held, then Start again; nothing listens at any moment,
// neither on the port the text was about nor anywhere else.
TEST_P(PortTexts, LocalPort)
{
    const PortTextCase &c = GetParam();
    const std::set<int> listening_before = listening_ports();
    int refusing_port = 0;
    ASSERT_GE(own(refusing_socket(&refusing_port)), 0);
    const int sockets_before = open_socket_count();
    set_entries(c.text(local_port), "127.0.0.1", std::to_string(refusing_port));
    press(g_btn_start);
    if (c.valid) {
        ASSERT_TRUE(wait_status(waiting, deadlineMs));
        EXPECT_EQ(listening_ports().count(local_port), 1u) << "listens on the port typed";
        int client = connect_client();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(wait_end());
        expect_end_with({waiting, client_connected, no_server});
        EXPECT_TRUE(harness.dialogs.empty());
        return;
    }
    ASSERT_TRUE(waited_for("the relay's dialog, answered, and Start sensitive again",
                           [] { return !harness.dialogs.empty() && start_sensitive(); }));
    ASSERT_EQ(harness.dialogs.size(), 1u);
    EXPECT_EQ(harness.dialogs[0].title, "Bind error");
    EXPECT_EQ(harness.dialogs[0].text, "\nUnable to bind socket, cannot continue");
    EXPECT_EQ(harness.dialogs[0].listening, listening_before) << "something listened";
    EXPECT_EQ(harness.dialogs[0].sockets_open, sockets_before + 1)
        << "the unbound socket is held while the dialog is up";
    EXPECT_FALSE(harness.dialogs[0].start_sensitive);
    ASSERT_TRUE(harness.enabled.taken);
    EXPECT_EQ(harness.enabled.sockets_open, sockets_before) << "closed before Start";
    EXPECT_TRUE(harness.statuses.empty()) << "no waiting text";
    EXPECT_EQ(listening_ports(), listening_before);
    EXPECT_EQ(connect_loopback(local_port), -1);
}

// An invalid remote port is a connection that never stands: "Could not
// connect to server" at once, the client's connection closed, and the
// remote end the text was about sees nothing.
TEST_P(PortTexts, RemotePort)
{
    const PortTextCase &c = GetParam();
    open_server();
    start("127.0.0.1", c.text(server_port));
    int client = connect_client();
    ASSERT_GE(client, 0);
    if (c.valid) {
        int server = accept_server();
        ASSERT_GE(server, 0) << "the remote end typed saw no connection";
        ASSERT_TRUE(wait_status(connected, deadlineMs));
        pass_bytes(client, server, 5000);
        pass_bytes(server, client, 7000);
        close_owned(client);
        close_owned(server);
        ASSERT_TRUE(wait_end());
        expect_end_with({waiting, client_connected, connected, closed});
        return;
    }
    auto since = Clock::now();
    ASSERT_TRUE(wait_end());
    EXPECT_LT(ms_since(since), connect_tries_ms / 2) << "no connection is waited for";
    expect_end_with({waiting, client_connected, no_server});
    EXPECT_TRUE(harness.dialogs.empty());
    EXPECT_TRUE(peer_closed(client, deadlineMs)) << "the client's connection is closed";
    pollfd p = {server_listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "a connection reached the remote end";
}

INSTANTIATE_TEST_SUITE_P(Texts, PortTexts, ::testing::ValuesIn(port_text_cases),
                         [](const ::testing::TestParamInfo<PortTextCase> &paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(Relay, ClearDuringRelayCountsAgainFromZero)
{
    int client, server;
    relay_up(&client, &server);
    pass_bytes(server, client, 1000);
    pass_bytes(client, server, 500);
    ASSERT_TRUE(wait_counts("1000", "500"));

    press(button_labelled("Clear receive stats"));
    EXPECT_EQ(text_of(g_tbx_loc_stats), "0");
    EXPECT_EQ(text_of(g_tbx_rem_stats), "0");

    pass_bytes(server, client, 300);
    pass_bytes(client, server, 200);
    EXPECT_TRUE(wait_counts("300", "200"));
    EXPECT_FALSE(start_sensitive());
}

// The relay thread needs nothing of the main loop to carry bytes: a window
// that is busy for a while does not hold the relay up, and what it counted
// meanwhile is shown once the loop turns again.
TEST_F(Relay, CarriesBytesWhileTheMainLoopIsBusy)
{
    int client, server;
    relay_up(&client, &server);
    const size_t n = 1 << 20;  // many chunks each way
    EXPECT_TRUE(pass_bytes_while_loop_is_busy(server, client, n));
    EXPECT_TRUE(pass_bytes_while_loop_is_busy(client, server, n));
    EXPECT_TRUE(wait_counts(std::to_string(n), std::to_string(n)));
}

// A count the relay thread set while the loop was busy, and that had not
// reached the window yet, must not come after Clear's zeros: the relay may
// stay quiet from then on, and the window would show a count it no longer has.
TEST_F(Relay, ClearWinsOverCountsNotShownYet)
{
    int client, server;
    relay_up(&client, &server);
    ASSERT_TRUE(pass_bytes_while_loop_is_busy(server, client, 1000));
    ASSERT_TRUE(pass_bytes_while_loop_is_busy(client, server, 500));
    press(button_labelled("Clear receive stats"));
    EXPECT_EQ(text_of(g_tbx_loc_stats), "0");
    EXPECT_EQ(text_of(g_tbx_rem_stats), "0");
    pump_for(300);
    EXPECT_EQ(text_of(g_tbx_loc_stats), "0");
    EXPECT_EQ(text_of(g_tbx_rem_stats), "0");
    EXPECT_EQ(g_loc_io_count.load(), 0);

    pass_bytes(server, client, 300);
    EXPECT_TRUE(wait_counts("300", "0"));
}

// A Clear that comes between the relay thread's addition to a counter and
// its hand-over of the new total to the main loop, forced: a thread of the
// test plays the relay thread, making each step on its own while the test
// thread, as the main thread, presses Clear in between. Whatever the order,
// the window shows exactly the bytes counted since the Clear.
struct ClearOrderCase {
    const char *name;
    bool added_before_clear, handed_over_before_clear;
    const char *shown_after_clear;
};

void PrintTo(const ClearOrderCase &c, std::ostream *os)
{
    *os << c.name;
}

// The counters' hand-over to the main loop, its steps made one by one: a
// thread of the test plays the relay thread, the test thread the main one.
class HandOver : public Relay {
protected:
    static void hand_over(void (*show)(int, int), int total)
    {
        as_relay_thread([=] { show(1, total); });
    }
    // Every hand-over made before this one has been taken by the main loop
    // once the remote counter shows this new total.
    bool main_loop_has_taken_the_hand_overs()
    {
        const int total = counter_add(&g_rem_io_count, 1);
        hand_over(show_rem_port_stats, total);
        return pump_until([&] { return text_of(g_tbx_rem_stats) == std::to_string(total); });
    }
};

// A count handed over while the main loop is showing the last one, after
// it has read the counts: the turn had cleared its pending flag first, so
// the new count asks for a turn of its own and is shown. The entry's
// "changed" signal, which the main loop emits as it shows a count, is where
// the test's relay thread hands the next one over.
TEST_F(HandOver, CountHandedOverWhileTheLoopShowsOneIsShownToo)
{
    static bool handed_over_during_the_turn;
    handed_over_during_the_turn = false;
    auto during_the_turn = +[](GtkEditable *, gpointer) {
        if (handed_over_during_the_turn)
            return;
        handed_over_during_the_turn = true;
        hand_over(show_loc_port_stats, counter_add(&g_loc_io_count, 1));
    };
    gulong handler = g_signal_connect(G_OBJECT(g_tbx_loc_stats), "changed",
                                      G_CALLBACK(during_the_turn), nullptr);
    hand_over(show_loc_port_stats, counter_add(&g_loc_io_count, 1000));
    EXPECT_TRUE(waited_for("the count handed over during the turn that showed 1000",
                           [] { return text_of(g_tbx_loc_stats) == "1001"; }))
        << "the window shows " << text_of(g_tbx_loc_stats);
    EXPECT_TRUE(handed_over_during_the_turn);
    g_signal_handler_disconnect(G_OBJECT(g_tbx_loc_stats), handler);
}

class ClearOrder : public HandOver, public ::testing::WithParamInterface<ClearOrderCase> {};

TEST_P(ClearOrder, WindowShowsOnlyCountsSinceTheClear)
{
    const ClearOrderCase &c = GetParam();
    hand_over(show_loc_port_stats, counter_add(&g_loc_io_count, 5000));
    ASSERT_TRUE(pump_until([] { return text_of(g_tbx_loc_stats) == "5000"; }));

    int total = 0;
    if (c.added_before_clear)
        total = counter_add(&g_loc_io_count, 1000);
    if (c.added_before_clear && c.handed_over_before_clear)
        hand_over(show_loc_port_stats, total);
    press(button_labelled("Clear receive stats"));
    ASSERT_EQ(text_of(g_tbx_loc_stats), "0");
    if (!c.added_before_clear)
        total = counter_add(&g_loc_io_count, 1000);
    if (!c.handed_over_before_clear)
        hand_over(show_loc_port_stats, total);
    ASSERT_TRUE(main_loop_has_taken_the_hand_overs());
    EXPECT_EQ(text_of(g_tbx_loc_stats), c.shown_after_clear);
    EXPECT_EQ(std::to_string(g_loc_io_count.load()), c.shown_after_clear);

    hand_over(show_loc_port_stats, counter_add(&g_loc_io_count, 300));
    const std::string next = std::to_string(std::stoi(c.shown_after_clear) + 300);
    EXPECT_TRUE(pump_until([&] { return text_of(g_tbx_loc_stats) == next; }))
        << "counting goes on from the Clear: " << next << ", not " << text_of(g_tbx_loc_stats);
}

// clang-format off
const ClearOrderCase clear_order_cases[] = {
    {"AddedAndHandedOverBefore", true, true, "0"},
    {"AddedBeforeHandedOverAfter", true, false, "0"},
    {"AddedAndHandedOverAfter", false, false, "1000"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, ClearOrder, ::testing::ValuesIn(clear_order_cases),
                         [](const ::testing::TestParamInfo<ClearOrderCase> &paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(Relay, ClearBeforeAnyRelayShowsZeros)
{
    ASSERT_EQ(text_of(g_tbx_loc_stats), "");
    press(button_labelled("Clear receive stats"));
    EXPECT_EQ(text_of(g_tbx_loc_stats), "0");
    EXPECT_EQ(text_of(g_tbx_rem_stats), "0");
}

TEST_F(Relay, CounterStopsAtTheLimit)
{
    int client, server;
    relay_up(&client, &server);
    g_loc_io_count = INT_MAX - 10;
    pass_bytes(server, client, 100);
    EXPECT_TRUE(wait_counts("2147483647", ""));
    EXPECT_EQ(g_loc_io_count.load(), INT_MAX);
    pass_bytes(server, client, 100);
    pass_bytes(client, server, 7);
    EXPECT_TRUE(wait_counts("2147483647", "7"));
}

// Twice in a row: each relay's dialog holds its thread, the second as the
// first.
TEST_F(Relay, BindErrorHoldsTheSocketWhileTheDialogIsUp)
{
    int taken = own(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any;
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(taken, (sockaddr *)&any, sizeof(any)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const int sockets_before = open_socket_count();

    for (int relay = 1; relay <= 2; relay++) {
        SCOPED_TRACE("relay " + std::to_string(relay));
        harness.reset();
        set_entries(std::to_string(local_port_of(taken)), "127.0.0.1", "1");
        press(g_btn_start);
        ASSERT_TRUE(waited_for("the relay's dialog, answered, and Start sensitive again",
                               [] { return !harness.dialogs.empty() && start_sensitive(); }));
        ASSERT_EQ(harness.dialogs.size(), 1u);
        EXPECT_EQ(harness.dialogs[0].title, "Bind error");
        EXPECT_EQ(harness.dialogs[0].text, "\nUnable to bind socket, cannot continue");
        EXPECT_EQ(harness.dialogs[0].sockets_open, sockets_before + 1)
            << "listening socket open during the dialog";
        EXPECT_FALSE(harness.dialogs[0].start_sensitive);
        ASSERT_TRUE(harness.enabled.taken);
        EXPECT_EQ(harness.enabled.sockets_open, sockets_before) << "closed before Start";
        EXPECT_TRUE(harness.statuses.empty());
    }
}

TEST_F(Relay, RemoteThatNeverAnswersGivesUpAfterTheWait)
{
    UnansweringListener silent;
    ASSERT_TRUE(silent.open());
    start("127.0.0.1", std::to_string(silent.port));
    int client = connect_client();
    ASSERT_TRUE(wait_status(client_connected, deadlineMs));
    auto since = Clock::now();
    ASSERT_TRUE(wait_end());
    long waited = ms_since(since);
    EXPECT_GE(waited, 9500) << "100 tries of 100 ms";
    expect_end_with({waiting, client_connected, no_server});
    EXPECT_TRUE(peer_closed(client, deadlineMs));
}

TEST_F(Relay, RefusedConnectionEndsAtOnce)
{
    int refusing_port = 0;
    ASSERT_GE(own(refusing_socket(&refusing_port)), 0);
    start("127.0.0.1", std::to_string(refusing_port));
    int client = connect_client();
    ASSERT_TRUE(wait_status(client_connected, deadlineMs));
    auto since = Clock::now();
    ASSERT_TRUE(wait_end());
    EXPECT_LT(ms_since(since), connect_tries_ms / 2) << "a refusal must not wait out the tries";
    expect_end_with({waiting, client_connected, no_server});
    EXPECT_TRUE(peer_closed(client, deadlineMs));
}

// Run in a network namespace that holds only loopback, so that the failing
// look-up cannot send a query anywhere: the test starts itself again there.
TEST_F(Relay, UnresolvableHostName)
{
    const char *name = "no-such-host.invalid";
    if (getenv("TOVREL_IN_LOOPBACK_NETNS")) {
        ASSERT_EQ(tcp_host_address(name), INADDR_NONE);
        start(name, "80");
        int client = connect_client();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(wait_end());
        expect_end_with({waiting, client_connected, no_server});
        EXPECT_TRUE(peer_closed(client, deadlineMs));
        return;
    }
    if (system("unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP()
            << "unshare --net is not permitted here, and a look-up outside a private network "
               "namespace could leave the machine";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string command =
        std::string(
            "unshare --net /bin/sh -c 'ip link set lo up && TOVREL_IN_LOOPBACK_NETNS=1 exec \"$0\" "
            "--gtest_filter=Relay.UnresolvableHostName' '")
        + self + "' 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), child)) > 0)
        output.append(buf, got);
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Descriptor limit lowered so that the relay's own socket calls fail.
class DescriptorLimit : public Relay {
protected:
    rlimit saved;
    void SetUp() override
    {
        Relay::SetUp();
        getrlimit(RLIMIT_NOFILE, &saved);
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_NOFILE, &saved);
        Relay::TearDown();
    }
    static int lowest_free_fd()
    {
        int fd = dup(0);
        close(fd);
        return fd;
    }
    void limit_to(int count)
    {
        rlimit lowered = saved;
        lowered.rlim_cur = (rlim_t)count;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
};

TEST_F(DescriptorLimit, NoListeningSocket)
{
    set_entries(std::to_string(local_port), "127.0.0.1", "1");
    limit_to(lowest_free_fd());
    press(g_btn_start);
    bool ended = (bool)waited_for("the relay's dialog, answered, and Start sensitive again",
                                  [] { return !harness.dialogs.empty() && start_sensitive(); });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(ended);
    EXPECT_EQ(harness.dialogs[0].title, "Creating socket");
    EXPECT_EQ(harness.dialogs[0].text, "\nOperation failed. System out of resources");
    EXPECT_FALSE(harness.dialogs[0].start_sensitive);
    EXPECT_TRUE(harness.statuses.empty());
}

// Linux asks for the new descriptor before it looks for a client, so accept
// fails at once, client or not: the relay is out of resources and says so
// as when it cannot make a socket, holding the listening socket while the
// dialog is up.
TEST_F(DescriptorLimit, AcceptOutOfDescriptorsShowsTheDialog)
{
    set_entries(std::to_string(local_port), "127.0.0.1", "1");
    limit_to(lowest_free_fd() + 1);  // room for the listening socket only
    press(g_btn_start);
    // The relay thread waits for the dialog's answer, which comes only from
    // the main loop: while the test looks, nothing moves.
    bool shown = pump_until([] { return !harness.dialogs.empty(); }, deadlineMs,
                            "the dialog of a relay out of descriptors");
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(shown) << "no dialog while accept fails for want of a descriptor";
    EXPECT_EQ(listening_ports().count(local_port), 1u) << "listening while the dialog is up";
    EXPECT_FALSE(start_sensitive());
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(harness.dialogs[0].title, "Creating socket");
    EXPECT_EQ(harness.dialogs[0].text, "\nOperation failed. System out of resources");
    EXPECT_EQ(harness.statuses, Statuses{waiting});
    EXPECT_EQ(harness.enabled.sockets_open, open_socket_count())
        << "listening socket closed before Start";
    EXPECT_EQ(connect_loopback(local_port), -1) << "the listening socket is closed";
}

// What each failure of accept makes of the wait for a client. The network
// errors of a client that went before it was taken are waited past; running
// out of resources is told in the dialog of a socket that cannot be made;
// anything else ends the wait with a status that does not claim one.
enum class AcceptOutcome { keeps_waiting, out_of_resources, ends };

struct AcceptErrorCase {
    const char *name;
    int error;
    AcceptOutcome outcome;
};

void PrintTo(const AcceptErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class AcceptErrors : public Relay, public ::testing::WithParamInterface<AcceptErrorCase> {};

TEST_P(AcceptErrors, OutcomeOfTheWait)
{
    const AcceptErrorCase &c = GetParam();
    open_server();
    const int times = c.outcome == AcceptOutcome::keeps_waiting ? 3 : 1;
    accept_fault.arm(c.error, times);
    start("127.0.0.1", std::to_string(server_port));
    ASSERT_TRUE(pump_until([] { return accept_fault.left == 0; }))
        << "the relay should try accept " << times << " times";

    if (c.outcome == AcceptOutcome::keeps_waiting) {
        EXPECT_FALSE(start_sensitive()) << "the relay gave up waiting";
        EXPECT_EQ(listening_ports().count(local_port), 1u);
        int client = connect_client();
        ASSERT_GE(client, 0);
        int server = accept_server();
        ASSERT_GE(server, 0) << "the client that came next was not relayed";
        ASSERT_TRUE(wait_status(connected, deadlineMs));
        pass_bytes(client, server, 1000);
        close_owned(client);
        close_owned(server);
        ASSERT_TRUE(wait_end());
        expect_end_with({waiting, client_connected, connected, closed});
        EXPECT_TRUE(harness.dialogs.empty());
        return;
    }
    ASSERT_TRUE(wait_end());
    if (c.outcome == AcceptOutcome::out_of_resources) {
        ASSERT_EQ(harness.dialogs.size(), 1u);
        EXPECT_EQ(harness.dialogs[0].title, "Creating socket");
        EXPECT_EQ(harness.dialogs[0].text, "\nOperation failed. System out of resources");
        EXPECT_EQ(harness.dialogs[0].listening.count(local_port), 1u)
            << "listening while the dialog is up";
        EXPECT_FALSE(harness.dialogs[0].start_sensitive);
        expect_end_with({waiting});
    } else {
        EXPECT_TRUE(harness.dialogs.empty());
        expect_end_with({waiting, closed});
    }
    EXPECT_EQ(connect_loopback(local_port), -1) << "the listening socket is closed";
}

// clang-format off
const AcceptErrorCase accept_error_cases[] = {
    {"ENETDOWN", ENETDOWN, AcceptOutcome::keeps_waiting},
    {"EPROTO", EPROTO, AcceptOutcome::keeps_waiting},
    {"ENOPROTOOPT", ENOPROTOOPT, AcceptOutcome::keeps_waiting},
    {"EHOSTDOWN", EHOSTDOWN, AcceptOutcome::keeps_waiting},
    {"ENONET", ENONET, AcceptOutcome::keeps_waiting},
    {"EHOSTUNREACH", EHOSTUNREACH, AcceptOutcome::keeps_waiting},
    {"EOPNOTSUPP", EOPNOTSUPP, AcceptOutcome::keeps_waiting},
    {"ENETUNREACH", ENETUNREACH, AcceptOutcome::keeps_waiting},
    {"ECONNABORTED", ECONNABORTED, AcceptOutcome::keeps_waiting},
    {"EMFILE", EMFILE, AcceptOutcome::out_of_resources},
    {"ENFILE", ENFILE, AcceptOutcome::out_of_resources},
    {"ENOBUFS", ENOBUFS, AcceptOutcome::out_of_resources},
    {"ENOMEM", ENOMEM, AcceptOutcome::out_of_resources},
    {"EPERM", EPERM, AcceptOutcome::ends},
    {"EINVAL", EINVAL, AcceptOutcome::ends},
    {"EBADF", EBADF, AcceptOutcome::ends},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Errors, AcceptErrors, ::testing::ValuesIn(accept_error_cases),
                         [](const ::testing::TestParamInfo<AcceptErrorCase> &paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace

int main(int argc, char **argv)
{
    return harness_main(argc, argv);
}
