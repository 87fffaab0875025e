// The relay window as main() starts it.
#pragma once

#include <gtk/gtk.h>

// A socket must never land on descriptor 0, which counts as no socket.
void open_std_fds(void);

// Initialises GLib threads and the GDK lock; call before gtk_init.
void init_gdk_threads(void);

// Builds, shows and wires up the window; returns it.
GtkWidget *build_main_window(void);
