// The frame reader on its own, fed a byte stream in pieces of every size.
#include "support.h"

#include "framing.h"

#include <gtest/gtest.h>

namespace {

// Feeds `stream` in pieces of `piece` bytes, keeping what the reader did not
// take for the next round, as a caller must.
std::vector<Bytes> framesOf(const Bytes& stream, std::size_t piece, bool* broken)
{
    zx_frame_reader reader;
    zx_frame_reader_init(&reader);
    std::vector<Bytes> frames;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        std::size_t n = std::min(piece, stream.size() - offset);
        std::size_t end = offset + n;
        // One piece can hold several frames, or the end of one and the start of the next, so the
        // reader is offered the rest of the piece until it is used up.
        while (offset < end) {
            std::size_t used = zx_frame_reader_feed(&reader, stream.data() + offset, end - offset);
            offset += used;
            std::size_t length;
            const uint8_t* frame = zx_frame_reader_frame(&reader, &length);
            if (frame != nullptr) {
                // The payload is copied out before the reader is told to go on; until then it
                // takes no more bytes.
                frames.emplace_back(frame, frame + length);
                zx_frame_reader_next(&reader);
            } else if (used == 0) {
                // No bytes taken and no frame waiting means that the reader is stuck, as after a
                // bad length. The check below then ends the outer loop, which would otherwise
                // offer the same bytes forever.
                break;
            }
        }
        if (zx_frame_reader_broken(&reader))
            break;
    }
    *broken = zx_frame_reader_broken(&reader) != 0;
    zx_frame_reader_free(&reader);
    return frames;
}

TEST(FrameReader, SameFramesWhateverThePieces)
{
    std::vector<Bytes> payloads = {bytesOf("a"), patternOf(300, 1), patternOf(70000, 2),
                                   bytesOf("end")};
    // Four zero bytes are a frame of length 0. They stand before, between and after the payloads,
    // and the reader must pass over them without reporting a frame.
    Bytes stream = Bytes{0, 0, 0, 0};
    for (const Bytes& p : payloads)
        stream = concat({stream, framed(p), Bytes{0, 0, 0, 0}});

    // Pieces of 1, 2 and 3 bytes split the 4-byte length itself, while the last size hands over
    // all frames at once.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                              std::size_t(7), std::size_t(4096), stream.size()}) {
        // Starts as true so that the check below fails unless the call clears it.
        bool broken = true;
        EXPECT_EQ(framesOf(stream, piece, &broken), payloads) << "pieces of " << piece;
        EXPECT_FALSE(broken);
    }
}

TEST(FrameReader, TakesNoBytePastAWholeFrame)
{
    Bytes stream = concat({framed(bytesOf("abc")), framed(bytesOf("de"))});
    zx_frame_reader reader;
    zx_frame_reader_init(&reader);
    // 4 length bytes and the 3 of "abc"; the second frame takes 4 + 2 = 6.
    EXPECT_EQ(zx_frame_reader_feed(&reader, stream.data(), stream.size()), 7u);
    EXPECT_EQ(zx_frame_reader_feed(&reader, stream.data() + 7, stream.size() - 7), 0u)
        << "took bytes while a frame waits";
    EXPECT_EQ(zx_frame_reader_wanted(&reader), 0u);
    zx_frame_reader_next(&reader);
    EXPECT_TRUE(zx_frame_reader_idle(&reader));
    EXPECT_EQ(zx_frame_reader_wanted(&reader), 4u);
    EXPECT_EQ(zx_frame_reader_feed(&reader, stream.data() + 7, stream.size() - 7), 6u);
    std::size_t length = 0;
    const uint8_t* frame = zx_frame_reader_frame(&reader, &length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Bytes(frame, frame + length), bytesOf("de"));
    zx_frame_reader_free(&reader);
}

TEST(FrameReader, LengthLimit)
{
    bool broken = false;
    Bytes largest = {0x00, 0x00, 0x10, 0x00};  // 1048576: allowed, merely incomplete
    EXPECT_TRUE(framesOf(largest, 1, &broken).empty());
    EXPECT_FALSE(broken);

    // The length is little-endian, so 01 00 10 00 is 0x100001 = 1048577, one above the limit. The
    // frame before it must still come out, and the one after it must not.
    Bytes stream =
        concat({framed(bytesOf("ok")), Bytes{0x01, 0x00, 0x10, 0x00}, framed(bytesOf("lost"))});
    std::vector<Bytes> frames = framesOf(stream, 3, &broken);
    EXPECT_TRUE(broken);
    EXPECT_EQ(frames, std::vector<Bytes>{bytesOf("ok")});

    zx_frame_reader reader;
    zx_frame_reader_init(&reader);
    Bytes bad = {0xFF, 0xFF, 0xFF, 0xFF, 'x'};
    EXPECT_EQ(zx_frame_reader_feed(&reader, bad.data(), bad.size()), 4u);
    EXPECT_TRUE(zx_frame_reader_broken(&reader));
    // A broken reader stays broken and takes nothing more.
    EXPECT_EQ(zx_frame_reader_feed(&reader, bad.data() + 4, 1), 0u);
    zx_frame_reader_free(&reader);
}

}  // namespace
