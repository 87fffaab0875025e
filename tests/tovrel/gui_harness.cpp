/*
 * Runs tovrel's main window inside a GoogleTest program and records what it does. harness_main
 * sets the time limits, builds the window through harness_init and runs the tests, which hold the
 * GDK lock except while pump_until runs the main loop. During those loops signal handlers and a 10
 * ms timer fill the shared `harness` with status texts, dialogs and the state at the moment Start
 * is enabled. Sockets and ports are read from /proc, so they show what the kernel holds and not
 * what the program believes.
 */
#include "gui_harness.h"

#include "loopback.h"

#include "gtestbounds.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

Harness harness;

// Forgets what was recorded but keeps the window, which all tests of the process share.
void Harness::reset()
{
    dialogs.clear();
    statuses.clear();
    enabled = EnableSnapshot();
}

// The links read "socket:[inode]", so descriptors duplicated from one socket collapse into one
// entry. Sockets of every kind are included, not just TCP ones.
static std::set<std::string> socket_links()
{
    std::set<std::string> links;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return links;
    while (dirent *entry = readdir(dir)) {
        char path[sizeof("/proc/self/fd/") + sizeof(entry->d_name)], target[128];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", entry->d_name);
        // readlink adds no terminating zero, so the string is built from the length it returns.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n > 0 && strncmp(target, "socket:", 7) == 0)
            links.insert(std::string(target, (size_t)n));
    }
    closedir(dir);
    return links;
}

int open_socket_count()
{
    return (int)socket_links().size();
}

// The inode is what ties a row to an entry of socket_links().
struct TcpRow {
    int local_port, remote_port, state;
    unsigned long inode;
};

static std::vector<TcpRow> tcp_rows()
{
    std::vector<TcpRow> rows;
    FILE *table = fopen("/proc/net/tcp", "r");
    if (!table)
        return rows;
    char line[512];
    bool header = true;
    while (fgets(line, sizeof(line), table)) {
        unsigned local_port, remote_port, state;
        unsigned long inode;
        if (header) {
            header = false;
            continue;
        }
        // Ports and state are hexadecimal: a local address ending in ":1F90" gives port 8080. The
        // starred fields are skipped and not counted, so a complete row yields 4.
        if (sscanf(line, " %*d: %*x:%x %*x:%x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &local_port,
                   &remote_port, &state, &inode)
            == 4)
            rows.push_back({(int)local_port, (int)remote_port, (int)state, inode});
    }
    fclose(table);
    return rows;
}

// The table lists sockets of other processes too; matching inodes keeps only the listeners this
// process holds. IPv6 listeners are in another table and do not appear.
std::set<int> listening_ports()
{
    const int listen_state = 0x0A;
    std::set<std::string> ours = socket_links();
    std::set<int> ports;
    for (const TcpRow &row : tcp_rows())
        if (row.state == listen_state && ours.count("socket:[" + std::to_string(row.inode) + "]"))
            ports.insert(row.local_port);
    return ports;
}

// Looks at one end only: a loopback connection has a second row with the ports swapped. TIME_WAIT
// rows are passed over because the kernel keeps them for a while after both ends have closed.
bool connection_listed(int local_port, int remote_port)
{
    const int time_wait_state = 0x06;
    for (const TcpRow &row : tcp_rows())
        if (row.local_port == local_port && row.remote_port == remote_port
            && row.state != time_wait_state)
            return true;
    return false;
}

// A dialog is recorded as it appears, with what the process looks like
// then, and answered once it has been up for 50 ms, as a user would answer
// it, and again every 200 ms while it stays up, as a user would click again.
static gboolean answer_dialogs(gpointer)
{
    const gint64 now = g_get_monotonic_time();
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w))
            continue;
        // The mark on the widget tells a new dialog from one already recorded, so each is recorded
        // once however many ticks see it.
        gint64 *seen = (gint64 *)g_object_get_data(G_OBJECT(w), "seen-at");
        if (!seen) {
            gchar *text = NULL;
            g_object_get(G_OBJECT(w), "text", &text, NULL);
            const gchar *title = gtk_window_get_title(GTK_WINDOW(w));
            harness.dialogs.push_back({title ? title : "", text ? text : "", open_socket_count(),
                                       listening_ports(), start_sensitive()});
            g_free(text);
            seen = g_new(gint64, 1);
            *seen = now;
            g_object_set_data_full(G_OBJECT(w), "seen-at", seen, g_free);
            continue;
        }
        // Times are in microseconds. An answer moves the mark 200 ms ahead, so a dialog first
        // answered at 50 ms is due again at 300 ms. The mark moves before the response, as a
        // handler may destroy the dialog and free the mark with it.
        if (now - *seen >= 50000) {
            *seen = now + 200000;
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        }
    }
    g_list_free(toplevels);
    return TRUE;
}

static void on_text_pushed(GtkStatusbar *, guint, gchar *text, gpointer)
{
    harness.statuses.push_back(text ? text : "");
}

// Only a change to enabled is recorded, and a later one replaces it. The number of statuses shows
// which messages had already come by then.
static void on_start_sensitivity(GObject *, GParamSpec *, gpointer)
{
    if (!gtk_widget_get_sensitive(g_btn_start))
        return;
    EnableSnapshot &s = harness.enabled;
    s.taken = true;
    s.statuses = harness.statuses.size();
    s.last_status = harness.statuses.empty() ? "" : harness.statuses.back();
    s.sockets_open = open_socket_count();
}

void harness_init(int *argc, char ***argv)
{
    init_gdk_threads();
    gtk_init(argc, argv);
    harness.window = build_main_window();
    // Connected once the widgets exist, so texts pushed while the window is built are not
    // recorded.
    g_signal_connect(G_OBJECT(g_statusbar), "text-pushed", G_CALLBACK(on_text_pushed), NULL);
    g_signal_connect(G_OBJECT(g_btn_start), "notify::sensitive", G_CALLBACK(on_start_sensitivity),
                     NULL);
    gdk_threads_add_timeout(10, answer_dialogs, NULL);
    // The lock stays held from here on; pump_until releases it only while its loop runs.
    gdk_threads_enter();
    if (!pump_until([] { return gtk_widget_get_mapped(harness.window); }, deadlineMs,
                    "the window to be mapped"))
        fprintf(stderr, "tovrel's window was not mapped within %d s\n", deadlineMs / 1000);
}

// What a test may spend waiting, all its waits together. Each wait of
// pump_until gets no more than is left, so a test whose relay never comes
// fails its later waits at once instead of adding up bound after bound; and
// a bound on the test as a whole, a wait's slack later (harness_main),
// catches the waits that do not go through pump_until (a peer's socket, a
// thread). Both end before CTest's time-out.
class TestBudget : public ::testing::EmptyTestEventListener {
public:
    explicit TestBudget(int budget_seconds) : seconds(budget_seconds) {}
    void OnTestStart(const ::testing::TestInfo &) override
    {
        // The 64-bit constant keeps the product from overflowing an int, which would happen from
        // 2148 s on.
        deadline = g_get_monotonic_time() + seconds * G_GINT64_CONSTANT(1000000);
    }
    void OnTestEnd(const ::testing::TestInfo &) override { deadline = 0; }
    // Of the running test's budget; deadlineMs's worth between tests.
    int left_ms() const
    {
        if (deadline == 0)
            return deadlineMs;
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        return left > 0 ? (int)left : 0;
    }

private:
    int seconds;
    gint64 deadline = 0;
};

static TestBudget *test_budget;

int harness_main(int argc, char **argv)
{
    open_std_fds();
    ::testing::InitGoogleTest(&argc, argv);
    // CTest hands each test its TIMEOUT (tests/CMakeLists.txt); run by hand,
    // a test has only its waits' deadlines. A stuck wait gets its slack, then
    // the test's own bound its slack.
    const char *ctest_timeout = getenv("ZARNEX_TEST_TIMEOUT");
    if (ctest_timeout) {
        // With a time-out of 60 s the waits share 39 s and the whole test is bounded at 49 s. A
        // time-out of 21 s or less leaves the waits nothing.
        const int budget = atoi(ctest_timeout) - 2 * waitSlackSeconds - 1;
        test_budget = new TestBudget(budget);
        ::testing::UnitTest::GetInstance()->listeners().Append(test_budget);
        boundGoogleTests("tovrel.", budget + waitSlackSeconds,
                         "the relay or its peers (the test's waits, " + std::to_string(budget)
                             + " s in all)");
    } else {
        boundGoogleTests("tovrel.");
    }
    // Listing the tests needs no display.
    if (!::testing::GTEST_FLAG(list_tests))
        harness_init(&argc, &argv);
    return RUN_ALL_TESTS();
}

struct PumpState {
    GMainLoop *loop;
    const std::function<bool()> *pred;
    gint64 deadline;
    bool met;
};

// The condition is tested before the deadline, so one that comes true at the last moment still
// counts. Returning FALSE removes the timer, which must not outlive the PumpState on pump_until's
// stack.
static gboolean pump_check(gpointer data)
{
    PumpState *s = (PumpState *)data;
    if ((*s->pred)())
        s->met = true;
    else if (g_get_monotonic_time() < s->deadline)
        return TRUE;
    g_main_loop_quit(s->loop);
    return FALSE;
}

// Call it with the GDK lock held. A condition that already holds succeeds even when the budget is
// used up.
bool pump_until(const std::function<bool()> &pred, int timeout_ms, const std::string &what)
{
    if (pred())
        return true;
    if (test_budget)
        timeout_ms = std::min(timeout_ms, test_budget->left_ms());
    // Catches a handler that blocks the loop, since pump_check cannot run then. For 2500 ms the
    // bound is 3 + 10 = 13 s.
    WaitBound stuck("the main loop (waiting for " + what + ")", boundAfter(timeout_ms));
    PumpState s = {g_main_loop_new(NULL, FALSE), &pred,
                   g_get_monotonic_time() + timeout_ms * (gint64)1000, false};
    gdk_threads_add_timeout(1, pump_check, &s);
    // Like gtk_main: the loop runs without the lock, its sources take it.
    gdk_threads_leave();
    g_main_loop_run(s.loop);
    gdk_threads_enter();
    g_main_loop_unref(s.loop);
    return s.met;
}

// The condition never holds, so the full time passes, unless the test's budget runs out first.
void pump_for(int ms)
{
    pump_until([] { return false; }, ms, std::to_string(ms) + " ms to pass");
}

::testing::AssertionResult waited_for(const std::string &what, const std::function<bool()> &pred,
                                      int timeout_ms)
{
    const gint64 since = g_get_monotonic_time();
    if (pump_until(pred, timeout_ms, what))
        return ::testing::AssertionSuccess();
    // Reports the time really spent, in whole seconds, as the budget may have cut the wait short.
    return ::testing::AssertionFailure() << "waited " << (g_get_monotonic_time() - since) / 1000000
                                         << " s for " << what << " in vain";
}

void set_text(GtkWidget *entry, const std::string &text)
{
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
}

std::string text_of(GtkWidget *entry)
{
    return gtk_entry_get_text(GTK_ENTRY(entry));
}

void set_entries(const std::string &local_port, const std::string &remote_ip,
                 const std::string &remote_port)
{
    set_text(g_tbx_loc_port, local_port);
    set_text(g_tbx_rem_ip, remote_ip);
    set_text(g_tbx_rem_port, remote_port);
}

// The click handler runs before this returns. If it blocks in a dialog's own loop, answer_dialogs
// still runs there and answers it.
void press(GtkWidget *button)
{
    gtk_button_clicked(GTK_BUTTON(button));
}

// Searches only the container that holds Start, whose children are all cast to buttons. NULL when
// no label matches exactly.
GtkWidget *button_labelled(const char *label)
{
    GtkWidget *found = NULL;
    GList *buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(g_btn_start)));
    for (GList *l = buttons; l; l = l->next)
        if (g_strcmp0(gtk_button_get_label(GTK_BUTTON(l->data)), label) == 0)
            found = GTK_WIDGET(l->data);
    g_list_free(buttons);
    return found;
}

bool start_sensitive()
{
    return gtk_widget_get_sensitive(g_btn_start);
}

std::string last_status()
{
    return harness.statuses.empty() ? "" : harness.statuses.back();
}

bool status_seen(const std::string &text)
{
    for (const std::string &s : harness.statuses)
        if (s == text)
            return true;
    return false;
}

// The caller blocks in join() without running the main loop, so a step that waits for the loop, or
// for a GDK lock the caller holds, never ends.
void as_relay_thread(const std::function<void()> &step)
{
    std::thread relay_thread(step);
    relay_thread.join();
}

// The depth of the bar's message stack now, whereas harness.statuses counts every push since the
// last reset.
size_t status_message_count()
{
    return g_slist_length(GTK_STATUSBAR(g_statusbar)->messages);
}

// Reads the label on display, which can differ from the last text pushed once a message has been
// removed.
std::string status_bar_text()
{
    GtkWidget *area = gtk_statusbar_get_message_area(GTK_STATUSBAR(g_statusbar));
    GList *children = gtk_container_get_children(GTK_CONTAINER(area));
    std::string text = children && GTK_IS_LABEL(children->data)
                           ? gtk_label_get_text(GTK_LABEL(children->data))
                           : "";
    g_list_free(children);
    return text;
}
