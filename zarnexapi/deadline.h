/* Deadlines on the monotonic clock, and the one wait on a descriptor that
 * the library, its endpoint helpers and the peer module share. Internal to
 * the library and its peer module; not installed. */
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zx_deadline {
    int unlimited;
    struct timespec end;
};

/* The moment `ms` milliseconds from now; a negative `ms` never comes. */
struct zx_deadline zx_deadline_after(long long ms);

/* What is left of `deadline` as a poll() time-out: -1 for none, else the
 * milliseconds left rounded up, so that a wait never ends before it; 0 once
 * it has passed. */
int zx_deadline_left_ms(const struct zx_deadline* deadline);

/* Waits until `fd` has one of `events` (POLLIN, POLLOUT) or an error or
 * hang-up, for at most `timeout_ms` (-1: without limit), also watching
 * `stop_fd` unless it is -1. 1 when `fd` is ready, 0 when the time ran out
 * or a signal came, -2 once `stop_fd` is readable, -1 on failure. */
int zx_wait_fd(int fd, short events, int stop_fd, int timeout_ms);

#ifdef __cplusplus
}
#endif
