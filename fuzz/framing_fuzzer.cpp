// Feeds the channel's frame reader an arbitrary byte stream in arbitrary
// pieces, takes each frame out as the channel read does (the first
// min(L, buffer size) bytes into the caller's buffer, the rest dropped), and
// compares everything with a plain model of the framing:
//   a 32-bit little-endian length L, then L bytes; 1 <= L <= 1048576;
//   L = 0 carries nothing and is skipped; a larger L breaks the stream for good.
//
// Input layout: byte 0 picks how many piece sizes follow (1 to 8), then those
// sizes (0: the whole rest), then a byte picking how many buffer sizes follow
// (1 to 4), then those sizes; everything after that is the stream. Pieces and
// buffer sizes are used in turn, round and round.
#include "framing.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct ModelFrame {
    std::size_t start;  // offset of the payload in the stream
    std::size_t length;
    std::size_t end;  // offset just past the payload
};

struct Model {
    std::vector<ModelFrame> frames;
    bool broken = false;
    bool idle = false;  // the stream ends between frames
};

Model modelOf(const uint8_t* stream, std::size_t size)
{
    Model model;
    std::size_t at = 0;
    while (size - at >= 4) {
        const uint32_t length = uint32_t(stream[at]) | uint32_t(stream[at + 1]) << 8
                                | uint32_t(stream[at + 2]) << 16 | uint32_t(stream[at + 3]) << 24;
        if (length > 1048576) {
            model.broken = true;
            return model;
        }
        if (size - at - 4 < length)
            return model;  // a frame that has only partly arrived
        if (length > 0)
            model.frames.push_back(ModelFrame{at + 4, length, at + 4 + length});
        at += 4 + length;
    }
    model.idle = at == size;
    return model;
}

struct Config {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> buffers;
};

// Takes the configuration bytes off the front of the input.
Config configOf(const uint8_t** data, std::size_t* size)
{
    Config config;
    auto take = [&](std::size_t fallback) -> std::size_t {
        if (*size == 0)
            return fallback;
        --*size;
        return *(*data)++;
    };
    const std::size_t pieceCount = take(0) % 8 + 1;
    for (std::size_t i = 0; i < pieceCount; ++i)
        config.pieces.push_back(take(0));
    const std::size_t bufferCount = take(0) % 4 + 1;
    for (std::size_t i = 0; i < bufferCount; ++i) {
        const std::size_t v = take(255);
        config.buffers.push_back(v < 128 ? v : (v - 128) * 64);
    }
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const Config config = configOf(&data, &size);
    // The stream in a block of exactly its size, so an over-read is reported.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
    if (size)
        std::memcpy(stream.get(), data, size);
    const Model model = modelOf(stream.get(), size);

    zx_frame_reader reader;
    zx_frame_reader_init(&reader);
    require(zx_frame_reader_idle(&reader), "a new reader is idle");

    std::size_t at = 0;  // bytes of the stream the reader has taken
    std::size_t frameIndex = 0;
    std::size_t pieceIndex = 0;
    std::size_t bufferIndex = 0;
    while (at < size && !zx_frame_reader_broken(&reader)) {
        std::size_t piece = config.pieces[pieceIndex++ % config.pieces.size()];
        if (piece == 0 || piece > size - at)
            piece = size - at;
        // A piece is handed over again, minus what was taken, until it is used
        // up: the caller keeps what the reader did not take.
        const std::size_t pieceEnd = at + piece;
        while (at < pieceEnd) {
            const std::size_t wanted = zx_frame_reader_wanted(&reader);
            require(wanted > 0, "a reader with nothing waiting wants bytes");
            const std::size_t offered = pieceEnd - at;
            const std::size_t used = zx_frame_reader_feed(&reader, stream.get() + at, offered);
            require(used <= offered, "takes no more than offered");
            at += used;

            std::size_t length = 0;
            const uint8_t* frame = zx_frame_reader_frame(&reader, &length);
            if (zx_frame_reader_broken(&reader)) {
                require(frame == nullptr, "no frame from a broken stream");
                break;
            }
            if (frame == nullptr) {
                require(used == offered, "takes everything while no frame is whole");
                continue;
            }
            require(frameIndex < model.frames.size(), "no frame the model lacks");
            const ModelFrame& expected = model.frames[frameIndex++];
            require(at == expected.end, "takes no byte past a whole frame");
            require(length == expected.length, "frame length");
            require(zx_frame_reader_wanted(&reader) == 0, "wants nothing while a frame waits");
            require(zx_frame_reader_feed(&reader, stream.get() + at, pieceEnd - at) == 0,
                    "takes nothing while a frame waits");

            const std::size_t bufferSize = config.buffers[bufferIndex++ % config.buffers.size()];
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
            const std::size_t copied = length < bufferSize ? length : bufferSize;
            std::memcpy(buffer.get(), frame, copied);
            require(std::memcmp(buffer.get(), stream.get() + expected.start, copied) == 0,
                    "frame bytes as sent");
            zx_frame_reader_next(&reader);
            require(zx_frame_reader_frame(&reader, &length) == nullptr, "the frame is dropped");
            require(zx_frame_reader_idle(&reader), "idle right after a frame");
        }
    }

    require(frameIndex == model.frames.size(), "every whole frame delivered");
    require(bool(zx_frame_reader_broken(&reader)) == model.broken,
            "broken exactly when the model is");
    if (model.broken) {
        require(zx_frame_reader_wanted(&reader) == 0, "a broken stream wants nothing");
        require(zx_frame_reader_feed(&reader, stream.get(), size) == 0,
                "a broken stream takes nothing");
        require(!zx_frame_reader_idle(&reader), "a broken stream is not idle");
    } else {
        require(at == size, "every byte taken");
        require(bool(zx_frame_reader_idle(&reader)) == model.idle, "idle exactly between frames");
    }
    zx_frame_reader_free(&reader);

    if (size >= 4) {
        uint8_t header[ZX_FRAME_HEADER_SIZE];
        const uint32_t value = zx_frame_get_length(stream.get());
        zx_frame_put_length(header, value);
        require(std::memcmp(header, stream.get(), 4) == 0, "length field round trip");
    }
    return 0;
}
