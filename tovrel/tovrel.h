// The relay window: its widgets and counters, the calls the relay thread
// uses to report back, and the relay thread itself.
#pragma once

#include <atomic>
#include <gtk/gtk.h>
#include <pthread.h>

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

// Builds, shows and wires up the window; returns it.
GtkWidget *build_main_window(void);

// A socket must never land on descriptor 0, which counts as no socket.
void open_std_fds(void);

// Initialises GLib threads and the GDK lock; call before gtk_init.
void init_gdk_threads(void);

// Adds n (> 0) to the counter in one atomic step, stopping at INT_MAX rather
// than wrapping; returns the total this addition produced.
int counter_add(std::atomic<int> *counter, int n);

gboolean on_delete_event(GtkWidget *widget, GdkEvent *event, gpointer data);
void on_destroy(GtkWidget *widget, gpointer data);
void on_start_clicked(GtkWidget *widget, gpointer data);
void on_clear_clicked(GtkWidget *widget, gpointer data);
void on_quit_clicked(GtkWidget *widget, gpointer data);

// lock: 1 from the relay thread (takes the GDK lock), 0 from a handler.
void show_msg(int lock, const char *title, const char *text);
void show_loc_port_stats(int lock, int value);
void show_rem_port_stats(int lock, int value);
void show_status(const char *text);
void enable_btn_start(void);

void *tcp_proxy(void *arg);
