/*
 * Runs the relay's window until it ends.
 */
#include "tovrel.h"

int main(int argc, char *argv[])
{
    // Keeps later sockets off descriptor 0, which tcp_close skips.
    open_std_fds();
    init_gdk_threads();
    gtk_init(&argc, &argv);
    build_main_window();
    gdk_threads_enter();
    gtk_main();
    gdk_threads_leave();
    return 0;
}
