// The peer module: folder preparation, listening, and its own framing.
#include "support.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrepareDir, CreatesAMissingFolderWithMode0700WhateverTheUmask)
{
    TempDir top;
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277), mode_t(0777)}) {
        std::string dir = top.path() + "/vc" + std::to_string(mask);
        mode_t old = umask(mask);
        std::string error;
        int rc = zxpeer::prepareDir(dir, &error);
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
    EXPECT_EQ(modeOf(dir), 0500u);
    EXPECT_EQ(access((dir + "/keep").c_str(), F_OK), 0);
    chmod(dir.c_str(), 0700);
}

struct BadFolder {
    const char* label;
    bool needsRoot;
    std::function<std::string(const std::string& top)> make;
};

void PrintTo(const BadFolder& c, std::ostream* os)
{
    *os << c.label;
}

const BadFolder kBadFolders[] = {
    {"symlink to a good folder", false,
     [](const std::string& top) {
         mkdir((top + "/real").c_str(), 0700);
         symlink((top + "/real").c_str(), (top + "/vc").c_str());
         return top + "/vc";
     }},
    {"dangling symlink", false,
     [](const std::string& top) {
         symlink((top + "/nowhere").c_str(), (top + "/vc").c_str());
         return top + "/vc";
     }},
    {"regular file", false,
     [](const std::string& top) {
         std::ofstream(top + "/vc") << "x";
         return top + "/vc";
     }},
    {"group-writable", false,
     [](const std::string& top) {
         mkdir((top + "/vc").c_str(), 0700);
         chmod((top + "/vc").c_str(), 0770);
         return top + "/vc";
     }},
    {"world-writable", false,
     [](const std::string& top) {
         mkdir((top + "/vc").c_str(), 0700);
         chmod((top + "/vc").c_str(), 0703);
         return top + "/vc";
     }},
    {"owned by nobody", true,
     [](const std::string& top) {
         mkdir((top + "/vc").c_str(), 0700);
         chown((top + "/vc").c_str(), nobodyUid(), static_cast<gid_t>(-1));
         return top + "/vc";
     }},
    {"parent missing", false, [](const std::string& top) { return top + "/no/vc"; }},
};

class PrepareDirRefuses : public ::testing::TestWithParam<BadFolder> {};

TEST_P(PrepareDirRefuses, AndLeavesItAlone)
{
    if (GetParam().needsRoot && !runningAsRoot())
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir top;
    std::string dir = GetParam().make(top.path());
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

INSTANTIATE_TEST_SUITE_P(Cases, PrepareDirRefuses, ::testing::ValuesIn(kBadFolders),
                         [](const ::testing::TestParamInfo<BadFolder>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

class ListenChannel : public ::testing::Test {
protected:
    void SetUp() override { env.set("ZARNEX_VC_DIR", top.path()); }

    std::string socketPath() const { return top.path() + "/velmora"; }

    ScopedEnv env;
    TempDir top;
};

TEST_F(ListenChannel, ReplacesAStaleSocket)
{
    int stale = listenRelative(top.path(), "velmora");
    ASSERT_GE(stale, 0);
    close(stale);  // leaves the socket file behind
    ASSERT_EQ(modeOf(socketPath()) != 0, true);

    std::string error;
    int fd = zxpeer::listenChannel(top.path(), "velmora", &error);
    ASSERT_GE(fd, 0) << error;
    void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    ASSERT_NE(channel, nullptr);
    int peer = zxpeer::acceptChannel(fd);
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
    EXPECT_EQ(zxpeer::listenChannel(top.path(), "velmora", &error), -1);
    EXPECT_FALSE(error.empty());
    // The first peer still owns the channel.
    void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    EXPECT_NE(channel, nullptr);
    WTSVirtualChannelClose(channel);
    close(first);
}

TEST_F(ListenChannel, RefusesBadNamesFoldersAndPaths)
{
    std::string error;
    for (const char* name : {"", "velmora1", "a/b", "..", "a b"}) {
        EXPECT_EQ(zxpeer::listenChannel(top.path(), name, &error), -1) << name;
    }
    EXPECT_EQ(zxpeer::listenChannel(top.path(), std::string("ab\0c", 4), &error), -1);

    chmod(top.path().c_str(), 0770);
    EXPECT_EQ(zxpeer::listenChannel(top.path(), "velmora", &error), -1);
    chmod(top.path().c_str(), 0700);

    std::string longDir = top.path() + "/" + std::string(100 - top.path().size() - 1, 'd');
    ASSERT_EQ(zxpeer::prepareDir(longDir, &error), 0) << error;
    EXPECT_EQ(zxpeer::listenChannel(longDir, "velmora", &error), -1);
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// readFrame and writeFrame over a socket pair.
class PeerFraming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void send(const Bytes& bytes) { ASSERT_EQ(zxpeer::writeRaw(fds[0], bytes.data(), bytes.size()), 0); }

    int fds[2] = {-1, -1};
};

TEST_F(PeerFraming, WriteFrameSendsLengthThenBytes)
{
    ASSERT_EQ(zxpeer::writeFrame(fds[0], "\x01\x00\x00\x00\x01", 5), 0);
    EXPECT_EQ(drain(fds[1]), (Bytes{0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x01}));
    ASSERT_EQ(zxpeer::writeFrame(fds[0], nullptr, 0), 0);
    EXPECT_EQ(drain(fds[1]), (Bytes{0, 0, 0, 0}));
    Bytes tooBig(1048577);
    EXPECT_EQ(zxpeer::writeFrame(fds[0], tooBig.data(), tooBig.size()), -1);
    EXPECT_TRUE(drain(fds[1]).empty());
}

TEST_F(PeerFraming, ReadFrameTakesOneFrameAtATimeAndSkipsEmptyOnes)
{
    send(concat({Bytes{0, 0, 0, 0}, frameOf(bytesOf("one")), Bytes{0, 0, 0, 0}, frameOf(bytesOf("two"))}));
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 1);
    EXPECT_EQ(frame, bytesOf("one"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 1);
    EXPECT_EQ(frame, bytesOf("two"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 0), 0);
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 50), 0);
}

TEST_F(PeerFraming, ReadFrameFailsOnATooLargeLength)
{
    send({0x01, 0x00, 0x10, 0x00});
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), -1);
}

TEST_F(PeerFraming, ReadFrameFailsAtTheEndOfTheStream)
{
    Bytes cut = frameOf(bytesOf("cut short"));
    cut.resize(6);
    send(concat({frameOf(bytesOf("whole")), cut}));
    close(fds[0]);
    fds[0] = -1;
    Bytes frame;
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), 1);
    EXPECT_EQ(frame, bytesOf("whole"));
    EXPECT_EQ(zxpeer::readFrame(fds[1], &frame, 1000), -1);
}

TEST_F(PeerFraming, WritesToAClosedSocketFailWithoutSigpipe)
{
    std::signal(SIGPIPE, SIG_DFL);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(zxpeer::writeRaw(fds[0], "x", 1), -1);
    EXPECT_EQ(zxpeer::writeFrame(fds[0], "x", 1), -1);
}

}  // namespace
