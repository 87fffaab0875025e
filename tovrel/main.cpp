#include "tovrel.h"

int main(int argc, char *argv[])
{
    open_std_fds();
    // Deprecated since threads are always on, but still the documented way
    // for a GTK 2 program that uses the GDK lock.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_thread_init(NULL);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_threads_init();
    gtk_init(&argc, &argv);
    build_main_window();
    gdk_threads_enter();
    gtk_main();
    gdk_threads_leave();
    return 0;
}
