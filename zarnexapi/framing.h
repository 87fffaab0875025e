/* Framing of the channel's byte stream: a 32-bit little-endian length L, then
 * L bytes. Internal to the library and its peer module; not installed.
 *
 * The reader is fed the stream in pieces of any size and hands back whole
 * frames. It touches no descriptor, so it can be driven by anything. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZX_FRAME_HEADER_SIZE 4u
#define ZX_FRAME_MAX 1048576u

void zx_frame_put_length(uint8_t header[ZX_FRAME_HEADER_SIZE], uint32_t length);
uint32_t zx_frame_get_length(const uint8_t header[ZX_FRAME_HEADER_SIZE]);

struct zx_frame_reader {
    uint8_t header[ZX_FRAME_HEADER_SIZE];
    size_t header_have;
    uint32_t length;
    size_t have;
    uint8_t* payload;
    size_t capacity;
    int ready;
    int broken;
};

void zx_frame_reader_init(struct zx_frame_reader* r);
void zx_frame_reader_free(struct zx_frame_reader* r);

/* Takes bytes up to the end of one whole frame and returns how many it took.
 * It takes nothing more while a whole frame waits or once the stream is
 * broken, so the caller keeps the bytes it was not given back. Frames with
 * L = 0 are skipped. */
size_t zx_frame_reader_feed(struct zx_frame_reader* r, const void* data, size_t n);

/* The whole frame waiting, or NULL. */
const uint8_t* zx_frame_reader_frame(const struct zx_frame_reader* r, size_t* length);

/* Drops the frame waiting, making room for the next one. */
void zx_frame_reader_next(struct zx_frame_reader* r);

/* Non-zero once a length above ZX_FRAME_MAX arrived (or memory ran out);
 * the stream cannot be resynchronised after that. */
int zx_frame_reader_broken(const struct zx_frame_reader* r);

/* Non-zero when no byte of a frame is held: between frames. */
int zx_frame_reader_idle(const struct zx_frame_reader* r);

/* How many bytes complete the header or payload being read; 0 while a frame
 * waits or the stream is broken. Lets a reader take no byte past a frame. */
size_t zx_frame_reader_wanted(const struct zx_frame_reader* r);

#ifdef __cplusplus
}
#endif
