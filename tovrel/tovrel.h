// tovrel's own declarations: the three calls main() makes, and what
// tovrel.cpp shares with the rest of the program and with the tests: the
// widgets and counters the window and the relay thread share, and the
// display functions.
#pragma once

#include "gdk_lock.h"

#include <gtk/gtk.h>

#include <atomic>
#include <pthread.h>

// A socket must never land on descriptor 0, which counts as no socket.
void open_std_fds(void);

// Builds, shows and wires up the window; returns it.
GtkWidget *build_main_window(void);

extern GtkWidget *g_tbx_loc_port;
extern GtkWidget *g_tbx_rem_ip;
extern GtkWidget *g_tbx_rem_port;
extern GtkWidget *g_tbx_loc_stats;
extern GtkWidget *g_tbx_rem_stats;
extern GtkWidget *g_btn_start;
extern GtkWidget *g_statusbar;
extern pthread_t g_tid;
extern std::atomic<int> g_loc_io_count;
extern std::atomic<int> g_rem_io_count;

// Adds n (> 0) to the counter in one atomic step, stopping at INT_MAX rather
// than wrapping; returns the total this addition produced.
int counter_add(std::atomic<int> *counter, int n);

// lock: 1 from the relay thread, 0 from a handler, which holds the GDK lock.
// From the relay thread (lock 1, and every call of show_status and
// enable_btn_start made off the main thread) a function hands its update to
// the main loop and returns without taking the GDK lock; show_msg returns
// once the user has answered the dialog. A counter's total handed over is
// shown while g_loc_io_count or g_rem_io_count still holds it, so a Clear
// that came after the addition that made it wins.
void show_msg(int lock, const char *title, const char *text);
void show_loc_port_stats(int lock, int value);
void show_rem_port_stats(int lock, int value);
void show_status(const char *text);
void enable_btn_start(void);
