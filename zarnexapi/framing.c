/*
 * Converts a length to four header bytes and back, and rebuilds frames from a stream cut at
 * arbitrary points. A reader must be initialised first; its header_have below 4 means the header
 * is being gathered, at 4 the payload is. Feeding fills either part, start_payload makes the
 * switch, and a finished frame blocks further intake until zx_frame_reader_next is called.
 */
#include "framing.h"

#include <stdlib.h>
#include <string.h>

void zx_frame_put_length(uint8_t header[ZX_FRAME_HEADER_SIZE], uint32_t length)
{
    /* Shifts give the same byte order on every machine: 258 becomes 02 01 00 00. */
    header[0] = (uint8_t)(length & 0xFF);
    header[1] = (uint8_t)((length >> 8) & 0xFF);
    header[2] = (uint8_t)((length >> 16) & 0xFF);
    header[3] = (uint8_t)((length >> 24) & 0xFF);
}

uint32_t zx_frame_get_length(const uint8_t header[ZX_FRAME_HEADER_SIZE])
{
    /* Each byte is widened before its shift, because a uint8_t promotes to int and 0x80 shifted by
       24 would overflow that. */
    return (uint32_t)header[0] | ((uint32_t)header[1] << 8) | ((uint32_t)header[2] << 16)
           | ((uint32_t)header[3] << 24);
}

void zx_frame_reader_init(struct zx_frame_reader* r)
{
    memset(r, 0, sizeof *r);
}

void zx_frame_reader_free(struct zx_frame_reader* r)
{
    free(r->payload);
    zx_frame_reader_init(r);
}

static void start_payload(struct zx_frame_reader* r)
{
    uint32_t length = zx_frame_get_length(r->header);

    /* An empty frame never becomes ready; with header_have cleared, the same feed goes on to the
       next header. */
    if (length == 0) {
        r->header_have = 0;
        return;
    }
    if (length > ZX_FRAME_MAX) {
        r->broken = 1;
        return;
    }
    if (length > r->capacity) {
        /* The result goes to `grown` first: on failure the old buffer is still held by r->payload
           and can be freed later. */
        uint8_t* grown = realloc(r->payload, length);
        if (grown == NULL) {
            r->broken = 1;
            return;
        }
        r->payload = grown;
        r->capacity = length;
    }
    r->length = length;
    r->have = 0;
}

size_t zx_frame_reader_feed(struct zx_frame_reader* r, const void* data, size_t n)
{
    const uint8_t* bytes = data;
    size_t used = 0;

    while (used < n && !r->ready && !r->broken) {
        size_t take;
        if (r->header_have < ZX_FRAME_HEADER_SIZE) {
            take = ZX_FRAME_HEADER_SIZE - r->header_have;
            if (take > n - used)
                take = n - used;
            memcpy(r->header + r->header_have, bytes + used, take);
            r->header_have += take;
            used += take;
            if (r->header_have == ZX_FRAME_HEADER_SIZE)
                start_payload(r);
        } else {
            take = r->length - r->have;
            if (take > n - used)
                take = n - used;
            memcpy(r->payload + r->have, bytes + used, take);
            r->have += take;
            used += take;
            if (r->have == r->length)
                r->ready = 1;
        }
    }
    return used;
}

const uint8_t* zx_frame_reader_frame(const struct zx_frame_reader* r, size_t* length)
{
    if (!r->ready)
        return NULL;
    *length = r->length;
    return r->payload;
}

void zx_frame_reader_next(struct zx_frame_reader* r)
{
    if (!r->ready)
        return;
    /* The payload buffer and its capacity are kept for reuse, so a pointer from
       zx_frame_reader_frame must not be used once feeding resumes. */
    r->ready = 0;
    r->header_have = 0;
    r->length = 0;
    r->have = 0;
}

int zx_frame_reader_broken(const struct zx_frame_reader* r)
{
    return r->broken;
}

int zx_frame_reader_idle(const struct zx_frame_reader* r)
{
    return r->header_have == 0 && !r->ready && !r->broken;
}

size_t zx_frame_reader_wanted(const struct zx_frame_reader* r)
{
    if (r->ready || r->broken)
        return 0;
    if (r->header_have < ZX_FRAME_HEADER_SIZE)
        return ZX_FRAME_HEADER_SIZE - r->header_have;
    return r->length - r->have;
}
