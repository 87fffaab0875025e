#include "gdk_lock.h"

#include <gtk/gtk.h>

#include <atomic>
#include <pthread.h>
#include <unistd.h>

// The GDK lock as a plain pthread mutex rather than GLib's futex-based one:
// the same non-recursive lock, but one that ThreadSanitizer can see, so it
// does not take every widget call made under the lock for a race.
static pthread_mutex_t gdk_lock = PTHREAD_MUTEX_INITIALIZER;

// The main thread owns the widgets, and GTK frees them inside the main loop
// when the window is destroyed, before gtk_main returns; after that the
// process ends while the relay thread may still be at work. So once the
// window is closing, a relay thread that comes for the lock (to read an
// entry) gives it back and waits for the end of the process, never touching
// a widget again; what the display functions hand to the main loop is
// dropped. Written with the lock held.
enum window_state { window_open, window_closing };
static std::atomic<int> g_window_state{window_open};
static pthread_t g_main_thread;

static void park_for_good(void)
{
    for (;;)
        pause();
}

bool on_main_thread(void)
{
    return pthread_equal(pthread_self(), g_main_thread);
}

static void gdk_lock_enter(void)
{
    pthread_mutex_lock(&gdk_lock);
    if (on_main_thread())
        return;
    if (g_window_state.load() == window_closing) {
        pthread_mutex_unlock(&gdk_lock);
        park_for_good();
    }
}

static void gdk_lock_leave(void)
{
    pthread_mutex_unlock(&gdk_lock);
}

void mark_window_closing(void)
{
    g_window_state.store(window_closing);
}

bool window_is_open(void)
{
    return g_window_state.load() == window_open;
}

void init_gdk_threads(void)
{
    g_main_thread = pthread_self();
    // Deprecated since threads are always on, but still the documented way
    // for a GTK 2 program that uses the GDK lock.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_thread_init(NULL);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_threads_set_lock_functions(gdk_lock_enter, gdk_lock_leave);
    gdk_threads_init();
}
