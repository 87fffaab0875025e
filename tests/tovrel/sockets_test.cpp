#include "loopback.h"
#include "sockets.h"
#include "tovrel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
    // The cast cuts off the fraction, so 99.9 ms counts as 99; lower bounds checked against this
    // need some slack.
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
        .count();
}

// How often this thread has gone to sleep so far. A call that returns at once
// never sleeps, however long a loaded machine keeps it from running, so this
// tells "at once" from "waited" where a clock could not.
long sleeps()
{
    struct rusage usage;
    // RUSAGE_THREAD leaves out other threads, and ru_nvcsw counts voluntary switches, those where
    // the thread gave up the processor to wait. Being preempted is counted elsewhere.
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A connected pair on loopback: `near` is ours, `far` the accepted end.
struct Pair {
    int near = -1;
    int far = -1;
    // One thread can do both ends because the kernel completes the handshake from the listener's
    // backlog before accept is called. The accepted socket does not depend on the listener, which
    // can be closed at once.
    Pair()
    {
        int port = 0;
        int listener = loopback_listener(&port);
        near = connect_loopback(port);
        far = accept(listener, NULL, NULL);
        close(listener);
    }
    // A test that closes an end itself must set it to -1. Otherwise its number would be closed a
    // second time here, and might by then belong to another descriptor.
    ~Pair()
    {
        if (near >= 0)
            close(near);
        if (far >= 0)
            close(far);
    }
};

class NoSocket : public ::testing::TestWithParam<int> {};

TEST_P(NoSocket, IsLeftAloneByCloseSelectAndCanSend)
{
    const int none = GetParam();
    // Without an open descriptor 0 to begin with, the check after tcp_close would prove nothing.
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    tcp_close(none);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 must not be closed";

    Pair pair;
    ASSERT_EQ(send(pair.far, "x", 1, 0), 1);
    ASSERT_TRUE(wait_writable(pair.near, 100));
    // The result is a bit set by argument position: 1 for the first socket, 2 for the second. The
    // same readable socket therefore gives 2 here and 1 in the next line.
    EXPECT_EQ(tcp_select(none, pair.near), 2);
    EXPECT_EQ(tcp_select(pair.near, none), 1);
    EXPECT_EQ(tcp_select(none, none), 0);

    long before = sleeps();
    // The time-out is long so that a wait would surely put the thread to sleep and raise the
    // count. The result is stored first, to keep the test framework's own work out of the measured
    // stretch.
    int can_send = tcp_can_send(none, 1000);
    EXPECT_EQ(sleeps(), before) << "must not wait for a non-socket";
    EXPECT_EQ(can_send, 0);
}

std::string signed_name(long long v)
{
    // Test names may not hold a minus sign, so -1 becomes "minus1". The parameter is long long
    // because negating INT_MIN would overflow an int.
    return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, NoSocket, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<int> &paramInfo) {
                             return signed_name(paramInfo.param);
                         });

TEST(TcpSelect, NothingPendingReturnsZeroAtOnce)
{
    Pair pair;
    long before = sleeps();
    int ready = tcp_select(pair.near, pair.far);
    EXPECT_EQ(sleeps(), before) << "waited for the sockets";
    EXPECT_EQ(ready, 0);
}

TEST(TcpSelect, ReportsEachReadableSideAndPeerClosing)
{
    Pair a, b;
    ASSERT_EQ(send(a.far, "x", 1, 0), 1);
    pollfd p = {a.near, POLLIN, 0};
    // Waits until the byte has arrived, because tcp_select looks just once.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // Only a has data, so swapping the arguments moves the answer from bit 1 to bit 2.
    EXPECT_EQ(tcp_select(a.near, b.near), 1);
    EXPECT_EQ(tcp_select(b.near, a.near), 2);

    close(b.far);
    b.far = -1;
    ASSERT_TRUE(peer_closed(b.near, 1000));
    // Both bits are set: 1 for the unread byte in a, 2 for the end of stream in b. The receive
    // below then gives 0, which tells the end from data.
    EXPECT_EQ(tcp_select(a.near, b.near), 3) << "a closed peer counts as readable";
    char c;
    EXPECT_EQ(tcp_recv(b.near, &c, 1, 0), 0);
}

TEST(TcpCanSend, WritableSocketGivesOneFullOneTimesOut)
{
    Pair pair;
    EXPECT_EQ(tcp_can_send(pair.near, 100), 1);

    // Fill the send buffer (the peer never reads) until a send would block.
    tcp_set_non_blocking(pair.near);
    static char chunk[65536];
    // A partial send is still positive and keeps the loop going; it stops when nothing more fits.
    // The next check makes sure that the stop came from a full buffer and not from a broken
    // connection.
    while (tcp_send(pair.near, chunk, sizeof(chunk), 0) > 0) {
    }
    ASSERT_EQ(tcp_last_error_would_block(), 1);
    auto start = Clock::now();
    EXPECT_EQ(tcp_can_send(pair.near, 100), 0);
    // 90 instead of 100 leaves room for timer rounding and for the fraction elapsed_ms cuts off.
    EXPECT_GE(elapsed_ms(start), 90) << "a full buffer waits for the whole time-out";
}

TEST(TcpSocketOk, RefusedConnectionGivesZeroThenOne)
{
    int fd = tcp_socket();
    ASSERT_GT(fd, 0);
    tcp_set_non_blocking(fd);
    std::string port = std::to_string(free_port());
    int result = tcp_connect(fd, "127.0.0.1", port.c_str());
    // A non-blocking connect may still be under way when it returns; the socket turns writable
    // once the refusal has arrived.
    if (result == -1 && tcp_last_error_would_block()) {
        ASSERT_TRUE(wait_writable(fd, 1000));
    }
    // The order of these checks matters: the first call takes the pending error away, so the
    // second finds none, and tcp_can_send below is asked about a socket without a pending error.
    EXPECT_EQ(tcp_socket_ok(fd), 0) << "the refusal is pending";
    EXPECT_EQ(tcp_socket_ok(fd), 1) << "reading it cleared it";
    EXPECT_EQ(tcp_has_peer(fd), 0);
    EXPECT_EQ(tcp_can_send(fd, 100), 1) << "a dead socket polls writable once its error is read";
    tcp_close(fd);
}

TEST(TcpLastErrorWouldBlock, StartedConnectThenRefusal)
{
    UnansweringListener silent;
    ASSERT_TRUE(silent.open());
    int fd = tcp_socket();
    tcp_set_non_blocking(fd);
    std::string port = std::to_string(silent.port);
    EXPECT_EQ(tcp_connect(fd, "127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    EXPECT_EQ(tcp_last_error_would_block(), 1);
    EXPECT_EQ(tcp_can_send(fd, 100), 0) << "nobody answers";
    tcp_close(fd);

    // This socket stays blocking, so connect waits for the refusal and reports it directly in
    // errno, where the non-blocking one above reported a connect in progress.
    fd = tcp_socket();
    port = std::to_string(free_port());
    EXPECT_EQ(tcp_connect(fd, "127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tcp_last_error_would_block(), 0);
    tcp_close(fd);
}

TEST(TcpAccept, NonBlockingListenerThenBlockingClient)
{
    int fd = tcp_socket_create();
    tcp_set_non_blocking(fd);
    ASSERT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    std::string port = std::to_string(free_port());
    ASSERT_EQ(tcp_bind(fd, port.c_str()), 0);
    ASSERT_EQ(tcp_listen(fd), 0);
    // No client has connected yet, so a blocking listener would hang here.
    EXPECT_EQ(tcp_accept(fd), -1);
    EXPECT_EQ(tcp_last_error_would_block(), 1);

    int client = connect_loopback(local_port_of(fd));
    ASSERT_GE(client, 0);
    int accepted = tcp_accept(fd);
    ASSERT_GT(accepted, 0);
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener.
    EXPECT_EQ(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0) << "the client socket stays blocking";
    close(client);
    tcp_close(accepted);
    tcp_close(fd);
}

struct PortCase {
    const char *text;
    int port;  // 0: names no port
};

// The test framework finds this by argument type and uses it to show a failing case; PrintToString
// escapes control characters and bytes outside ASCII.
void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text));
}

// The index keeps names unique. The six blanks and the six bytes of the full-width "80" both turn
// into six underscores and would otherwise collide.
std::string port_case_name(const ::testing::TestParamInfo<PortCase> &paramInfo)
{
    std::string name = paramInfo.param.port ? "valid_" : "invalid_";
    // The cast is needed because bytes above 127 can be negative as plain char, which isalnum does
    // not accept.
    for (const char *c = paramInfo.param.text; *c; c++)
        name += isalnum((unsigned char)*c) ? std::string(1, *c) : "_";
    return name + "_" + std::to_string(paramInfo.index);
}

// clang-format off
const PortCase port_cases[] = {
    {"80", 80},              {"1", 1},                {"65535", 65535},
    {" 8080", 8080},         {"8080 ", 8080},         {"\t 443 \t", 443},
    {"\n22\r\n", 22},        {"\v\f7\v\f", 7},        {"0080", 80},
    {"0000000000000000000065535", 65535},
    {"", 0},                 {"   ", 0},              {" \t\n\v\f\r", 0},
    {"abc", 0},              {"http", 0},             {"0", 0},
    {"00", 0},               {"65536", 0},            {"70000", 0},
    {"99999999999999999999", 0},                      {"4294967376", 0},
    {"-1", 0},               {"-0", 0},               {"+22", 0},
    {"8080x", 0},            {"80 80", 0},            {"0x50", 0},
    {"80.0", 0},             {"1e3", 0},              {"80\xc2\xa0", 0},
    {"\xef\xbc\x98\xef\xbc\x90", 0},                  {"\xc2\xa0" "80", 0},
};
// clang-format on

class PortText : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortText, DigitsFromOneTo65535WithBlanksAround)
{
    // The table covers overflow as well as spelling: 4294967376 is 2^32 + 80 and would pass for
    // port 80 if cut to 32 bits, yet must give 0. Leading zeros do not mean octal, so "0080" is
    // 80.
    EXPECT_EQ(tcp_port_number(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Texts, PortText, ::testing::ValuesIn(port_cases), port_case_name);

// A text that names no port fails both calls before the system is asked:
// nothing is bound, nothing is connected, errno says why.
TEST(PortTexts, InvalidTextFailsBindAndConnectWithEinval)
{
    for (const PortCase &c : port_cases) {
        if (c.port)
            continue;
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        int fd = tcp_socket_create();
        // Cleared so that an EINVAL left from an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(tcp_bind(fd, c.text), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(local_port_of(fd), 0) << "the socket must stay unbound";
        tcp_close(fd);

        fd = tcp_socket();
        errno = 0;
        EXPECT_EQ(tcp_connect(fd, "127.0.0.1", c.text), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(tcp_has_peer(fd), 0);
        // Starting a connect would have given the socket a local port, so 0 shows that it never
        // got that far.
        EXPECT_EQ(local_port_of(fd), 0) << "no connection was started";
        tcp_close(fd);
    }
}

// Texts that a reading by atoi, cut to 16 bits, would turn into the port:
// digits followed by letters, and numbers that wrap round to it. Whatever
// listens there must see nothing.
TEST(TcpConnect, TextsThatAtoiReadsAsAPortConnectNowhere)
{
    int port = 0;
    int listener = loopback_listener(&port);
    ASSERT_GE(listener, 0);
    const std::string texts[] = {
        std::to_string(port) + "x",         std::to_string(port) + " 1",
        std::to_string(port + 65536),       "-" + std::to_string(65536 - port),
        " " + std::to_string(port) + ".5 ",
    };
    for (const std::string &text : texts) {
        int fd = tcp_socket();
        EXPECT_EQ(tcp_connect(fd, "127.0.0.1", text.c_str()), -1) << text;
        EXPECT_EQ(errno, EINVAL) << text;
        tcp_close(fd);
    }
    pollfd p = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection came in";

    int fd = tcp_socket();
    std::string blanks = "\t " + std::to_string(port) + " \n";
    EXPECT_EQ(tcp_connect(fd, "127.0.0.1", blanks.c_str()), 0) << "the same port with blanks";
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    tcp_close(fd);
    close(listener);
}

TEST(TcpBind, ValidTextsWithBlanksAndLeadingZeros)
{
    // Text put before and after the port number. With port 40000, the last form gives "00040000".
    const std::pair<const char *, const char *> forms[] = {
        {"", ""}, {" ", ""}, {"", "\t"}, {"\t ", " \r\n"}, {"000", ""}};
    for (const auto &form : forms) {
        int port = free_port();
        std::string text = form.first + std::to_string(port) + form.second;
        int fd = tcp_socket_create();
        EXPECT_EQ(tcp_bind(fd, text.c_str()), 0) << ::testing::PrintToString(text);
        EXPECT_EQ(local_port_of(fd), port) << ::testing::PrintToString(text);
        tcp_close(fd);
    }
}

TEST(TcpBind, GivenPortAndPortInUse)
{
    int fd = tcp_socket_create();
    std::string port = std::to_string(free_port());
    ASSERT_EQ(tcp_bind(fd, port.c_str()), 0);
    EXPECT_EQ(std::to_string(local_port_of(fd)), port);
    // Needed for the conflict below: with address reuse on both sockets, Linux lets them bind the
    // same port as long as neither is listening.
    ASSERT_EQ(tcp_listen(fd), 0);

    int second = tcp_socket_create();
    EXPECT_EQ(tcp_bind(second, port.c_str()), -1)
        << "address reuse does not share a listening port";
    EXPECT_EQ(errno, EADDRINUSE);
    tcp_close(second);
    tcp_close(fd);
}

struct HostCase {
    const char *text;
    const char *address;
};

void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class HostText : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostText, DottedOrFirstAddressOfName)
{
    EXPECT_EQ(tcp_host_address(GetParam().text), inet_addr(GetParam().address));
}

INSTANTIATE_TEST_SUITE_P(Texts, HostText,
                         ::testing::Values(HostCase{"127.0.0.1", "127.0.0.1"},
                                           HostCase{"10.1.2.3", "10.1.2.3"},
                                           HostCase{"localhost", "127.0.0.1"},
                                           HostCase{"255.255.255.255", "255.255.255.255"}),
                         [](const ::testing::TestParamInfo<HostCase> &paramInfo) {
                             std::string name = paramInfo.param.text;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

TEST(TcpConnect, ByDottedAddressAndByName)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
        int port = 0;
        int listener = loopback_listener(&port);
        int fd = tcp_socket();
        std::string port_text = std::to_string(port);
        // The socket is blocking, so 0 means the handshake is done, even though nobody calls
        // accept on the listener.
        EXPECT_EQ(tcp_connect(fd, host, port_text.c_str()), 0) << host;
        EXPECT_EQ(tcp_has_peer(fd), 1) << host;
        tcp_close(fd);
        close(listener);
    }
}

struct SendBufferCase {
    int current;
    int asked;  // 0: left alone
};

void PrintTo(const SendBufferCase &c, std::ostream *os)
{
    *os << c.current;
}

class SendBufferRule : public ::testing::TestWithParam<SendBufferCase> {};

TEST_P(SendBufferRule, BelowMinimumAsksForIt)
{
    // The boundary is exact: 32767 asks for 32768, while 32768 is already enough and gives 0.
    EXPECT_EQ(tcp_send_buffer_wanted(GetParam().current), GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(Defaults, SendBufferRule,
                         ::testing::Values(SendBufferCase{INT_MIN, 32768},
                                           SendBufferCase{-1, 32768}, SendBufferCase{0, 32768},
                                           SendBufferCase{16384, 32768},
                                           SendBufferCase{32767, 32768}, SendBufferCase{32768, 0},
                                           SendBufferCase{32769, 0}, SendBufferCase{212992, 0},
                                           SendBufferCase{INT_MAX, 0}),
                         [](const ::testing::TestParamInfo<SendBufferCase> &paramInfo) {
                             return "default_" + signed_name(paramInfo.param.current);
                         });

// The autotuning limit is the last of the three figures; a file that does
// not hold three, or is not there, gives 0.
TEST(SocketBuffers, AutotuneLimitIsTheLastOfThreeFigures)
{
    char path[] = "/tmp/tovrel-sysctl-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::pair<const char *, int> files[] = {
        {"4096\t16384\t4194304\n", 4194304},
        {"4096 131072 6291456", 6291456},
        {"4096 16384\n", 0},
        {"", 0},
        {"many words here", 0},
    };
    for (const auto &file : files) {
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        fputs(file.first, f);
        fclose(f);
        EXPECT_EQ(tcp_buffer_autotune_limit(path), file.second)
            << ::testing::PrintToString(std::string(file.first));
    }
    unlink(path);
    EXPECT_EQ(tcp_buffer_autotune_limit(path), 0) << "no such file";
    EXPECT_EQ(tcp_send_buffer_autotune_limit(),
              tcp_buffer_autotune_limit("/proc/sys/net/ipv4/tcp_wmem"));
}

// What the system reports back is its own business (Linux doubles what was
// asked). Where it grows send buffers by itself past 32768 bytes, a new
// socket's buffer is left to it, as a plain socket's is; elsewhere it is
// raised to at least 32768.
TEST(SocketCreation, BothMakersRaiseReuseAndSendBuffer)
{
    // A socket made without the helpers shows the system's default, the yardstick for the case
    // where buffers grow by themselves.
    int plain_fd = socket(AF_INET, SOCK_STREAM, 0);
    int plain = 0;
    socklen_t plain_len = sizeof(plain);
    ASSERT_EQ(getsockopt(plain_fd, SOL_SOCKET, SO_SNDBUF, &plain, &plain_len), 0);
    close(plain_fd);
    bool grows_by_itself = tcp_send_buffer_autotune_limit() >= 32768;

    for (int fd : {tcp_socket_create(), tcp_socket()}) {
        // 0 to 2 are held by the standard descriptors, so a new socket must lie above them.
        ASSERT_GT(fd, 2);
        int value = 0;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
        EXPECT_NE(value, 0);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len), 0);
        if (grows_by_itself)
            EXPECT_EQ(value, plain) << "a set SO_SNDBUF would stop the system growing it";
        else
            EXPECT_GE(value, 32768);
        tcp_close(fd);
    }
}

// The end goes one way; the other way still carries data.
TEST(TcpShutdownSend, PeerReadsTheEndAndMayStillSend)
{
    Pair pair;
    ASSERT_EQ(send(pair.near, "last", 4, 0), 4);
    EXPECT_EQ(tcp_shutdown_send(pair.near), 0);
    char buf[8];
    // The buffer has room for 8 bytes and MSG_WAITALL would wait for them; it returns with 4
    // because the end of the stream arrives.
    EXPECT_EQ(recv(pair.far, buf, sizeof(buf), MSG_WAITALL), 4)
        << "what was sent before comes first";
    EXPECT_EQ(recv(pair.far, buf, sizeof(buf), 0), 0) << "then the end";
    EXPECT_EQ(send(pair.far, "answer", 6, 0), 6);
    EXPECT_EQ(tcp_recv(pair.near, buf, 6, MSG_WAITALL), 6);
    EXPECT_EQ(tcp_send(pair.near, "x", 1, 0), -1) << "nothing more goes out after the end";
    // Getting this far also shows that the failed send raised no SIGPIPE, which would have ended
    // the process.
    EXPECT_EQ(errno, EPIPE);
}

TEST(TcpShutdownSend, ConnectionAlreadyGoneGivesEnotconn)
{
    int fd = tcp_socket();
    EXPECT_EQ(tcp_shutdown_send(fd), -1) << "never connected";
    EXPECT_EQ(errno, ENOTCONN);
    tcp_close(fd);

    Pair pair;
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    linger reset = {1, 0};
    setsockopt(pair.far, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(pair.far);
    pair.far = -1;
    ASSERT_TRUE(peer_closed(pair.near, 1000));
    EXPECT_EQ(tcp_shutdown_send(pair.near), -1) << "the peer reset the connection";
    EXPECT_EQ(errno, ENOTCONN);
}

// Why the relay leaves an ended side out of the poll: it reads as ready, and
// its receive gives 0, as often as it is asked.
TEST(TcpSelect, EndedStreamReadsAsReadyForEver)
{
    Pair pair;
    ASSERT_EQ(shutdown(pair.far, SHUT_WR), 0);
    ASSERT_TRUE(peer_closed(pair.near, 1000));
    char c;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tcp_select(pair.near, -1), 1);
        EXPECT_EQ(tcp_recv(pair.near, &c, 1, 0), 0);
    }
    // near has neither sent nor closed anything, so far has no data and no end to report.
    EXPECT_EQ(tcp_select(-1, pair.far), 0) << "the other way has nothing to read";
}

TEST(TcpSend, PeerGoneIsAnErrorNotASignal)
{
    Pair pair;
    close(pair.far);
    pair.far = -1;
    ASSERT_TRUE(peer_closed(pair.near, 1000));
    // The first send draws the peer's reset, the next one meets it.
    int result = 0;
    // The pause gives the reset time to arrive between sends. The limit of 50 rounds keeps the
    // test from running on if no send ever fails.
    for (int i = 0; i < 50 && result >= 0; i++) {
        result = tcp_send(pair.near, "abc", 3, 0);
        usleep(1000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tcp_last_error_would_block(), 0);
}

TEST(HighDescriptor, SelectAndCanSendAbove1024)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048)
        GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max << " is below 2048";
    // Only the soft limit is raised; the untouched copy in limit restores it at the end.
    rlimit raised = limit;
    raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    Pair pair;
    // The copies share the pair's connection under numbers beyond the 1024 that an fd_set holds.
    // They are closed separately below, while Pair closes the original numbers.
    ASSERT_EQ(dup2(pair.near, 1500), 1500);
    ASSERT_EQ(dup2(pair.far, 1501), 1501);
    EXPECT_EQ(tcp_select(1500, 1501), 0);
    ASSERT_EQ(send(1501, "x", 1, 0), 1);
    ASSERT_TRUE(wait_writable(1500, 100));
    pollfd p = {1500, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(tcp_select(1500, 1501), 1);
    EXPECT_EQ(tcp_select(1501, 1500), 2);
    EXPECT_EQ(tcp_can_send(1500, 100), 1);

    // A descriptor that is not open is not ready, never out of bounds.
    ASSERT_EQ(fcntl(1700, F_GETFD), -1);
    // 1500 still holds the unread byte, so it sets bit 2; the unopened 1700 adds nothing and does
    // not spoil the answer for its neighbour.
    EXPECT_EQ(tcp_select(1700, 1500), 2);
    EXPECT_EQ(tcp_can_send(1700, 100), 0);

    close(1500);
    close(1501);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes first so that no socket or file opened later can take a number from 0 to 2.
    open_std_fds();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
