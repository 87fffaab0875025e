// The GDK lock as tovrel takes it, and the window's closing state that the
// lock checks: once the window is closing, a relay thread that comes for the
// lock waits for the end of the process instead.
#pragma once

// Initialises GLib threads and the GDK lock; call before gtk_init, on the
// thread that runs gtk_main, which it takes for the main thread.
void init_gdk_threads(void);

bool on_main_thread(void);

// Called with the GDK lock held, by the handlers that end the window.
void mark_window_closing(void);
bool window_is_open(void);
