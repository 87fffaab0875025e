#include "gui_harness.h"
#include "realfunction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// How often a thread other than the main one has asked the main loop for a
// turn: the display functions' hand-over ends with that, so a thread of the
// test playing the relay thread has handed its update over once it counts.
// Waited for without a turn of the loop, which would take the update.
struct TurnsAsked {
    std::mutex lock;
    std::condition_variable changed;
    int off_main = 0;

    bool wait_for_more_than(int count)
    {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, std::chrono::milliseconds(deadlineMs),
                                [&] { return off_main > count; });
    }
};
TurnsAsked turns_asked;

extern "C" void g_source_set_ready_time(GSource *source, gint64 ready_time)
{
    static const auto real = realFunction<void (*)(GSource *, gint64)>("g_source_set_ready_time");
    real(source, ready_time);
    if (!on_main_thread()) {
        std::lock_guard<std::mutex> held(turns_asked.lock);
        turns_asked.off_main++;
        turns_asked.changed.notify_all();
    }
}

namespace {

// Where one child of the table is expected. The edges are grid lines, so right and bottom are
// exclusive: 0, 1, 0, 1 is the top left cell, and 0, 2, 7, 8 spans the first two columns of the
// last row.
struct Cell {
    const char *what;
    guint left, right, top, bottom;
};

// The window is a GtkBin, so its one child is the table; TopLevelSettings checks that. The pointer
// is borrowed and must not be unreferenced.
GtkWidget *table()
{
    return gtk_bin_get_child(GTK_BIN(harness.window));
}

// Attachments, options and padding belong to the pairing of child and table, so they are read
// through the container. A guint fits them all, the option flags included. The child must already
// be in the table.
guint child_prop(GtkWidget *child, const char *name)
{
    guint value = 0;
    gtk_container_child_get(GTK_CONTAINER(table()), child, name, &value, NULL);
    return value;
}

// Gives NULL when no label has the text; with duplicates the last one in the list wins.
GtkWidget *label_with(const char *text)
{
    GtkWidget *found = NULL;
    GList *children = gtk_container_get_children(GTK_CONTAINER(table()));
    for (GList *l = children; l; l = l->next)
        if (GTK_IS_LABEL(l->data) && g_strcmp0(gtk_label_get_text(GTK_LABEL(l->data)), text) == 0)
            found = GTK_WIDGET(l->data);
    // Only the list belongs to the caller, not the widgets in it, so found stays valid.
    g_list_free(children);
    return found;
}

TEST(Window, TopLevelSettings)
{
    GtkWindow *w = GTK_WINDOW(harness.window);
    EXPECT_STREQ(gtk_window_get_title(w), "Tcp Proxy Version 1.0");
    EXPECT_EQ(gtk_window_get_window_type(w), GTK_WINDOW_TOPLEVEL);
    gint width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_FALSE(gtk_window_get_resizable(w));
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(w)), 5u);
    // Starts at a value other than the expected one, so a read that leaves it alone fails the
    // comparison.
    GtkWindowPosition position = GTK_WIN_POS_NONE;
    g_object_get(G_OBJECT(w), "window-position", &position, NULL);
    EXPECT_EQ(position, GTK_WIN_POS_CENTER);
    EXPECT_TRUE(gtk_widget_get_mapped(harness.window));

    GList *children = gtk_container_get_children(GTK_CONTAINER(w));
    // Has to stop the test on failure: an empty list is NULL, and children->data is read next.
    ASSERT_EQ(g_list_length(children), 1u);
    EXPECT_TRUE(GTK_IS_TABLE(children->data));
    g_list_free(children);
}

TEST(Window, TableOfEightRowsThreeColumns)
{
    guint rows = 0, columns = 0;
    gtk_table_get_size(GTK_TABLE(table()), &rows, &columns);
    EXPECT_EQ(rows, 8u);
    EXPECT_EQ(columns, 3u);
    EXPECT_FALSE(gtk_table_get_homogeneous(GTK_TABLE(table())));
    EXPECT_EQ(gtk_table_get_default_row_spacing(GTK_TABLE(table())), 0u);
    EXPECT_EQ(gtk_table_get_default_col_spacing(GTK_TABLE(table())), 0u);
    GList *children = gtk_container_get_children(GTK_CONTAINER(table()));
    // Five labels, five entries, the button box and the status bar: the same twelve that
    // EveryChildInItsCell places, so no child goes unchecked.
    EXPECT_EQ(g_list_length(children), 12u);
    g_list_free(children);
}

TEST(Window, EveryChildInItsCell)
{
    // The box has no global of its own and is reached through a button inside it.
    GtkWidget *button_box = gtk_widget_get_parent(g_btn_start);
    // clang-format off
    struct {
        GtkWidget *child;
        Cell cell;
    } cells[] = {
        {label_with("Local port"), {"Local port", 0, 1, 0, 1}},
        {label_with("Remote IP"), {"Remote IP", 0, 1, 1, 2}},
        {label_with("Remote port"), {"Remote port", 0, 1, 2, 3}},
        {label_with("Local port recv stats"), {"Local port recv stats", 0, 1, 3, 4}},
        {label_with("Remote port recv stats"), {"Remote port recv stats", 0, 1, 4, 5}},
        {g_tbx_loc_port, {"g_tbx_loc_port", 1, 2, 0, 1}},
        {g_tbx_rem_ip, {"g_tbx_rem_ip", 1, 2, 1, 2}},
        {g_tbx_rem_port, {"g_tbx_rem_port", 1, 2, 2, 3}},
        {g_tbx_loc_stats, {"g_tbx_loc_stats", 1, 2, 3, 4}},
        {g_tbx_rem_stats, {"g_tbx_rem_stats", 1, 2, 4, 5}},
        {button_box, {"button box", 1, 2, 6, 7}},
        {g_statusbar, {"status bar", 0, 2, 7, 8}},
    };
    // clang-format on
    for (auto &c : cells) {
        SCOPED_TRACE(c.cell.what);
        ASSERT_NE(c.child, nullptr);
        // Both assertions come before child_prop, which can only ask the table about its own
        // children.
        ASSERT_EQ(gtk_widget_get_parent(c.child), table());
        EXPECT_EQ(child_prop(c.child, "left-attach"), c.cell.left);
        EXPECT_EQ(child_prop(c.child, "right-attach"), c.cell.right);
        EXPECT_EQ(child_prop(c.child, "top-attach"), c.cell.top);
        EXPECT_EQ(child_prop(c.child, "bottom-attach"), c.cell.bottom);
        // An exact comparison: GTK_EXPAND added to GTK_FILL would fail it.
        EXPECT_EQ(child_prop(c.child, "x-options"), (guint)GTK_FILL);
        EXPECT_EQ(child_prop(c.child, "y-options"), (guint)GTK_FILL);
        EXPECT_EQ(child_prop(c.child, "x-padding"), 5u);
        EXPECT_EQ(child_prop(c.child, "y-padding"), 0u);
        if (GTK_IS_LABEL(c.child)) {
            gfloat x = 0, y = 0;
            gtk_misc_get_alignment(GTK_MISC(c.child), &x, &y);
            // Labels sit against the right edge of their cell, next to the entry, and are centred
            // vertically.
            EXPECT_FLOAT_EQ(x, 1.0f);
            EXPECT_FLOAT_EQ(y, 0.5f);
        }
    }
}

TEST(Window, EntriesStartEmptyCountersReadOnly)
{
    // clang-format off
    struct {
        GtkWidget *entry;
        gboolean editable;
    } entries[] = {
        {g_tbx_loc_port, TRUE}, {g_tbx_rem_ip, TRUE}, {g_tbx_rem_port, TRUE},
        {g_tbx_loc_stats, FALSE}, {g_tbx_rem_stats, FALSE},
    };
    // clang-format on
    for (auto &e : entries) {
        ASSERT_TRUE(GTK_IS_ENTRY(e.entry));
        EXPECT_EQ(gtk_editable_get_editable(GTK_EDITABLE(e.entry)), e.editable);
        // Holds for the two counters only until CounterDisplayFormats has written to them.
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(e.entry)), "");
    }
}

TEST(Window, ButtonRowInOrder)
{
    GtkWidget *box = gtk_widget_get_parent(g_btn_start);
    ASSERT_TRUE(GTK_IS_HBOX(box));
    EXPECT_FALSE(gtk_box_get_homogeneous(GTK_BOX(box)));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 5);
    const char *labels[] = {"Start listening", "Clear receive stats", "Quit application"};
    GList *buttons = gtk_container_get_children(GTK_CONTAINER(box));
    // Also keeps i inside labels in the loop below.
    ASSERT_EQ(g_list_length(buttons), 3u);
    int i = 0;
    for (GList *l = buttons; l; l = l->next, i++) {
        SCOPED_TRACE(labels[i]);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(l->data)), labels[i]);
        // All four start at values opposite to the expected ones, so an output left unset is
        // noticed.
        gboolean expand = FALSE, fill = FALSE;
        guint padding = 99;
        GtkPackType pack = GTK_PACK_END;
        gtk_box_query_child_packing(GTK_BOX(box), GTK_WIDGET(l->data), &expand, &fill, &padding,
                                    &pack);
        EXPECT_TRUE(expand);
        EXPECT_TRUE(fill);
        EXPECT_EQ(padding, 0u);
        EXPECT_EQ(pack, GTK_PACK_START);
    }
    EXPECT_EQ(buttons->data, (gpointer)g_btn_start);
    g_list_free(buttons);
    EXPECT_TRUE(start_sensitive());
}

TEST(Window, StatusBarWithGrip)
{
    ASSERT_TRUE(GTK_IS_STATUSBAR(g_statusbar));
    EXPECT_TRUE(gtk_statusbar_get_has_resize_grip(GTK_STATUSBAR(g_statusbar)));
    EXPECT_EQ(status_bar_text(), "");
}

// Each text takes the place of the one before it.
TEST(Window, StatusTextReplacesTheLastOne)
{
    // Called as the relay thread would, so the GDK lock is left first.
    gdk_threads_leave();
    show_status("first");
    show_status("second");
    gdk_threads_enter();
    EXPECT_EQ(status_bar_text(), "second");
    EXPECT_EQ(status_message_count(), 1u);
}

TEST(Window, MessageShownLiterally)
{
    harness.reset();
    // The percent signs are there on purpose: used as a printf format, this text would come out
    // changed or fetch arguments that were never passed.
    show_msg(0, "Some title", "\n100% %s %d");
    ASSERT_EQ(harness.dialogs.size(), 1u);
    EXPECT_EQ(harness.dialogs[0].title, "Some title");
    EXPECT_EQ(harness.dialogs[0].text, "\n100% %s %d");
}

TEST(Window, CounterDisplayFormats)
{
    // A negative number and the largest 32-bit int: the sign stays, and ten digits appear without
    // grouping.
    show_loc_port_stats(0, -5);
    show_rem_port_stats(0, 2147483647);
    EXPECT_EQ(text_of(g_tbx_loc_stats), "-5");
    EXPECT_EQ(text_of(g_tbx_rem_stats), "2147483647");
}

// Timeout callback; FALSE removes the source, so the button is pressed once.
gboolean click_later(gpointer button)
{
    press(GTK_WIDGET(button));
    return FALSE;
}

// Ends a loop that nothing else has ended. The flag lives on the stack of the test, so this must
// not fire after the test has returned.
gboolean give_up(gpointer flag)
{
    *(bool *)flag = true;
    gtk_main_quit();
    return FALSE;
}

// A click as the pointer makes it: in, press, release, through GTK's own
// routing of events, which sends them to whatever holds a grab.
gboolean click_as_the_pointer_does(gpointer button)
{
    GdkWindow *target = GTK_BUTTON(button)->event_window;
    GdkEvent *in = gdk_event_new(GDK_ENTER_NOTIFY);
    in->crossing.window = GDK_WINDOW(g_object_ref(target));
    in->crossing.send_event = TRUE;
    in->crossing.mode = GDK_CROSSING_NORMAL;
    in->crossing.detail = GDK_NOTIFY_ANCESTOR;
    gtk_main_do_event(in);
    gdk_event_free(in);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent *click = gdk_event_new(type);
        click->button.window = GDK_WINDOW(g_object_ref(target));
        click->button.send_event = TRUE;
        click->button.button = 1;
        click->button.x = 1;
        click->button.y = 1;
        click->button.device = gdk_device_get_core_pointer();
        gtk_main_do_event(click);
        gdk_event_free(click);
    }
    return FALSE;
}

// The relay thread's dialog is modal in a window group of its own, so while
// it is up the main window still takes a click on Quit (and a close). The
// click comes in the loop's first turn, before the harness answers the
// dialog.
TEST(Window, QuitReachesTheWindowWhileARelayDialogIsUp)
{
    harness.reset();
    std::atomic<bool> answered{false};
    std::thread relay_thread([&] {
        show_msg(1, "Bind error", "\nUnable to bind socket, cannot continue");
        answered = true;
    });
    ASSERT_TRUE(waited_for("the relay thread's dialog", [] { return !harness.dialogs.empty(); }));
    bool gave_up = false;
    gdk_threads_add_idle_full(G_PRIORITY_HIGH, click_as_the_pointer_does,
                              button_labelled("Quit application"), NULL);
    guint guard = gdk_threads_add_timeout(deadlineMs, give_up, &gave_up);
    gtk_main();
    EXPECT_FALSE(gave_up) << "the click on Quit did not reach the window while the dialog was up";
    if (!gave_up)
        g_source_remove(guard);
    EXPECT_TRUE(waited_for("the dialog's answer", [&] { return answered.load(); }));
    if (answered)
        relay_thread.join();
    else
        relay_thread.detach();
}

TEST(Window, QuitButtonEndsTheMainLoop)
{
    bool gave_up = false;
    gdk_threads_add_timeout(20, click_later, button_labelled("Quit application"));
    guint guard = gdk_threads_add_timeout(deadlineMs, give_up, &gave_up);
    gtk_main();
    EXPECT_FALSE(gave_up);
    if (!gave_up)
        g_source_remove(guard);
    EXPECT_TRUE(GTK_IS_WINDOW(harness.window)) << "Quit only ends the loop";
}

void record_warning(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer warnings)
{
    ((std::vector<std::string> *)warnings)
        ->push_back(std::string(domain ? domain : "") + ": " + message);
}

// Destroys the window, so it runs last. The close comes as the window
// manager's does, through GDK's queue of events, whose source the main loop
// serves before the relay thread's updates in a turn: a dialog and a status
// handed over just before it come in the turn that ends the window, and are
// dropped, without a dialog raised or a word from GTK.
TEST(Window, ZClosingTheWindowDestroysItAndEndsTheMainLoop)
{
    // GDK serves one event per turn: with its queue empty, the close below
    // is the first event of the next turn.
    ASSERT_TRUE(waited_for("GDK's queue of events to empty", [] { return !gdk_events_pending(); }));
    int asked;
    {
        std::lock_guard<std::mutex> held(turns_asked.lock);
        asked = turns_asked.off_main;
    }
    std::thread relay_thread(
        [] { show_msg(1, "Bind error", "\nUnable to bind socket, cannot continue"); });
    relay_thread.detach();  // nobody answers its dialog once the window has gone
    ASSERT_TRUE(unlocked([&] { return turns_asked.wait_for_more_than(asked); }))
        << "the relay thread's dialog was not handed over within " << deadlineMs / 1000 << " s";
    as_relay_thread([] { show_status("Connection closed"); });

    bool gave_up = false;
    GtkWidget *window = harness.window;
    g_object_add_weak_pointer(G_OBJECT(window), (gpointer *)&window);
    GdkEvent *close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(harness.window)));
    close->any.send_event = TRUE;
    gdk_event_put(close);
    gdk_event_free(close);
    std::vector<std::string> warnings;
    const char *domains[] = {NULL, "Gtk", "Gdk", "GLib-GObject", "GLib"};
    std::vector<guint> handlers;
    for (const char *domain : domains)
        handlers.push_back(
            g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                              record_warning, &warnings));
    guint guard = gdk_threads_add_timeout(deadlineMs, give_up, &gave_up);
    gtk_main();
    for (size_t i = 0; i < handlers.size(); i++)
        g_log_remove_handler(domains[i], handlers[i]);
    EXPECT_FALSE(gave_up);
    if (!gave_up)
        g_source_remove(guard);
    EXPECT_EQ(window, nullptr) << "delete-event let the window be destroyed";

    std::vector<std::string> dialogs;
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialogs.push_back(gtk_window_get_title(GTK_WINDOW(l->data)));
    g_list_free(toplevels);
    EXPECT_TRUE(dialogs.empty()) << "a dialog raised as the window closed: " << dialogs[0];
    EXPECT_TRUE(warnings.empty()) << warnings[0];
}

}  // namespace

int main(int argc, char **argv)
{
    return harness_main(argc, argv);
}
