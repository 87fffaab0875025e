// tovrel's tuning values: its pauses, timer slacks, waits and buffer sizes.
// Plain C macros with integer values and nothing else, so that the program,
// the benchmarks and their report (bench/report.py, through the C
// preprocessor) read the same numbers. The units are in the names.
#pragma once

// Connecting to the remote end: how many times, and how long each time, the
// relay thread waits for the connection to stand, with a pause between.
#define TOVREL_CONNECT_TRIES 100
#define TOVREL_CONNECT_WAIT_MS 100
#define TOVREL_CONNECT_PAUSE_US 100
// The polling loops' pauses when nothing is ready: waiting for a client, and
// relaying.
#define TOVREL_ACCEPT_PAUSE_US 250
#define TOVREL_IDLE_PAUSE_US 10
// The longest wait for a full send buffer to take more.
#define TOVREL_SEND_WAIT_MS 1000
// Bytes read at a time, and the relay thread's buffer.
#define TOVREL_RECV_SIZE 16384
#define TOVREL_RELAY_BUFFER_SIZE 32768
// The smallest send buffer a socket is left with when Linux's autotuning
// cannot give more (see tcp_send_buffer_wanted).
#define TOVREL_MIN_SEND_BUFFER 32768
// The repaint timer that keeps the counters moving on the screen should
// GTK's own repaint be starved, and the spacing of the main loop's turns.
#define TOVREL_REPAINT_MS 40
#define TOVREL_LOOP_SPACING_US 1000

// How late the kernel may end the relay thread's short pauses while bytes
// flow, traded between CPU and round trip (figures in bench/RESULTS.md). The
// default of 50 µs would turn each 10 µs pause into about 60.
#ifndef TOVREL_TIMER_SLACK_NS
#define TOVREL_TIMER_SLACK_NS 1000
#endif
// Once a polling loop has found nothing ready for this long, it is at rest,
// and its pauses may end as late as the rest slack allows: the relay's
// bounds how late the first byte after a quiet spell is seen, the wait for
// a client's how late the client is taken. Figures in bench/RESULTS.md. A build
// may set other values for measuring.
#ifndef TOVREL_REST_AFTER_US
#define TOVREL_REST_AFTER_US 10000
#endif
#ifndef TOVREL_RELAY_REST_SLACK_NS
#define TOVREL_RELAY_REST_SLACK_NS 3000000
#endif
#ifndef TOVREL_ACCEPT_REST_SLACK_NS
#define TOVREL_ACCEPT_REST_SLACK_NS 20000000
#endif
