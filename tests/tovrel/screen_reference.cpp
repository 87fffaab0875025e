// tovrel's own window, built by the same code, showing a text the tests
// want to find on the real program's screen: a status text, or a dialog as
// the relay thread shows it. The tests compare the pixels of the two.
//
//   tovrel_screen_reference --status TEXT
//   tovrel_screen_reference --dialog TITLE TEXT
//
// TEXT may hold "\n" for a line break. Runs until it is stopped.
#include "tovrel.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string unescaped(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (p[0] == '\\' && p[1] == 'n') {
            out += '\n';
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string title, text;

gboolean show_dialog(gpointer)
{
    show_msg(0, title.c_str(), text.c_str());
    return FALSE;
}

}  // namespace

int main(int argc, char **argv)
{
    open_std_fds();
    init_gdk_threads();
    gtk_init(&argc, &argv);
    bool status = argc == 3 && strcmp(argv[1], "--status") == 0;
    bool dialog = argc == 4 && strcmp(argv[1], "--dialog") == 0;
    if (!status && !dialog) {
        fprintf(stderr, "usage: %s --status TEXT | --dialog TITLE TEXT\n", argv[0]);
        return 2;
    }
    build_main_window();
    if (status) {
        gtk_statusbar_push(GTK_STATUSBAR(g_statusbar), 1, unescaped(argv[2]).c_str());
    } else {
        title = argv[2];
        text = unescaped(argv[3]);
        gdk_threads_add_idle(show_dialog, NULL);
    }
    gdk_threads_enter();
    gtk_main();
    gdk_threads_leave();
    return 0;
}
