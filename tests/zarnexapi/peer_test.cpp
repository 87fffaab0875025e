// The peer module: folder preparation, listening, and its own framing.
#include "support.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// Looks at the entry itself, not at what a link points to. The mask drops the file type and keeps
// the permission and set-id bits. A path that does not exist gives 0, so the tests also use a
// non-zero result as proof that something is there.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrepareDir, CreatesAMissingFolderWithMode0700WhateverTheUmask)
{
    TempDir top;
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277), mode_t(0777)}) {
        // Each mask gets its own folder name, so prepareDir has to create one in every round: 022
        // is 18 in decimal and gives "vc18".
        std::string dir = top.path() + "/vc" + std::to_string(mask);
        mode_t old = umask(mask);
        std::string error;
        int rc = zxpeer::prepareDir(dir, &error);
        // The umask belongs to the whole process, so it goes back before any expectation can fail
        // and write output under a mask such as 0777.
        umask(old);
        EXPECT_EQ(rc, 0) << error;
        EXPECT_EQ(modeOf(dir), 0700u) << "umask " << mask;
    }
}

TEST(PrepareDir, KeepsAGoodFolderAsItIs)
{
    TempDir top;
    std::string dir = top.path() + "/vc";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), 0500);
    std::ofstream(dir + "/keep") << "x";
    std::string error;
    EXPECT_EQ(zxpeer::prepareDir(dir, &error), 0) << error;
    // 0500 gives nothing to group or others. It must come back unchanged, not widened to the 0700
    // that a new folder gets.
    EXPECT_EQ(modeOf(dir), 0500u);
    EXPECT_EQ(access((dir + "/keep").c_str(), F_OK), 0);
    chmod(dir.c_str(), 0700);
}

// One folder that prepareDir must refuse. The label is printed on failure and also becomes the
// test's name, so labels must stay distinct after their punctuation is replaced.
struct BadFolder {
    const char* label;
    bool needsRoot;
    // Builds the case below a fresh temporary folder and returns the path exactly as prepareDir is
    // to receive it, including trailing slashes or dots.
    std::function<std::string(const std::string& top)> make;
};

// GoogleTest finds this by argument type and prints the label; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const BadFolder& c, std::ostream* os)
{
    *os << c.label;
}

// A symbolic link "vc" to a good folder, the path spelled `top`/`spelling`.
std::string linkToAGoodFolder(const std::string& top, const char* spelling)
{
    mkdir((top + "/real").c_str(), 0700);
    EXPECT_EQ(symlink((top + "/real").c_str(), (top + "/vc").c_str()), 0);
    // The spelling matters because a trailing slash or "/." makes the kernel follow the link:
    // lstat on "vc" sees a link, but on "vc/" it sees the good folder behind it.
    return top + "/" + spelling;
}

std::string folderWithMode(const std::string& top, mode_t mode)
{
    mkdir((top + "/vc").c_str(), 0700);
    // mkdir cuts its mode by the umask, so 0770 under 022 would end up as 0750. chmod sets the
    // exact bits.
    chmod((top + "/vc").c_str(), mode);
    return top + "/vc";
}

// clang-format off
const BadFolder kBadFolders[] = {
    {"symlink to a good folder", false,
     [](const std::string& top) { return linkToAGoodFolder(top, "vc"); }},
    {"symlink spelled vc slash", false,
     [](const std::string& top) { return linkToAGoodFolder(top, "vc/"); }},
    {"symlink spelled vc two slashes", false,
     [](const std::string& top) { return linkToAGoodFolder(top, "vc//"); }},
    {"symlink spelled vc slash dot", false,
     [](const std::string& top) { return linkToAGoodFolder(top, "vc/."); }},
    {"dangling symlink", false,
     [](const std::string& top) {
         EXPECT_EQ(symlink((top + "/nowhere").c_str(), (top + "/vc").c_str()), 0);
         return top + "/vc";
     }},
    {"regular file", false,
     [](const std::string& top) {
         std::ofstream(top + "/vc") << "x";
         return top + "/vc";
     }},
    {"group-writable", false, [](const std::string& top) { return folderWithMode(top, 0770); }},
    {"world-writable", false, [](const std::string& top) { return folderWithMode(top, 0703); }},
    {"others may enter, 0711", false,
     [](const std::string& top) { return folderWithMode(top, 0711); }},
    {"group may read, 0740", false,
     [](const std::string& top) { return folderWithMode(top, 0740); }},
    {"others may read, 0704", false,
     [](const std::string& top) { return folderWithMode(top, 0704); }},
    {"owned by nobody", true,
     [](const std::string& top) {
         mkdir((top + "/vc").c_str(), 0700);
         // A group of -1 tells chown to leave the group alone, so only the owner differs from a
         // good folder.
         EXPECT_EQ(chown((top + "/vc").c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
         return top + "/vc";
     }},
    {"parent missing", false, [](const std::string& top) { return top + "/no/vc"; }},
};
// clang-format on

class PrepareDirRefuses : public ::testing::TestWithParam<BadFolder> {};

TEST_P(PrepareDirRefuses, AndLeavesItAlone)
{
    if (GetParam().needsRoot && !runningAsRoot())
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir top;
    std::string dir = GetParam().make(top.path());
    // Both structs start zeroed because lstat fails when the parent is missing. They then compare
    // equal only if prepareDir created nothing there either.
    struct stat before {};
    lstat(dir.c_str(), &before);
    std::string error;
    EXPECT_EQ(zxpeer::prepareDir(dir, &error), -1);
    EXPECT_FALSE(error.empty());
    struct stat after {};
    lstat(dir.c_str(), &after);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "group may read,
// 0740" becomes "group_may_read__0740".
INSTANTIATE_TEST_SUITE_P(Cases, PrepareDirRefuses, ::testing::ValuesIn(kBadFolders),
                         [](const ::testing::TestParamInfo<BadFolder>& paramInfo) {
                             std::string name;
                             for (const char* p = paramInfo.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Gives each test a private channel folder. Members are destroyed in reverse order, so the folder
// goes first and the environment is restored after it.
class ListenChannel : public ::testing::Test {
protected:
    // The opening side is given only a channel name, so it learns the folder from this variable.
    // It must be set before openServed runs.
    void SetUp() override { env.set("ZARNEX_VC_DIR", top.path()); }

    std::string socketPath() const { return top.path() + "/velmora"; }

    ScopedEnv env;
    TempDir top;
};

// A socket file that nobody listens on must not block a new peer. The write and read at the end
// show that the new socket really carries data.
TEST_F(ListenChannel, ReplacesAStaleSocket)
{
    int stale = listenRelative(top.path(), "velmora");
    ASSERT_GE(stale, 0);
    close(stale);  // leaves the socket file behind
    ASSERT_EQ(modeOf(socketPath()) != 0, true);

    std::string error;
    int fd = zxpeer::listenChannel(top.path(), "velmora", &error);
    ASSERT_GE(fd, 0) << error;
    int peer = -1;
    void* channel = openServed(fd, "velmora", &peer);
    ASSERT_NE(channel, nullptr);
    ASSERT_GE(peer, 0);
    uint32_t count;
    EXPECT_EQ(WTSVirtualChannelWrite(channel, "hi", 2, &count), 0);
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(peer, &frame, 1000), 1);
    EXPECT_EQ(frame, bytesOf("hi"));
    WTSVirtualChannelClose(channel);
    close(peer);
    close(fd);
}

// The name is taken by a regular file, which must survive with its content: only a socket may be
// replaced.
TEST_F(ListenChannel, RefusesToRemoveWhatIsNotASocket)
{
    std::ofstream(socketPath()) << "precious";
    std::string error;
    EXPECT_EQ(zxpeer::listenChannel(top.path(), "velmora", &error), -1);
    EXPECT_FALSE(error.empty());
    std::ifstream in(socketPath());
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

TEST_F(ListenChannel, RefusesASocketAnotherPeerListensOn)
{
    std::string error;
    int first = zxpeer::listenChannel(top.path(), "velmora", &error);
    ASSERT_GE(first, 0) << error;
    // The first descriptor is still open here, which is what separates this case from the stale
    // socket: the file looks the same, but a connection to it succeeds.
    EXPECT_EQ(zxpeer::listenChannel(top.path(), "velmora", &error), -1);
    EXPECT_FALSE(error.empty());
    // The first peer still owns the channel. The second one's probe was the
    // first connection it saw; a serving peer takes that like any other.
    close(accept4(first, nullptr, nullptr, SOCK_CLOEXEC));
    void* channel = openServed(first);
    EXPECT_NE(channel, nullptr);
    WTSVirtualChannelClose(channel);
    close(first);
}

TEST_F(ListenChannel, RefusesBadNamesFoldersAndPaths)
{
    std::string error;
    // "velmora" has seven characters and is accepted elsewhere, while "velmora1" has eight and is
    // one too long.
    for (const char* name : {"", "velmora1", "a/b", "..", "a b"}) {
        EXPECT_EQ(zxpeer::listenChannel(top.path(), name, &error), -1) << name;
    }
    // The explicit length keeps the zero byte inside the string. Without it the name would end at
    // "ab", which has none of the faults tested here.
    EXPECT_EQ(zxpeer::listenChannel(top.path(), std::string("ab\0c", 4), &error), -1);

    chmod(top.path().c_str(), 0770);
    EXPECT_EQ(zxpeer::listenChannel(top.path(), "velmora", &error), -1);
    // The next step creates a folder below this one, so the parent goes back to a good mode first.
    chmod(top.path().c_str(), 0700);

    // The folder path comes to exactly 100 characters. "/velmora" adds 8, and the resulting 108
    // fill sun_path on Linux with no room for the terminating zero. The folder itself is fine, so
    // only the socket path can be the reason for the refusal.
    std::string longDir = top.path() + "/" + std::string(100 - top.path().size() - 1, 'd');
    ASSERT_EQ(zxpeer::prepareDir(longDir, &error), 0) << error;
    EXPECT_EQ(zxpeer::listenChannel(longDir, "velmora", &error), -1);
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// A connection to the socket at `path`, as any process could make; -1 when
// it cannot be made.
int connectTo(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves its last zero in place as the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    close(fd);
    return -1;
}

// Takes `uid` (and its group) in a forked child, or exits with status 3.
void becomeUser(uid_t uid)
{
    passwd* pw = getpwuid(uid);
    gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
    // The order is fixed: groups and group id can be changed only while still root, so setuid
    // comes last. _exit skips the exit handlers and buffered output the child inherited from the
    // test process.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(3);
}

// What a forked child acting as `uid` got from a connection to `path`,
// reported by its exit status: 0 the end of the stream with no byte before
// it, 1 bytes, 2 no connection, 4 nothing within deadlineMs.
pid_t connectAs(uid_t uid, const std::string& path)
{
    pid_t pid = fork();
    // The parent returns here with the child's id, or with -1 if fork failed, which the caller has
    // to check.
    if (pid != 0)
        return pid;
    becomeUser(uid);
    int fd = connectTo(path);
    if (fd < 0)
        _exit(2);
    pollfd pfd = {fd, POLLIN, 0};
    // poll also wakes when the other side closes, so a refused connection ends here at once and
    // not at the deadline.
    if (poll(&pfd, 1, deadlineMs) != 1)
        _exit(4);
    char byte;
    _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 1);
}

// Waits for the child. -1 stands for a failed wait or a child ended by a signal, and cannot be
// confused with an exit status, which is 0 to 255.
int exitStatusOf(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(ListenChannel, AcceptConfirmsWithOneEmptyFrameAndNothingElse)
{
    std::string error;
    int fd = zxpeer::listenChannel(top.path(), "velmora", &error);
    ASSERT_GE(fd, 0) << error;
    // connect succeeds as soon as the connection is queued on the listening socket, so one thread
    // can connect first and accept afterwards.
    int client = connectTo(socketPath());
    ASSERT_GE(client, 0);
    int served = zxpeer::acceptChannel(fd, &error);
    ASSERT_GE(served, 0) << error;
    pollfd pfd = {client, POLLIN, 0};
    // drain does not wait, so the bytes must have arrived before it is called. Four zero bytes are
    // a frame of length 0.
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(drain(client), (Bytes{0, 0, 0, 0}));
    close(served);
    close(client);
    close(fd);
}

TEST_F(ListenChannel, AcceptRefusesAnotherUserWithoutAConfirmation)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to connect as another user";
    std::string error;
    int fd = zxpeer::listenChannel(top.path(), "velmora", &error);
    ASSERT_GE(fd, 0) << error;
    // Let the other user reach the socket, as a careless umask would.
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    // Connecting needs search permission on the folder and write permission on the socket. Both
    // are opened only after listenChannel, which refuses a folder with looser modes.
    ASSERT_EQ(chmod(socketPath().c_str(), 0777), 0);
    pid_t child = connectAs(nobodyUid(), socketPath());
    ASSERT_GT(child, 0);
    // The call waits for the child's connection. -2 sets a refused user apart from the -1 of other
    // failures, and the listening descriptor stays usable, as the second half shows.
    EXPECT_EQ(zxpeer::acceptChannel(fd, &error), -2);
    EXPECT_NE(error.find("uid " + std::to_string(nobodyUid())), std::string::npos) << error;
    EXPECT_EQ(exitStatusOf(child), 0) << "the other user was sent bytes or kept waiting";

    // A connection of the user itself is still served.
    int client = connectTo(socketPath());
    int served = zxpeer::acceptChannel(fd, &error);
    EXPECT_GE(served, 0) << error;
    close(served);
    close(client);
    close(fd);
}

TEST_F(ListenChannel, AcceptServesRootWhenThePeerIsAnotherUser)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to run a peer as another user";
    // The peer needs a folder that its own user owns, because one owned by somebody else is
    // refused. The parent only has to let that user pass through, hence 0711.
    std::string dir = top.path() + "/vc";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    // The child reports through this pipe once it listens. Without it the parent could try to
    // connect before the socket exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        becomeUser(nobodyUid());
        int fd = zxpeer::listenChannel(dir, "velmora", nullptr);
        char ok = fd >= 0;
        // The result is sent even when it is 0, so that the parent reports the failure and does
        // not wait for a peer that never listened.
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(2);
        _exit(zxpeer::acceptChannel(fd) >= 0 ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1) << "the peer could not listen as nobody";
    int client = connectTo(dir + "/velmora");
    ASSERT_GE(client, 0);
    // The child has exited by now and its end is closed, but bytes sent before that stay queued
    // for the client to read.
    EXPECT_EQ(exitStatusOf(child), 0);
    pollfd pfd = {client, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(drain(client), (Bytes{0, 0, 0, 0}));
    close(client);
}

// A descriptor that becomes readable `afterMs` from now, as a stop signal's
// self-pipe does.
class StopAfter {
public:
    explicit StopAfter(int afterMs)
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        // Nothing reads the byte back in the tests that use this class, so the descriptor stays
        // readable once the time has come.
        writer = std::thread([this, afterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            if (write(fds[1], "", 1) != 1)
                std::abort();
        });
    }
    ~StopAfter()
    {
        // The thread still uses the write end, so it must finish before the descriptors are
        // closed. A test that ends early therefore waits out the rest of the delay.
        writer.join();
        close(fds[0]);
        close(fds[1]);
    }
    int fd() const { return fds[0]; }

private:
    int fds[2];
    std::thread writer;
};

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the measured wait.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Without its stop, a call below waits for ever: it has no time-out, or its
// peer never reads. Seeing the stop is what must come; a call that has not
// returned within CTest's time-out fails there.
constexpr long long stopSeenMs = deadlineMs;

// readFrame and writeFrame over a socket pair.
class PeerFraming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    void TearDown() override
    {
        // A test that closes one end itself sets that entry to -1, which prevents a second close
        // of a number that may be in use again.
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Sends the bytes as they are, with no length added, so tests can build cut-off or oversized
    // frames.
    void send(const Bytes& bytes)
    {
        ASSERT_EQ(zxpeer::writeRaw(fds[0], bytes.data(), bytes.size()), 0);
    }

    int fds[2] = {-1, -1};
};

TEST_F(PeerFraming, WriteFrameSendsLengthThenBytes)
{
    // The length is passed because the payload contains zero bytes. It goes out as 05 00 00 00,
    // lowest byte first, and a payload that itself looks like a header is sent untouched.
    ASSERT_EQ(zxpeer::writeFrame(fds[0], "\x01\x00\x00\x00\x01", 5), 0);
    EXPECT_EQ(drain(fds[1]), (Bytes{0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x01}));
    ASSERT_EQ(zxpeer::writeFrame(fds[0], nullptr, 0), 0);
    EXPECT_EQ(drain(fds[1]), (Bytes{0, 0, 0, 0}));
    // One byte over the limit of 1048576. The empty drain shows that the size is checked before
    // even the length is written.
    Bytes tooBig(1048577);
    EXPECT_EQ(zxpeer::writeFrame(fds[0], tooBig.data(), tooBig.size()), -1);
    EXPECT_TRUE(drain(fds[1]).empty());
}

TEST_F(PeerFraming, ReadFrameTakesOneFrameAtATimeAndSkipsEmptyOnes)
{
    send(concat(
        {Bytes{0, 0, 0, 0}, framed(bytesOf("one")), Bytes{0, 0, 0, 0}, framed(bytesOf("two"))}));
    Bytes frame;
    // A time-out of 0 takes only what has already arrived. The empty frame in front is skipped
    // within the same call, and 0 is returned once no frame is left.
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 1);
    EXPECT_EQ(frame, bytesOf("one"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 1);
    EXPECT_EQ(frame, bytesOf("two"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 0);
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 50), 0);
}

TEST_F(PeerFraming, ReadFrameFailsOnATooLargeLength)
{
    // Lowest byte first this is 0x00100001, or 1048577, one more than the limit. No payload
    // follows, so the call must fail on the length alone.
    send({0x01, 0x00, 0x10, 0x00});
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), -1);
}

TEST_F(PeerFraming, ReadFrameFailsAtTheEndOfTheStream)
{
    Bytes cut = framed(bytesOf("cut short"));
    // Six bytes are the four of the length and "cu", out of the nine announced. The whole frame
    // before them must still be delivered before the end of the stream counts as a failure.
    cut.resize(6);
    send(concat({framed(bytesOf("whole")), cut}));
    close(fds[0]);
    fds[0] = -1;
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), 1);
    EXPECT_EQ(frame, bytesOf("whole"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), -1);
}

TEST_F(PeerFraming, WritesToAClosedSocketFailWithoutSigpipe)
{
    // The default action would end the process. An inherited "ignore" setting would hide a write
    // that raises the signal.
    std::signal(SIGPIPE, SIG_DFL);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(zxpeer::writeRaw(fds[0], "x", 1), -1);
    EXPECT_EQ(zxpeer::writeFrame(fds[0], "x", 1), -1);
}

TEST_F(PeerFraming, ReadFrameStopsWhileHalfAFrameHasArrived)
{
    // The length announces 16 bytes and only two follow, so the call is stopped in the middle of a
    // payload.
    send({0x10, 0x00, 0x00, 0x00, 'a', 'b'});
    StopAfter stop(200);
    Bytes frame;
    auto start = Clock::now();
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, -1, stop.fd()), -2);
    // The clock starts just after the 200 ms timer, so 150 leaves some slack while still showing
    // that the call waited for the stop.
    EXPECT_GE(msSince(start), 150);
    EXPECT_LT(msSince(start), stopSeenMs);
}

TEST_F(PeerFraming, ReadFrameStopsWhileWaitingWithoutLimit)
{
    StopAfter stop(200);
    Bytes frame;
    auto start = Clock::now();
    // Here not even a length has arrived. -1 means no time-out, so only the stop descriptor can
    // end the wait.
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, -1, stop.fd()), -2);
    EXPECT_LT(msSince(start), stopSeenMs);
}

TEST_F(PeerFraming, WriteFrameStopsWhileTheOtherSideDoesNotRead)
{
    StopAfter stop(200);
    // This is the largest size allowed, so the write cannot fail on its length. Nobody reads the
    // other end, and the writer is left waiting for room.
    Bytes big(1048576, 'b');
    auto start = Clock::now();
    // Cleared first so that ECANCELED can only come from this call.
    errno = 0;
    EXPECT_EQ(zxpeer::writeFrame(fds[0], big.data(), big.size(), stop.fd()), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_GE(msSince(start), 150);
    EXPECT_LT(msSince(start), stopSeenMs);
}

TEST_F(PeerFraming, WithAStopDescriptorFramesStillComeAndGoWhole)
{
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    // A varied pattern reveals lost or swapped pieces, which a buffer of equal bytes would hide.
    Bytes big = patternOf(1048576, 5);
    Bytes received;
    // The reader takes the big frame in pieces while the writer waits for room.
    std::thread reader([&] { zxpeer::readFrame(fds[1], &received, deadlineMs, stop[0]); });
    EXPECT_EQ(zxpeer::writeFrame(fds[0], big.data(), big.size(), stop[0]), 0);
    // The received bytes may be looked at only after the join, since the reader thread fills them.
    reader.join();
    EXPECT_TRUE(received == big) << "got " << received.size() << " bytes";

    Bytes stream = concat({framed(bytesOf("one")), framed(bytesOf("two"))});
    std::thread sender([&] {
        // The 14 bytes arrive one at a time, so even the four-byte lengths come in pieces and
        // readFrame has to put them together.
        for (uint8_t byte : stream) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            zxpeer::writeRaw(fds[0], &byte, 1);
        }
    });
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, deadlineMs, stop[0]), 1);
    EXPECT_EQ(frame, bytesOf("one"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, deadlineMs, stop[0]), 1);
    EXPECT_EQ(frame, bytesOf("two"));
    sender.join();
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0, stop[0]), 0);
    close(stop[0]);
    close(stop[1]);
}

}  // namespace
