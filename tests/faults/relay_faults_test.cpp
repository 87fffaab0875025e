// tovrel's relay, in-process with its real window, against loopback peers
// that reset the connection, stop reading, come and go a thousand times, or
// push 64 MiB each way. The test thread plays the GTK main thread.
#include "gui_harness.h"
#include "loopback.h"
#include "sockets.h"
#include "waitbound.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface, which GCC ships no header for.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string waiting = "Waiting for client connections";
const std::string connected = "Connected to server";
const std::string closed = "Connection closed";

// Blocking receives from the relay, bounded so that a relay that passes
// nothing on fails the test by its name.
const int relayBoundSeconds = deadlineMs / 1000;

ssize_t recvUnlocked(int fd, void *buf, size_t n, int flags)
{
    WaitBound bound("the relay (a receive of up to " + std::to_string(n) + " bytes)",
                    relayBoundSeconds);
    return unlocked([&] { return recv(fd, buf, n, flags); });
}

int entriesIn(const char *dir)
{
    DIR *d = opendir(dir);
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the one opendir holds
}
int openDescriptors()
{
    return entriesIn("/proc/self/fd");
}
int threads()
{
    return entriesIn("/proc/self/task");
}

// The bytes the program holds on the heap. Under a sanitizer its allocator
// counts them; otherwise malloc's own count, exact once main() has turned
// off the caches that hold freed memory as in use (see there).
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What the heap may hold beyond the same moment of an earlier relay: the
// buffers GLib and Xlib keep at their largest use so far (a main loop's
// arrays of sources and polls, Xlib's free events). That is about a KiB
// here, and up to 7 KiB when a loaded machine brings the largest use after
// the tenth relay. A relay that left 17 bytes behind would pass it over a
// thousand relays.
constexpr size_t heapSlack = 16384;

// Waits for the relay thread to go and the window's drawing to settle. An
// expose from the X server ends GDK's wait for the repaints it has asked
// for (a queue of up to 64 regions that it otherwise empties only when
// full), so each measure finds that queue empty.
void settle(int threadsBefore)
{
    EXPECT_TRUE(pump_until([&] { return threads() <= threadsBefore; }))
        << "the relay thread should end once it has enabled Start";
    static bool exposed;
    exposed = false;
    auto onExpose = +[](GtkWidget *, GdkEvent *, gpointer) -> gboolean {
        exposed = true;
        return FALSE;
    };
    gulong handler =
        g_signal_connect(G_OBJECT(harness.window), "expose-event", G_CALLBACK(onExpose), nullptr);
    gdk_window_clear_area_e(gtk_widget_get_window(harness.window), 0, 0, 1, 1);
    EXPECT_TRUE(pump_until([] { return exposed; })) << "the X server should expose the window";
    g_signal_handler_disconnect(G_OBJECT(harness.window), handler);
}

void smallBuffers(int fd)
{
    int size = 16384;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void resetOnClose(int fd)
{
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// True when the connection ends (recv gives 0 or fails) within the bound;
// data still arriving before the end is read and dropped.
bool endsWithin(int fd, int boundMs)
{
    char chunk[4096];
    for (pollfd p = {fd, POLLIN, 0}; poll(&p, 1, boundMs) == 1;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

// True when the connection ends within the bound, the end being the first
// thing that arrives on it.
bool endsEmptyWithin(int fd, int boundMs)
{
    char c;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, boundMs) != 1)
        return false;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

// Bytes that have arrived on `fd` and wait to be read.
int unreadBytes(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// The same bytes from a seed, on either end, and a hash to compare them by.
struct Stream {
    uint64_t state;
    explicit Stream(uint64_t seed) : state(seed) {}
    void fill(uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            p[i] = uint8_t(state);
        }
    }
};

struct Hash {
    uint64_t value = 1469598103934665603ull;
    void add(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            value = (value ^ p[i]) * 1099511628211ull;
    }
};

uint64_t hashOfStream(uint64_t seed, size_t total)
{
    Stream s(seed);
    Hash h;
    std::vector<uint8_t> chunk(65536);
    for (size_t done = 0; done < total; done += chunk.size()) {
        size_t n = std::min(chunk.size(), total - done);
        s.fill(chunk.data(), n);
        h.add(chunk.data(), n);
    }
    return h.value;
}

// Sends `total` bytes of the seeded stream; `sent` follows its progress.
void sendStream(int fd, uint64_t seed, size_t total, std::atomic<size_t> *sent)
{
    Stream s(seed);
    std::vector<uint8_t> chunk(65536);
    for (size_t done = 0; done < total;) {
        size_t n = std::min(chunk.size(), total - done);
        s.fill(chunk.data(), n);
        if (!send_all(fd, chunk.data(), n))
            return;
        done += n;
        *sent = done;
    }
}

// Receives until `total` bytes or the end of the stream; returns the hash.
uint64_t receiveStream(int fd, size_t total, std::atomic<size_t> *received)
{
    Hash h;
    std::vector<uint8_t> chunk(65536);
    size_t done = 0;
    while (done < total) {
        ssize_t n = recv(fd, chunk.data(), std::min(chunk.size(), total - done), 0);
        if (n <= 0)
            break;
        h.add(chunk.data(), size_t(n));
        done += size_t(n);
        *received = done;
    }
    return h.value;
}

class RelayFaults : public ::testing::Test {
protected:
    int server = -1;  // the remote end's listening socket
    int localPort = 0;
    int client = -1;    // the local client, connected to the relay
    int upstream = -1;  // the remote end's side of the relay's connection

    void SetUp() override
    {
        int serverPort = 0;
        server = loopback_listener(&serverPort);
        ASSERT_GE(server, 0);
        localPort = free_port();
        harness.reset();
    }

    void TearDown() override
    {
        for (int fd : {client, upstream, server})
            if (fd >= 0)
                close(fd);
        // Leave no relay behind for the next test.
        EXPECT_TRUE(waited_for("the relay to end after the test", start_sensitive));
    }

    // Start, a client, and the relay's connection to the remote end; the
    // sizing hook runs on both peers' sockets before they connect.
    void relay(const std::function<void(int)> &size = [](int) {})
    {
        ASSERT_TRUE(start_sensitive());
        harness.reset();
        gtk_entry_set_text(GTK_ENTRY(g_tbx_loc_port), std::to_string(localPort).c_str());
        gtk_entry_set_text(GTK_ENTRY(g_tbx_rem_ip), "127.0.0.1");
        gtk_entry_set_text(GTK_ENTRY(g_tbx_rem_port),
                           std::to_string(local_port_of(server)).c_str());
        gtk_button_clicked(GTK_BUTTON(g_btn_start));
        ASSERT_TRUE(waited_for("the relay to listen", [] { return status_seen(waiting); }));

        size(server);
        client = socket(AF_INET, SOCK_STREAM, 0);
        size(client);
        sockaddr_in sa = loopback_address(localPort);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0)
            << strerror(errno);
        ASSERT_TRUE(waited_for("the relay to connect to the server",
                               [] { return status_seen(connected); }));
        upstream = accept(server, nullptr, nullptr);
        ASSERT_GE(upstream, 0);
    }

    void expectEnded()
    {
        EXPECT_TRUE(waited_for("the relay to end (Start sensitive again)", start_sensitive))
            << "the relay should end within " << deadlineMs / 1000 << " s, enabling Start";
        ASSERT_FALSE(harness.statuses.empty());
        EXPECT_EQ(harness.statuses.back(), closed);
    }

    // One relay: a byte each way, then each side closes, the first one
    // alternating with the cycle; the relay passes that end on to the other
    // side and ends with the other side's.
    void relayOnce(int cycle)
    {
        relay();
        char c = 0;
        ASSERT_TRUE(send_all(client, "x", 1));
        ASSERT_EQ(recvUnlocked(upstream, &c, 1, 0), 1);
        ASSERT_TRUE(send_all(upstream, "y", 1));
        ASSERT_EQ(recvUnlocked(client, &c, 1, 0), 1);
        ASSERT_EQ(c, 'y');
        int &first = cycle % 2 ? client : upstream;
        int &second = cycle % 2 ? upstream : client;
        close(first);
        first = -1;
        ASSERT_TRUE(unlocked([&] { return endsWithin(second, deadlineMs); }));
        EXPECT_FALSE(start_sensitive()) << "the relay ended before the second side did";
        close(second);
        second = -1;
        expectEnded();
    }

    // Closes the test's ends of one relayed connection.
    void hangUp()
    {
        close(client);
        close(upstream);
        client = upstream = -1;
    }
};

// Each side in turn resets the connection (SO_LINGER 0, then close): the
// relay ends as for a close, and the other side sees its connection end.
TEST_F(RelayFaults, EitherSideResettingEndsTheRelay)
{
    const int before = openDescriptors();
    for (bool serverResets : {true, false}) {
        SCOPED_TRACE(serverResets ? "server resets" : "client resets");
        relay();
        ASSERT_TRUE(send_all(client, "ping", 4));
        char got[4];
        ASSERT_EQ(recvUnlocked(upstream, got, 4, MSG_WAITALL), 4);

        int &resetting = serverResets ? upstream : client;
        int &other = serverResets ? client : upstream;
        resetOnClose(resetting);
        // Left unread by the side that resets.
        ASSERT_TRUE(send_all(other, "unread", 6));
        close(resetting);
        resetting = -1;

        expectEnded();
        EXPECT_TRUE(unlocked([&] { return endsWithin(other, deadlineMs); }));
        close(other);
        other = -1;
        EXPECT_TRUE(pump_until([&] { return openDescriptors() == before; }, deadlineMs));
        EXPECT_EQ(openDescriptors(), before);
    }
}

// A reset ends the relay at once, whatever the other side does. Here the
// other side stays open and silent: the resetting side closes while bytes
// wait unread in its receive buffer, so the close itself is the reset, and
// nothing else happens. A relay that took the reset for an end of stream
// would pass that end on and wait for the other side's for ever.
TEST_F(RelayFaults, ResetEndsTheRelayWhileTheOtherSideStaysOpenAndSilent)
{
    for (bool serverResets : {true, false}) {
        SCOPED_TRACE(serverResets ? "server resets" : "client resets");
        relay();
        int &resetting = serverResets ? upstream : client;
        int &other = serverResets ? client : upstream;
        ASSERT_TRUE(send_all(other, "unread", 6));
        ASSERT_TRUE(pump_until([&] { return unreadBytes(resetting) == 6; }))
            << "the relay should pass the bytes on to the side that resets";
        close(resetting);
        resetting = -1;

        expectEnded();
        EXPECT_TRUE(unlocked([&] { return endsEmptyWithin(other, deadlineMs); }))
            << "the other side's connection should end, with nothing more on it";
        close(other);
        other = -1;
        if (HasFailure())
            return;
    }
}

// A peer that stops reading stalls the relay: what the other side sends
// piles up in the buffers and the sender blocks, the relay stays up. When the
// peer reads again every byte arrives, in order.
TEST_F(RelayFaults, PeerThatStopsReadingStallsThenResumesWithNothingLost)
{
    // More than all the buffers on the way can hold, with both peers' buffers
    // small: the relay's receiving socket may grow to the machine's largest
    // receive buffer and its sending one to the largest send buffer.
    const size_t total = size_t(tcp_buffer_autotune_limit("/proc/sys/net/ipv4/tcp_rmem"))
                         + size_t(tcp_send_buffer_autotune_limit()) + (16u << 20);
    for (bool serverStops : {true, false}) {
        SCOPED_TRACE(serverStops ? "server stops reading" : "client stops reading");
        relay(smallBuffers);
        int sender = serverStops ? client : upstream;
        int reader = serverStops ? upstream : client;

        std::atomic<size_t> sent{0};
        std::thread push(sendStream, sender, 7, total, &sent);
        // Let it run until the sender makes no more progress.
        size_t seen = 0;
        for (int quiet = 0; quiet < 3;) {
            pump_for(200);
            size_t now = sent;
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        EXPECT_LT(sent.load(), total) << "the sender should be held up";
        EXPECT_FALSE(start_sensitive()) << "the relay should still be at work";
        EXPECT_EQ(harness.statuses.back(), connected);

        std::atomic<size_t> received{0};
        uint64_t hash = 0;
        std::thread pull([&] { hash = receiveStream(reader, total, &received); });
        EXPECT_TRUE(pump_until([&] { return received == total; }, 300000));
        {
            WaitBound bound("the relay (the end of the streams through it)", relayBoundSeconds);
            pull.join();
            push.join();
        }
        EXPECT_EQ(received.load(), total);
        EXPECT_EQ(hash, hashOfStream(7, total));

        hangUp();
        expectEnded();
    }
}

// Start, relay, close a thousand times: no descriptor and no thread is left
// behind by any of them.
TEST_F(RelayFaults, ThousandRelaysLeaveNoDescriptorOrThreadBehind)
{
    const int fdsBefore = openDescriptors();
    const int threadsBefore = threads();
    for (int cycle = 0; cycle < 1000; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        relayOnce(cycle);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
    // A relay thread may still be on its way out after enabling Start. The
    // count taken before may hold one too (the previous test's), so fewer
    // threads than then is no leak.
    EXPECT_TRUE(pump_until(
        [&] { return openDescriptors() == fdsBefore && threads() <= threadsBefore; }, deadlineMs));
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_LE(threads(), threadsBefore);
}

// Each status text takes the place of the one before: after a thousand
// relays the status bar holds no more messages than after the first ten,
// and the heap no more bytes, give or take heapSlack. Both are counted, not
// sampled from the system: the status bar's own list, and the bytes in use
// as the allocator counts them, each time once the relay thread has gone
// and the drawing has settled. Clear before each relay keeps the counters'
// texts, and with them what the window draws, the same every time.
TEST_F(RelayFaults, ThousandRelaysLeaveTheStatusBarAndHeapAsAfterTen)
{
    const int threadsBefore = threads();
    size_t messagesAfterTen = 0, heapAfterTen = 0;
    for (int cycle = 0; cycle < 1000; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        press(button_labelled("Clear receive stats"));
        relayOnce(cycle);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
        if (cycle == 9) {
            settle(threadsBefore);
            messagesAfterTen = status_message_count();
            heapAfterTen = heapInUse();
        }
    }
    settle(threadsBefore);
    EXPECT_EQ(status_bar_text(), closed);
    EXPECT_LE(status_message_count(), messagesAfterTen);
    EXPECT_LE(heapInUse(), heapAfterTen + heapSlack)
        << "after ten relays: " << heapAfterTen << " bytes in use";
}

// 64 MiB each way at once, checked by hash, and each counter adds up to
// exactly the bytes of its own direction.
TEST_F(RelayFaults, Bulk64MiBEachWayArriveIntact)
{
    const size_t total = 64u << 20;
    g_loc_io_count = 0;
    g_rem_io_count = 0;
    relay();
    std::atomic<size_t> up{0}, down{0}, upSent{0}, downSent{0};
    uint64_t upHash = 0, downHash = 0;
    std::thread clientSends(sendStream, client, 11, total, &upSent);
    std::thread serverSends(sendStream, upstream, 13, total, &downSent);
    std::thread serverReads([&] { upHash = receiveStream(upstream, total, &up); });
    std::thread clientReads([&] { downHash = receiveStream(client, total, &down); });
    EXPECT_TRUE(pump_until([&] { return up == total && down == total; }, 300000));
    {
        WaitBound bound("the relay (the end of the streams through it)", relayBoundSeconds);
        for (std::thread *t : {&clientSends, &serverSends, &serverReads, &clientReads})
            t->join();
    }

    EXPECT_EQ(up.load(), total);
    EXPECT_EQ(down.load(), total);
    EXPECT_EQ(upHash, hashOfStream(11, total));
    EXPECT_EQ(downHash, hashOfStream(13, total));
    EXPECT_EQ(g_rem_io_count.load(), int(total)) << "bytes from the client";
    EXPECT_EQ(g_loc_io_count.load(), int(total)) << "bytes from the server";
    hangUp();
    expectEnded();
}

// malloc counts the bytes a thread's cache and GLib's slice allocator hold
// for reuse as in use, and they fill over hundreds of relays; with both
// turned off its count is the bytes the program holds. They are set before
// the program starts, so it starts itself again with them.
void runWithExactHeapCounts(char **argv)
{
    const char tunables[] = "glibc.malloc.tcache_count=0";
    if (g_strcmp0(getenv("GLIBC_TUNABLES"), tunables) == 0
        && g_strcmp0(getenv("G_SLICE"), "always-malloc") == 0)
        return;
    setenv("GLIBC_TUNABLES", tunables, 1);
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    perror("faults_relay_test: starting itself again");
    exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    runWithExactHeapCounts(argv);
    return harness_main(argc, argv);
}
