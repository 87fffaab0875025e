// The four calls against a peer on the other end of a real socket.
#include "support.h"
#include "waitbound.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A read that waits on past its time-out is ended, with the program, by its
// bound (channelbounds.cpp): the time-out and waitSlackSeconds on top. Half
// that slack over the time-out tells such a read in the test itself, and
// leaves a loaded machine seconds to spare.
constexpr long long overrunMs = waitSlackSeconds * 1000 / 2;

// What one read gave. For reads a nonzero rc is success, the reverse of writes, where 0 is
// success. A success with count 0 is a time-out.
struct ReadResult {
    int rc;
    uint32_t count;
    Bytes data;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library finds the socket's directory through this variable, so it is set before the
        // channel is opened.
        env.set("ZARNEX_VC_DIR", dir.path());
        std::string error;
        listenFd = zxpeer::listenChannel(dir.path(), "velmora", &error);
        ASSERT_GE(listenFd, 0) << error;
        channel = openServed(listenFd, "velmora", &peerFd);
        ASSERT_NE(channel, nullptr);
        ASSERT_GE(peerFd, 0);
    }

    // GoogleTest runs this even when an assertion in SetUp() failed, so each handle is checked
    // before it is closed.
    void TearDown() override
    {
        if (channel)
            WTSVirtualChannelClose(channel);
        closePeer();
        if (listenFd >= 0)
            close(listenFd);
    }

    void closePeer()
    {
        if (peerFd >= 0)
            close(peerFd);
        // Marks the descriptor as closed, so that TearDown() does not close it again after a test
        // that already did.
        peerFd = -1;
    }

    // Sends the bytes as they are, without a length in front. Tests add it with framed() or leave
    // frames incomplete on purpose.
    void peerSends(const Bytes& bytes)
    {
        ASSERT_EQ(zxpeer::writeRaw(peerFd, bytes.data(), bytes.size()), 0);
    }

    ReadResult read(uint32_t timeoutMs, uint32_t bufferSize)
    {
        // Sixteen extra bytes of 0xEE follow the size given to the call and must come back
        // unchanged. The count starts with an unlikely value, so a call that fails to set it is
        // noticed.
        Bytes buffer(bufferSize + 16, 0xEE);
        uint32_t count = 0xDEADBEEF;
        int rc = WTSVirtualChannelRead(channel, timeoutMs, reinterpret_cast<char*>(buffer.data()),
                                       bufferSize, &count);
        // Nothing may be written past the size given.
        for (std::size_t i = bufferSize; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the buffer";
        // Keeps the bytes reported as read, but no more than the buffer size. A count left at its
        // starting value would otherwise grow the vector to gigabytes.
        buffer.resize(count <= bufferSize ? count : bufferSize);
        return {rc, count, buffer};
    }

    int write(const Bytes& bytes, uint32_t* count = nullptr)
    {
        uint32_t ignored;
        return WTSVirtualChannelWrite(channel, reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size()),
                                      count ? count : &ignored);
    }

    void expectFrame(const Bytes& payload, uint32_t timeoutMs = 1000)
    {
        ReadResult r = read(timeoutMs, 4096);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.data, payload);
    }

    // A time-out and a broken channel both give count 0; the nonzero rc is what says the channel
    // still works.
    void expectTimeOut(uint32_t timeoutMs = 0)
    {
        ReadResult r = read(timeoutMs, 4096);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.count, 0u);
    }

    // Both directions must fail once the channel is broken. The count starts at 77 to show that
    // the failed write resets it.
    void expectBroken()
    {
        ReadResult r = read(0, 4096);
        EXPECT_EQ(r.rc, 0) << "read on a failed channel";
        EXPECT_EQ(r.count, 0u);
        uint32_t count = 77;
        EXPECT_NE(write(bytesOf("x"), &count), 0) << "write on a failed channel";
        EXPECT_EQ(count, 0u);
    }

    ScopedEnv env;
    TempDir dir;
    int listenFd = -1;
    int peerFd = -1;
    void* channel = nullptr;
};

TEST_F(ChannelTest, WriteSendsOneFrameByteForByte)
{
    // The list request of the velmora channel inside its frame.
    uint32_t count = 0;
    ASSERT_EQ(write({0x01, 0x00, 0x00, 0x00, 0x01}, &count), 0);
    EXPECT_EQ(count, 5u);
    // The five bytes are preceded by their length, 5, as four bytes with the lowest first. The
    // reported count covers the payload only, not those four.
    EXPECT_EQ(drain(peerFd), (Bytes{0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));

    Bytes everyByte(256);
    for (std::size_t i = 0; i < 256; ++i)
        everyByte[i] = static_cast<uint8_t>(255 - i);
    // 256 bytes also need the second byte of the length: 00 01 00 00.
    ASSERT_EQ(write(everyByte, &count), 0);
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(drain(peerFd), framed(everyByte));
}

TEST_F(ChannelTest, ReadDeliversEachFrameByteForByte)
{
    Bytes everyByte(256);
    for (std::size_t i = 0; i < 256; ++i)
        everyByte[i] = static_cast<uint8_t>(i);
    // Two frames in one burst still come out one per read.
    peerSends(concat({framed(everyByte), framed(bytesOf("second"))}));
    expectFrame(everyByte);
    expectFrame(bytesOf("second"));
    // Nothing may be left over from the burst once both frames are out.
    expectTimeOut();
}

TEST_F(ChannelTest, LargestFrameTravelsBothWays)
{
    // 1048576 bytes is the largest payload allowed; TooLargeLength and the write limits test use
    // one more.
    Bytes big = patternOf(1048576, 7);
    Bytes received;
    // The peer reads at the same time, because a frame of this size need not fit in the socket's
    // buffers and the write could then wait for a reader that never starts.
    std::thread peer([&] { zxpeer::readFrame(peerFd, &received, deadlineMs); });
    uint32_t count = 0;
    EXPECT_EQ(write(big, &count), 0);
    peer.join();
    EXPECT_EQ(count, big.size());
    EXPECT_TRUE(received == big) << "the peer got " << received.size() << " bytes";

    std::thread sender([&] { zxpeer::writeFrame(peerFd, big.data(), big.size()); });
    ReadResult r = read(deadlineMs, 1048576);
    sender.join();
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.count, big.size());
    EXPECT_TRUE(r.data == big);
}

TEST_F(ChannelTest, TimeOutGivesCountZeroAndKeepsTheChannel)
{
    auto start = Clock::now();
    ReadResult r = read(300, 4096);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.count, 0u);
    // The read may not return early either; the upper bound below catches one that waits on.
    EXPECT_GE(elapsed.count(), 300);
    EXPECT_LT(elapsed.count(), 300 + overrunMs);

    peerSends(framed(bytesOf("after")));
    expectFrame(bytesOf("after"));
}

TEST_F(ChannelTest, PartialFrameDoesNotExtendTheDeadline)
{
    // The length announces 16 bytes but only two follow. Data has arrived, yet the frame is not
    // whole, so the read must time out as if nothing had come.
    peerSends({0x10, 0x00, 0x00, 0x00, 'a', 'b'});
    auto start = Clock::now();
    ReadResult r = read(300, 4096);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_GE(elapsed.count(), 300);
    EXPECT_LT(elapsed.count(), 300 + overrunMs);
}

TEST_F(ChannelTest, TimeOutZeroLooksOnlyAtWhatHasArrived)
{
    auto start = Clock::now();
    expectTimeOut(0);
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(tookMs, overrunMs);

    peerSends(framed(bytesOf("here")));
    expectFrame(bytesOf("here"), 0);
}

TEST_F(ChannelTest, InfiniteTimeOutWaitsForTheFrame)
{
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        zxpeer::writeFrame(peerFd, "late", 4);
    });
    ReadResult r = read(WTS_INFINITE_TIMEOUT, 64);
    sender.join();
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.data, bytesOf("late"));
}

TEST_F(ChannelTest, FrameInPiecesIsKeptAcrossReads)
{
    Bytes first = bytesOf("first frame");
    Bytes second = bytesOf("second");
    // The stream is 25 bytes: 4 + 11 for the first frame and 4 + 6 for the second. The cuts at 2,
    // 7 and 17 leave half a length, three payload bytes, and two bytes of the second length.
    Bytes stream = concat({framed(first), framed(second)});
    // Cut inside the header, inside the payload, and across the frame border.

    peerSends(Bytes(stream.begin(), stream.begin() + 2));
    expectTimeOut(20);
    peerSends(Bytes(stream.begin() + 2, stream.begin() + 7));
    expectTimeOut(0);
    peerSends(Bytes(stream.begin() + 7, stream.begin() + 17));
    // Byte 15 completes the first frame, so even a zero time-out delivers it. The two bytes beyond
    // it must be kept for the next read.
    expectFrame(first, 0);
    expectTimeOut(0);
    peerSends(Bytes(stream.begin() + 17, stream.end()));
    expectFrame(second, 0);
}

TEST_F(ChannelTest, FrameFedOneByteAtATime)
{
    Bytes payload = patternOf(40, 3);
    Bytes stream = framed(payload);
    // Sends all but the last of the 44 bytes, and each read in between must report a time-out
    // without losing what has been collected.
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        peerSends({stream[i]});
        expectTimeOut(0);
    }
    peerSends({stream.back()});
    expectFrame(payload, 0);
}

TEST_F(ChannelTest, FrameLongerThanTheBufferIsCutAndTheRestDropped)
{
    peerSends(concat({framed(bytesOf("0123456789")), framed(bytesOf("next"))}));
    // Four of ten bytes fit. The other six are dropped and not handed out by the next read, which
    // must start at the following frame.
    ReadResult r = read(1000, 4);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(r.data, bytesOf("0123"));
    expectFrame(bytesOf("next"));
}

// A read with no buffer at all has room for nothing: the waiting frame is
// dropped whole, as any frame's bytes past the buffer are.
TEST_F(ChannelTest, ReadWithoutABufferDropsTheFrame)
{
    peerSends(concat({framed(bytesOf("dropped")), framed(bytesOf("next"))}));
    uint32_t count = 77;
    EXPECT_NE(WTSVirtualChannelRead(channel, 1000, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    expectFrame(bytesOf("next"));
    expectTimeOut();
}

TEST_F(ChannelTest, RestOfACutFrameArrivingLaterIsDroppedToo)
{
    Bytes frame = framed(bytesOf("0123456789"));
    // Eight bytes are the length and "0123", as much as the buffer takes. The read still has to
    // wait for the whole frame before it delivers the cut one.
    peerSends(Bytes(frame.begin(), frame.begin() + 8));
    ReadResult early = read(0, 4);
    EXPECT_NE(early.rc, 0);
    EXPECT_EQ(early.count, 0u);

    peerSends(concat({Bytes(frame.begin() + 8, frame.end()), framed(bytesOf("next"))}));
    ReadResult r = read(1000, 4);
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.data, bytesOf("0123"));
    expectFrame(bytesOf("next"));
    expectTimeOut();
}

TEST_F(ChannelTest, EmptyFramesAreSkipped)
{
    // A length of zero and no payload. Delivered to the caller it would give count 0 and look like
    // a time-out, so it is passed over.
    Bytes empty = {0, 0, 0, 0};
    peerSends(empty);
    expectTimeOut(20);
    peerSends(concat({empty, empty, framed(bytesOf("z")), empty}));
    expectFrame(bytesOf("z"));
    expectTimeOut();
    peerSends(framed(bytesOf("still fine")));
    expectFrame(bytesOf("still fine"));
}

class TooLargeLength : public ChannelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TooLargeLength, BreaksTheChannelForGood)
{
    uint32_t n = GetParam();
    // The length goes out lowest byte first, followed by two bytes of payload. The values are one
    // over the limit, and two that turn negative if held in a signed 32-bit integer.
    peerSends({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24), 'x', 'y'});
    ReadResult r = read(1000, 4096);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 0u);
    // A sound frame afterwards does not revive it.
    peerSends(framed(bytesOf("ok")));
    expectBroken();
}

INSTANTIATE_TEST_SUITE_P(Lengths, TooLargeLength,
                         ::testing::Values(1048577u, 0x80000000u, 0xFFFFFFFFu));

class PeerClosesMidFrame : public ChannelTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PeerClosesMidFrame, FailsAfterTheWholeFramesBefore)
{
    Bytes cut = framed(bytesOf("never whole"));
    // The whole frame is 15 bytes. Cut to 9 it keeps its length and 5 of its 11 payload bytes.
    cut.resize(GetParam());
    peerSends(concat({framed(bytesOf("one")), framed(bytesOf("two")), cut}));
    closePeer();
    // Frames that arrived whole are still delivered after the peer has closed; the failure comes
    // when they are used up.
    expectFrame(bytesOf("one"));
    expectFrame(bytesOf("two"));
    ReadResult r = read(1000, 4096);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 0u);
    expectBroken();
}

// 0: closed between frames; 2: inside the header; 9: inside the payload.
INSTANTIATE_TEST_SUITE_P(CutAt, PeerClosesMidFrame, ::testing::Values(0u, 2u, 9u));

TEST_F(ChannelTest, PeerClosingWhileWaitingFailsTheRead)
{
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closePeer();
    });
    // A time-out long enough that half of it is a margin a loaded machine
    // keeps, while a read that waits it out still takes twice that.
    const uint32_t timeoutMs = deadlineMs;
    auto start = Clock::now();
    ReadResult r = read(timeoutMs, 64);
    closer.join();
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.rc, 0);
    EXPECT_LT(tookMs, timeoutMs / 2) << "waited out the time-out";
}

TEST_F(ChannelTest, WriteToAPeerThatWentAwayFailsWithoutSigpipe)
{
    // With the default action a SIGPIPE would end this test program.
    std::signal(SIGPIPE, SIG_DFL);
    closePeer();
    // The listening socket goes too, and is set to -1 so that TearDown() does not close it a
    // second time.
    close(listenFd);
    listenFd = -1;
    uint32_t count = 99;
    EXPECT_NE(write(bytesOf("anyone?"), &count), 0);
    EXPECT_EQ(count, 0u);
    expectBroken();
}

TEST_F(ChannelTest, WriteFailingPartWayBreaksTheChannel)
{
    std::signal(SIGPIPE, SIG_DFL);
    std::thread peer([&] {
        uint8_t some[1000];
        // Takes the first 1000 bytes and then closes, so the peer goes away while most of the 1
        // MiB frame is still to be sent.
        recv(peerFd, some, sizeof some, MSG_WAITALL);
        closePeer();
    });
    EXPECT_NE(write(patternOf(1048576, 1)), 0);
    peer.join();
    // After a frame was sent in part the stream has no sound frame border any more, so neither
    // direction may go on.
    expectBroken();
}

TEST_F(ChannelTest, WriteRefusesCountsOutsideTheFrameLimits)
{
    uint32_t count = 5;
    // Zero is refused because an empty frame would be skipped by the reader; 1048577 below is one
    // over the limit.
    EXPECT_NE(WTSVirtualChannelWrite(channel, "x", 0, &count), 0);
    EXPECT_EQ(count, 0u);
    Bytes tooBig(1048577, 'a');
    EXPECT_NE(write(tooBig, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(drain(peerFd).empty()) << "a refused write sent bytes";

    // Refusing a bad count is not a channel failure.
    EXPECT_EQ(write(bytesOf("fine"), &count), 0);
    EXPECT_EQ(drain(peerFd), framed(bytesOf("fine")));
}

TEST_F(ChannelTest, CloseEndsTheConnection)
{
    WTSVirtualChannelClose(channel);
    // Cleared so that TearDown() does not close the handle again.
    channel = nullptr;
    Bytes rest;
    EXPECT_EQ(zxpeer::readFrame(peerFd, &rest, 1000), -1);
}

TEST(ChannelNullHandle, EveryCallFails)
{
    uint32_t count = 3;
    EXPECT_NE(WTSVirtualChannelWrite(nullptr, "abc", 3, &count), 0);
    EXPECT_EQ(count, 0u);
    char buffer[8];
    // The write above has set the count to 0, so it is raised again to show that the read resets
    // it too.
    count = 3;
    EXPECT_EQ(WTSVirtualChannelRead(nullptr, 0, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(WTSVirtualChannelClose(nullptr), 0);
}

}  // namespace
