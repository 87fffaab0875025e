/*
 * Fixes a time-out as an end on the monotonic clock, so a wait that is cut short can resume with
 * what is left.
 */
#include "deadline.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

static struct timespec monotonic_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

struct zx_deadline zx_deadline_after(long long ms)
{
    struct zx_deadline deadline = {ms < 0, monotonic_now()};

    if (ms > 0) {
        deadline.end.tv_sec += (time_t)(ms / 1000);
        deadline.end.tv_nsec += (long)(ms % 1000) * 1000000L;
        /* Carries into seconds: 1500 ms after 0.7 s ends at 2.2 s. */
        if (deadline.end.tv_nsec >= 1000000000L) {
            deadline.end.tv_sec++;
            deadline.end.tv_nsec -= 1000000000L;
        }
    }
    return deadline;
}

int zx_deadline_left_ms(const struct zx_deadline* deadline)
{
    struct timespec now;
    long long ns;
    long long ms;

    if (deadline->unlimited)
        return -1;
    now = monotonic_now();
    ns = (long long)(deadline->end.tv_sec - now.tv_sec) * 1000000000LL
         + (deadline->end.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    /* Rounds up: 1 ns left gives 1 ms, since 0 would mean the deadline has passed. */
    ms = (ns + 999999LL) / 1000000LL;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

int zx_wait_fd(int fd, short events, int stop_fd, int timeout_ms)
{
    struct pollfd pfd[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int ready = poll(pfd, stop_fd >= 0 ? 2 : 1, timeout_ms);

    if (ready == -1)
        return errno == EINTR ? 0 : -1;
    /* Tested before fd, so a stop wins when both are ready. */
    if (stop_fd >= 0 && pfd[1].revents != 0)
        return -2;
    return ready > 0 ? 1 : 0;
}
