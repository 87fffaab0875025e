#include "tovrel.h"

#include "sockets.h"
#include "tuning.h"

#include <climits>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

GtkWidget *g_tbx_loc_port;
GtkWidget *g_tbx_rem_ip;
GtkWidget *g_tbx_rem_port;
GtkWidget *g_tbx_loc_stats;
GtkWidget *g_tbx_rem_stats;
GtkWidget *g_btn_start;
GtkWidget *g_statusbar;
pthread_t g_tid;
std::atomic<int> g_loc_io_count;
std::atomic<int> g_rem_io_count;

static const int status_context = 1;

static const int connect_tries = TOVREL_CONNECT_TRIES;
static const int connect_wait_ms = TOVREL_CONNECT_WAIT_MS;
static const int connect_pause_us = TOVREL_CONNECT_PAUSE_US;
static const useconds_t accept_pause_us = TOVREL_ACCEPT_PAUSE_US;
static const useconds_t idle_pause_us = TOVREL_IDLE_PAUSE_US;
static const int send_wait_ms = TOVREL_SEND_WAIT_MS;
static const int recv_size = TOVREL_RECV_SIZE;
static const int relay_buffer_size = TOVREL_RELAY_BUFFER_SIZE;
static const int repaint_ms = TOVREL_REPAINT_MS;
static const long busy_timer_slack_ns = TOVREL_TIMER_SLACK_NS;
static const gint64 rest_after_us = TOVREL_REST_AFTER_US;
static const long relay_rest_slack_ns = TOVREL_RELAY_REST_SLACK_NS;
static const long accept_rest_slack_ns = TOVREL_ACCEPT_REST_SLACK_NS;

static const char no_resources_text[] = "\nOperation failed. System out of resources";
static const char closed_text[] = "Connection closed";

void open_std_fds(void)
{
    // open() takes the lowest free descriptor, so each hole is filled in turn.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", O_RDWR);
}

int counter_add(std::atomic<int> *counter, int n)
{
    int old = counter->load();
    int total;
    do {
        total = old > INT_MAX - n ? INT_MAX : old + n;
    } while (!counter->compare_exchange_weak(old, total));
    return total;
}

/* Window */

static void on_window_closing(GtkWidget *, gpointer)
{
    mark_window_closing();
}

static GtkWidget *new_label(const char *text)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_misc_set_alignment(GTK_MISC(label), 1.0, 0.5);
    return label;
}

static void attach(GtkWidget *table, GtkWidget *child, guint left, guint right, guint top,
                   guint bottom)
{
    gtk_table_attach(GTK_TABLE(table), child, left, right, top, bottom, GTK_FILL, GTK_FILL, 5, 0);
}

// The first count the relay thread sets after each turn of the main loop
// wakes the loop again, and each turn costs the main thread the X source's
// prepare, check and dispatch, then the entry's new text, its recompute idle
// and its layout: at full speed the loop would turn for every chunk or two.
// Spacing the loop's turns at least a millisecond apart lets one turn take
// in every count set meanwhile. The pause is taken in the poll, where the
// loop holds no lock, so it never holds anyone back, and a person's click
// waits at most that millisecond more.
static const gint64 loop_spacing_us = TOVREL_LOOP_SPACING_US;
static std::atomic<gint64> g_last_poll_end{0};

static gint spaced_poll(GPollFD *fds, guint nfds, gint timeout_ms)
{
    gint64 rest = loop_spacing_us - (g_get_monotonic_time() - g_last_poll_end.load());
    if (rest > 0) {
        if (timeout_ms == 0 || timeout_ms * G_GINT64_CONSTANT(1000) > rest)
            g_usleep((gulong)rest);
        if (timeout_ms > 0)
            timeout_ms = timeout_ms - (gint)(rest / 1000);
    }
    gint ready = g_poll(fds, nfds, timeout_ms);
    g_last_poll_end.store(g_get_monotonic_time());
    return ready;
}

static void space_main_loop_turns(void)
{
    g_main_context_set_poll_func(NULL, spaced_poll);
}

// While the relay keeps the loop busy, GTK's own repaint idle, below every
// other source in priority, seldom gets a turn, and the counters would stand
// still on the screen. So a count shown also sets a 40 ms timer, unless one
// is pending already, that repaints the window: a changing count reaches the
// screen within 40 ms, quicker than the eye can follow, and counts that stand
// still set no timer, so a quiet window wakes nobody. The timer's id is read
// and written with the GDK lock held; 0 when none is pending.
static guint g_repaint_timeout;

static gboolean on_repaint_timeout(gpointer window)
{
    g_repaint_timeout = 0;
    GdkWindow *system_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (system_window)
        gdk_window_process_updates(system_window, TRUE);
    return FALSE;
}

static void repaint_soon(GtkWidget *widget)
{
    if (g_repaint_timeout == 0)
        g_repaint_timeout = gdk_threads_add_timeout(repaint_ms, on_repaint_timeout,
                                                    gtk_widget_get_toplevel(widget));
}

static void on_window_destroy_stop_repaint(GtkWidget *, gpointer)
{
    if (g_repaint_timeout != 0)
        g_source_remove(g_repaint_timeout);
    g_repaint_timeout = 0;
}

static gboolean on_delete_event(GtkWidget *widget, GdkEvent *event, gpointer data);
static void on_destroy(GtkWidget *widget, gpointer data);
static void on_start_clicked(GtkWidget *widget, gpointer data);
static void on_clear_clicked(GtkWidget *widget, gpointer data);
static void on_quit_clicked(GtkWidget *widget, gpointer data);
static void on_entry_activate(GtkEntry *entry, gpointer data);
static void *tcp_proxy(void *arg);
static void make_window_updates_source(void);

GtkWidget *build_main_window(void)
{
    GtkWidget *lbl_loc_port = new_label("Local port");
    GtkWidget *lbl_rem_ip = new_label("Remote IP");
    GtkWidget *lbl_rem_port = new_label("Remote port");
    GtkWidget *lbl_loc_stats = new_label("Local port recv stats");
    GtkWidget *lbl_rem_stats = new_label("Remote port recv stats");

    g_tbx_loc_port = gtk_entry_new();
    g_tbx_rem_ip = gtk_entry_new();
    g_tbx_rem_port = gtk_entry_new();
    g_tbx_loc_stats = gtk_entry_new();
    g_tbx_rem_stats = gtk_entry_new();
    gtk_entry_set_editable(GTK_ENTRY(g_tbx_loc_stats), FALSE);
    gtk_entry_set_editable(GTK_ENTRY(g_tbx_rem_stats), FALSE);
    g_btn_start = gtk_button_new_with_label("Start listening");
    GtkWidget *btn_clear = gtk_button_new_with_label("Clear receive stats");
    GtkWidget *btn_quit = gtk_button_new_with_label("Quit application");

    GtkWidget *button_box = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start_defaults(GTK_BOX(button_box), g_btn_start);
    gtk_box_pack_start_defaults(GTK_BOX(button_box), btn_clear);
    gtk_box_pack_start_defaults(GTK_BOX(button_box), btn_quit);

    GtkWidget *table = gtk_table_new(8, 3, FALSE);
    attach(table, lbl_loc_port, 0, 1, 0, 1);
    attach(table, lbl_rem_ip, 0, 1, 1, 2);
    attach(table, lbl_rem_port, 0, 1, 2, 3);
    attach(table, lbl_loc_stats, 0, 1, 3, 4);
    attach(table, lbl_rem_stats, 0, 1, 4, 5);
    attach(table, g_tbx_loc_port, 1, 2, 0, 1);
    attach(table, g_tbx_rem_ip, 1, 2, 1, 2);
    attach(table, g_tbx_rem_port, 1, 2, 2, 3);
    attach(table, g_tbx_loc_stats, 1, 2, 3, 4);
    attach(table, g_tbx_rem_stats, 1, 2, 4, 5);
    attach(table, button_box, 1, 2, 6, 7);

    g_statusbar = gtk_statusbar_new();
    gtk_statusbar_set_has_resize_grip(GTK_STATUSBAR(g_statusbar), TRUE);
    attach(table, g_statusbar, 0, 2, 7, 8);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // First of the window's handlers: user handlers of "destroy" run before
    // GTK frees the children, so the relay thread is shut out in time.
    g_signal_connect(G_OBJECT(window), "destroy", G_CALLBACK(on_window_closing), NULL);
    gtk_container_set_border_width(GTK_CONTAINER(window), 5);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_window_set_title(GTK_WINDOW(window), "Tcp Proxy Version 1.0");
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), table);
    g_signal_connect(G_OBJECT(window), "destroy", G_CALLBACK(on_window_destroy_stop_repaint), NULL);
    space_main_loop_turns();
    make_window_updates_source();
    gtk_widget_show_all(window);

    g_signal_connect(G_OBJECT(window), "delete-event", G_CALLBACK(on_delete_event), NULL);
    g_signal_connect(G_OBJECT(window), "destroy", G_CALLBACK(on_destroy), NULL);
    g_signal_connect(G_OBJECT(g_btn_start), "clicked", G_CALLBACK(on_start_clicked), NULL);
    g_signal_connect(G_OBJECT(btn_clear), "clicked", G_CALLBACK(on_clear_clicked), NULL);
    g_signal_connect(G_OBJECT(btn_quit), "clicked", G_CALLBACK(on_quit_clicked), NULL);
    // Each entry is tied to the label beside it for the accessibility layer
    // (labelled-by, label-for) and named by it, which GTK does not do by
    // itself; the labels have no mnemonic, so what they show stays the same.
    GtkWidget *labels[] = {lbl_loc_port, lbl_rem_ip, lbl_rem_port, lbl_loc_stats, lbl_rem_stats};
    GtkWidget *entries[] = {g_tbx_loc_port, g_tbx_rem_ip, g_tbx_rem_port, g_tbx_loc_stats,
                            g_tbx_rem_stats};
    for (size_t i = 0; i < G_N_ELEMENTS(entries); i++) {
        gtk_label_set_mnemonic_widget(GTK_LABEL(labels[i]), entries[i]);
        atk_object_set_name(gtk_widget_get_accessible(entries[i]),
                            gtk_label_get_text(GTK_LABEL(labels[i])));
        g_signal_connect(G_OBJECT(entries[i]), "activate", G_CALLBACK(on_entry_activate), NULL);
    }
    return window;
}

/* Handlers: the main loop runs them with the GDK lock held. */

static gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    return FALSE;
}

static void on_destroy(GtkWidget *, gpointer)
{
    gtk_main_quit();
}

static void on_start_clicked(GtkWidget *, gpointer)
{
    if (gtk_entry_get_text_length(GTK_ENTRY(g_tbx_loc_port)) == 0) {
        show_msg(0, "Invalid entry", "\nYou must enter a value for Local Port");
        return;
    }
    if (gtk_entry_get_text_length(GTK_ENTRY(g_tbx_rem_ip)) == 0) {
        show_msg(0, "Invalid entry", "\nYou must enter a value for Remote IP");
        return;
    }
    if (gtk_entry_get_text_length(GTK_ENTRY(g_tbx_rem_port)) == 0) {
        show_msg(0, "Invalid entry", "\nYou must enter a value for Remote Port");
        return;
    }
    if (pthread_create(&g_tid, NULL, tcp_proxy, NULL) != 0) {
        show_msg(0, "Starting listener", "\nThread create error. System out of resources");
        return;
    }
    gtk_widget_set_sensitive(g_btn_start, FALSE);
}

// Enter in any entry presses "Start listening", but only while it can be
// pressed: a click signal reaches an insensitive button all the same.
static void on_entry_activate(GtkEntry *, gpointer)
{
    if (gtk_widget_is_sensitive(g_btn_start))
        gtk_button_clicked(GTK_BUTTON(g_btn_start));
}

static void on_clear_clicked(GtkWidget *, gpointer)
{
    g_loc_io_count.store(0);
    g_rem_io_count.store(0);
    show_loc_port_stats(0, g_loc_io_count.load());
    show_rem_port_stats(0, g_rem_io_count.load());
}

static void on_quit_clicked(GtkWidget *, gpointer)
{
    mark_window_closing();
    gtk_main_quit();
}

/* Display functions */

// Only the main thread touches the widgets, and with them the X connection.
// A relay thread that used it from inside the display functions, even with
// the GDK lock held, would make a second reader of the connection beside the
// main loop. So what the relay thread asks for (lock 1, and every call of
// show_status and enable_btn_start off the main thread) is handed to the main
// loop, which applies it with the GDK lock held: counts as the newest total
// of each counter (see show_handed_over_count), status texts, the dialog and
// Start's re-enabling in the order they were asked for. The relay thread
// waits only for the dialog, and then for the user's answer, without holding
// any lock the loop needs.
enum update_kind { update_status, update_dialog, update_enable_start };
// Texts are copied, as the caller may free its own once the call returns;
// the relay thread's are far shorter than this.
static const int update_text_size = 256;
struct window_update {
    update_kind kind;
    char title[update_text_size];
    char text[update_text_size];
};

// The relay thread's counts never go below 0; a slot holding this has no count.
static const int no_count = INT_MIN;
static std::atomic<int> g_loc_count_to_show{no_count};
static std::atomic<int> g_rem_count_to_show{no_count};
// Set while a turn of the main loop that applies the updates is pending.
static std::atomic<bool> g_updates_due{false};

// Nothing the relay thread hands over is allocated on its side and freed on
// the other, and the main loop's source for it is made once, by the main
// thread: GLib's own locks are futexes that ThreadSanitizer cannot see, so
// memory passed through them would read as a race. The queue is a ring read
// and written under g_updates_lock, as is the dialog's answer; a relay
// thread finding it full (it never holds more than a few) waits for room.
static const int update_slots = 8;
static pthread_mutex_t g_updates_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_updates_changed = PTHREAD_COND_INITIALIZER;
static window_update g_updates[update_slots];
static int g_updates_first;
static int g_updates_count;
static bool g_dialog_answered;
static GSource *g_updates_source;

static void show_count(int lock, GtkWidget *entry, int value);
static void push_status(const char *text);
static void make_start_sensitive(void);
static void show_relay_dialog(const char *title, const char *text);

static bool take_update(window_update *update)
{
    pthread_mutex_lock(&g_updates_lock);
    bool taken = g_updates_count > 0;
    if (taken) {
        *update = g_updates[g_updates_first];
        g_updates_first = (g_updates_first + 1) % update_slots;
        g_updates_count--;
        pthread_cond_broadcast(&g_updates_changed);
    }
    pthread_mutex_unlock(&g_updates_lock);
    return taken;
}

// A total handed over is shown only while its counter still holds it. A
// Clear may come between the relay thread's addition and its hand-over of
// the total, and the total is then one from before the Clear; a total the
// counter has gone past is followed by a newer one. So whatever the order,
// the window shows a value the counter holds at that moment, and the last
// one shown after the relay falls quiet is the counter's.
static void show_handed_over_count(std::atomic<int> *to_show, const std::atomic<int> *counter,
                                   GtkWidget *entry)
{
    int value = to_show->exchange(no_count);
    if (value != no_count && value == counter->load())
        show_count(0, entry, value);
}

// The flag is cleared before the slots are read: a count set after that
// read finds it clear and asks for another turn, so the last count set is
// always the last one shown.
static void apply_window_updates(void)
{
    g_updates_due.store(false);
    show_handed_over_count(&g_loc_count_to_show, &g_loc_io_count, g_tbx_loc_stats);
    show_handed_over_count(&g_rem_count_to_show, &g_rem_io_count, g_tbx_rem_stats);

    window_update update;
    while (take_update(&update)) {
        if (update.kind == update_status)
            push_status(update.text);
        else if (update.kind == update_dialog)
            show_relay_dialog(update.title, update.text);
        else
            make_start_sensitive();
    }
}

static gboolean dispatch_window_updates(GSource *source, GSourceFunc, gpointer)
{
    g_source_set_ready_time(source, -1);
    gdk_threads_enter();
    apply_window_updates();
    gdk_threads_leave();
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs window_updates_funcs = {NULL, NULL, dispatch_window_updates, NULL, NULL, NULL};

static void make_window_updates_source(void)
{
    if (g_updates_source)
        return;
    g_updates_source = g_source_new(&window_updates_funcs, sizeof(GSource));
    g_source_set_priority(g_updates_source, G_PRIORITY_DEFAULT);
    g_source_attach(g_updates_source, NULL);
}

// Wakes the main loop, from any thread, when no turn is pending yet. The
// plain read first spares the relay thread a locked instruction per chunk
// while a turn is pending anyway.
static void ask_for_updates(void)
{
    if (!g_updates_due.load() && !g_updates_due.exchange(true))
        g_source_set_ready_time(g_updates_source, 0);
}

static void hand_to_main_loop(update_kind kind, const char *title, const char *text)
{
    pthread_mutex_lock(&g_updates_lock);
    while (g_updates_count == update_slots)
        pthread_cond_wait(&g_updates_changed, &g_updates_lock);
    window_update *update = &g_updates[(g_updates_first + g_updates_count) % update_slots];
    update->kind = kind;
    g_strlcpy(update->title, title ? title : "", sizeof(update->title));
    g_strlcpy(update->text, text ? text : "", sizeof(update->text));
    g_updates_count++;
    if (kind == update_dialog)
        g_dialog_answered = false;
    pthread_mutex_unlock(&g_updates_lock);
    ask_for_updates();
}

// Once the window is closing the dialog is never shown, and the relay thread
// waits here until the process ends.
static void wait_for_dialog_answer(void)
{
    pthread_mutex_lock(&g_updates_lock);
    while (!g_dialog_answered)
        pthread_cond_wait(&g_updates_changed, &g_updates_lock);
    pthread_mutex_unlock(&g_updates_lock);
}

static void on_relay_dialog_destroy(GtkWidget *, gpointer)
{
    pthread_mutex_lock(&g_updates_lock);
    g_dialog_answered = true;
    pthread_cond_broadcast(&g_updates_changed);
    pthread_mutex_unlock(&g_updates_lock);
}

// The caller is off the main thread and the function must reach the window
// through the main loop. A main-thread caller with lock 1 (a test driving
// the functions as the relay thread would) is served at once instead.
static bool from_relay_thread(int lock)
{
    return lock && !on_main_thread();
}

static GtkWidget *new_error_dialog(const char *title, const char *text)
{
    GtkWidget *dialog = gtk_message_dialog_new(NULL, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    return dialog;
}

// The relay thread's dialog, run by the main loop without a loop of its
// own: the answer destroys it, and its end lets the relay thread go on. It
// is modal in a window group of its own, so that its grab covers the dialog
// alone and never holds back the main window's close or Quit.
static void show_relay_dialog(const char *title, const char *text)
{
    if (!window_is_open())
        return;
    GtkWidget *dialog = new_error_dialog(title, text);
    GtkWindowGroup *group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(dialog));
    g_object_unref(group);  // the dialog holds the group now
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect_swapped(G_OBJECT(dialog), "response", G_CALLBACK(gtk_widget_destroy), dialog);
    g_signal_connect(G_OBJECT(dialog), "destroy", G_CALLBACK(on_relay_dialog_destroy), NULL);
    gtk_widget_show(dialog);
}

// The main thread may still run a handler in the loop iteration that ended
// the window, hence the checks of the window's state below.
void show_msg(int lock, const char *title, const char *text)
{
    if (from_relay_thread(lock)) {
        hand_to_main_loop(update_dialog, title, text);
        wait_for_dialog_answer();
        return;
    }
    if (lock)
        gdk_threads_enter();
    if (!window_is_open()) {
        if (lock)
            gdk_threads_leave();
        return;
    }
    GtkWidget *dialog = new_error_dialog(title, text);
    // Leaves the GDK lock while it waits for the user.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (lock)
        gdk_threads_leave();
}

static void show_count(int lock, GtkWidget *entry, int value)
{
    char text[128];
    g_snprintf(text, sizeof(text), "%d", value);
    if (lock)
        gdk_threads_enter();
    if (window_is_open()) {
        gtk_entry_set_text(GTK_ENTRY(entry), text);
        // The entry queues the redraw of its new text only from an idle of
        // its own, which a loop kept busy at full speed by the relay's
        // updates seldom reaches; the counters would then stand still on the
        // screen of a busy machine. Queued here, the repaint timer paints it.
        gtk_widget_queue_draw(entry);
        repaint_soon(entry);
    }
    if (lock)
        gdk_threads_leave();
}

// Once per received chunk on the relay thread: two atomic operations, and a
// turn of the main loop asked for when none is pending.
static void show_or_hand_over_count(int lock, std::atomic<int> *to_show, GtkWidget *entry,
                                    int value)
{
    if (from_relay_thread(lock)) {
        to_show->store(value);
        ask_for_updates();
    } else {
        show_count(lock, entry, value);
    }
}

void show_loc_port_stats(int lock, int value)
{
    show_or_hand_over_count(lock, &g_loc_count_to_show, g_tbx_loc_stats, value);
}

void show_rem_port_stats(int lock, int value)
{
    show_or_hand_over_count(lock, &g_rem_count_to_show, g_tbx_rem_stats, value);
}

// Each text takes the place of the last one, so the status bar holds one
// message however many relays come and go; the newest is shown, as it would
// be on top of a stack. Both calls are made in one turn of the main loop,
// before any repaint, so nothing shows in between.
static void push_status(const char *text)
{
    if (!window_is_open())
        return;
    gtk_statusbar_pop(GTK_STATUSBAR(g_statusbar), status_context);
    gtk_statusbar_push(GTK_STATUSBAR(g_statusbar), status_context, text);
}

void show_status(const char *text)
{
    if (from_relay_thread(1)) {
        hand_to_main_loop(update_status, NULL, text);
        return;
    }
    gdk_threads_enter();
    push_status(text);
    gdk_threads_leave();
}

static void make_start_sensitive(void)
{
    if (window_is_open())
        gtk_widget_set_sensitive(g_btn_start, TRUE);
}

void enable_btn_start(void)
{
    if (from_relay_thread(1)) {
        hand_to_main_loop(update_enable_start, NULL, NULL);
        return;
    }
    gdk_threads_enter();
    make_start_sensitive();
    gdk_threads_leave();
}

/* Relay thread */

// The entry stays editable on the main thread, so its text is copied before
// the lock is left. The caller frees the copy.
static char *read_entry(GtkWidget *entry)
{
    gdk_threads_enter();
    char *text = g_strdup(window_is_open() ? gtk_entry_get_text(GTK_ENTRY(entry)) : "");
    gdk_threads_leave();
    return text;
}

// How a relay thread ended, for the one tail that every way out goes
// through: a dialog (title and text), or a status text.
struct relay_end {
    const char *dialog_title;
    const char *text;
};

static const relay_end no_socket = {"Creating socket", no_resources_text};

static relay_end status_end(const char *text)
{
    return {NULL, text};
}

// The sockets a relay thread holds; -1 where there is none (any more).
struct relay_sockets {
    int listener = -1;
    int client = -1;
    int server = -1;
};

// The user is told first, then the sockets still open are closed, then
// Start is enabled again, which must stay the thread's last window call.
static void end_relay_thread(const relay_end &end, relay_sockets *sockets)
{
    if (end.dialog_title)
        show_msg(1, end.dialog_title, end.text);
    else if (end.text)
        show_status(end.text);
    tcp_close(sockets->server);
    tcp_close(sockets->client);
    tcp_close(sockets->listener);
    enable_btn_start();
}

static int bind_to_local_port(int fd)
{
    char *port = read_entry(g_tbx_loc_port);
    int bound = tcp_bind(fd, port);
    g_free(port);
    return bound;
}

static void set_timer_slack(long ns)
{
    prctl(PR_SET_TIMERSLACK, (unsigned long)ns, 0UL, 0UL, 0UL);
}

// A polling loop's pauses keep their lengths (tuning.h); what rest changes
// is how late the kernel may end them, the thread's timer slack. Fine while
// something happens, coarse once the loop has been quiet for a while, so a
// quiet loop wakes a few hundred times a second instead of tens of
// thousands; fine again at the first thing found ready.
struct quiet_loop {
    long rest_slack_ns;
    gint64 quiet_since;  // 0: the last try found something
    bool resting;
};

static quiet_loop new_quiet_loop(long rest_slack_ns)
{
    return {rest_slack_ns, 0, false};
}

static void pause_quietly(quiet_loop *loop, useconds_t pause_us)
{
    if (!loop->resting) {
        gint64 now = g_get_monotonic_time();
        if (loop->quiet_since == 0) {
            loop->quiet_since = now;
        } else if (now - loop->quiet_since >= rest_after_us) {
            set_timer_slack(loop->rest_slack_ns);
            loop->resting = true;
        }
    }
    usleep(pause_us);
}

static void end_quiet(quiet_loop *loop)
{
    loop->quiet_since = 0;
    if (loop->resting) {
        set_timer_slack(busy_timer_slack_ns);
        loop->resting = false;
    }
}

// The client socket, or -1 once accept has failed for good, with *failed
// set to what the user is told. No client yet, or one that went before it
// was taken, is waited past; running out of resources is told as when no
// socket can be made; any other failure ends the wait with a status that
// does not claim one.
static int accept_client(int listener, relay_end *failed)
{
    quiet_loop quiet = new_quiet_loop(accept_rest_slack_ns);
    int fd = tcp_accept(listener);
    while (fd < 0 && (tcp_last_error_would_block() || tcp_last_error_left_by_client())) {
        pause_quietly(&quiet, accept_pause_us);
        fd = tcp_accept(listener);
    }
    bool out_of_resources = fd < 0 && tcp_last_error_out_of_resources();
    end_quiet(&quiet);
    if (fd > 0)
        return fd;
    *failed = out_of_resources ? no_socket : status_end(closed_text);
    return -1;
}

// 1 once the connection stands. A refusal, like a connect that fails at
// once, counts as all tries spent rather than as a connection.
static int connect_server(int fd)
{
    char *port = read_entry(g_tbx_rem_port);
    char *host = read_entry(g_tbx_rem_ip);
    int result = tcp_connect(fd, host, port);
    int connecting = result == -1 && tcp_last_error_would_block();
    g_free(host);
    g_free(port);
    if (result == 0)
        return 1;
    if (!connecting)
        return 0;
    for (int i = 0; i < connect_tries; i++) {
        if (tcp_can_send(fd, connect_wait_ms))
            return tcp_has_peer(fd);
        usleep(connect_pause_us);
    }
    return 0;
}

static int forward(int fd, const char *data, int n)
{
    int sent = 0;
    while (sent < n) {
        int result = tcp_send(fd, data + sent, n - sent, 0);
        if (result > 0)
            sent += result;
        else if (result < 0 && tcp_last_error_would_block())
            tcp_can_send(fd, send_wait_ms);
        else
            return 0;
    }
    return 1;
}

// One side's stream has ended: read that side no more, and pass the end on
// to the other side, whose answer may still be on its way. The ended side is
// left out of the poll (tcp_select skips -1), where it would read as ready
// for ever; its socket stays open for that answer until the relay ends. A
// shutdown that fails (ENOTCONN: the other side's connection has gone) ends
// nothing by itself: what that side still holds is read first, then its
// receive, or both sides' ends, end the relay.
static void stop_reading(int *from, int other)
{
    *from = -1;
    tcp_shutdown_send(other);
}

static void relay(int server, int client, char *buf)
{
    quiet_loop quiet = new_quiet_loop(relay_rest_slack_ns);
    int from_server = server;
    int from_client = client;
    while (from_server > 0 || from_client > 0) {
        int ready = tcp_select(from_server, from_client);
        if (ready == 0) {
            pause_quietly(&quiet, idle_pause_us);
            continue;
        }
        end_quiet(&quiet);
        // A server error still lets this pass serve the client side.
        int ending = 0;
        if (ready & 1) {
            int n = tcp_recv(server, buf, recv_size, 0);
            if (n == 0) {
                stop_reading(&from_server, client);
            } else if (n < 0) {
                ending = 1;
            } else {
                show_loc_port_stats(1, counter_add(&g_loc_io_count, n));
                if (!forward(client, buf, n))
                    ending = 1;
            }
        }
        if (ready & 2) {
            int n = tcp_recv(client, buf, recv_size, 0);
            if (n < 0)
                return;
            if (n == 0) {
                stop_reading(&from_client, server);
            } else {
                show_rem_port_stats(1, counter_add(&g_rem_io_count, n));
                if (!forward(server, buf, n))
                    ending = 1;
            }
        }
        if (ending)
            return;
    }
}

static relay_end run_relay(relay_sockets *sockets, char *buf)
{
    sockets->listener = tcp_socket_create();
    if (sockets->listener < 0)
        return no_socket;
    tcp_set_non_blocking(sockets->listener);
    if (bind_to_local_port(sockets->listener) != 0)
        return {"Bind error", "\nUnable to bind socket, cannot continue"};
    if (tcp_listen(sockets->listener) != 0)
        return {"Listen error", "\nUnable to listen on socket, cannot continue"};
    show_status("Waiting for client connections");

    relay_end accept_failed = {};
    sockets->client = accept_client(sockets->listener, &accept_failed);
    if (sockets->client < 0)
        return accept_failed;
    show_status("Client connected");
    tcp_close(sockets->listener);
    sockets->listener = -1;

    sockets->server = tcp_socket();
    if (sockets->server < 0)
        return no_socket;
    tcp_set_non_blocking(sockets->server);
    if (!connect_server(sockets->server))
        return status_end("Could not connect to server");
    show_status("Connected to server");

    relay(sockets->server, sockets->client, buf);
    return status_end(closed_text);
}

static void *tcp_proxy(void *)
{
    pthread_detach(pthread_self());
    set_timer_slack(busy_timer_slack_ns);

    char buf[relay_buffer_size];
    relay_sockets sockets;
    relay_end end = run_relay(&sockets, buf);
    end_relay_thread(end, &sockets);
    return NULL;
}
