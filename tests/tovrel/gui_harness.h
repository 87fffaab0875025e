// Drives the real tovrel window in-process. The test thread plays the GTK
// main thread: it holds the GDK lock except while it runs the main loop in
// pump_until, and every dialog that appears is recorded and answered.
#pragma once

#include "tovrel.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

struct DialogSeen {
    std::string title;
    std::string text;
    int sockets_open;         // socket descriptors of the process while it was up
    std::set<int> listening;  // the ports the process listened on meanwhile
    bool start_sensitive;
};

// What the process looked like at the moment Start was made sensitive again.
struct EnableSnapshot {
    bool taken = false;
    std::string last_status;
    size_t statuses = 0;
    int sockets_open = 0;
};

struct Harness {
    GtkWidget *window = nullptr;
    std::vector<DialogSeen> dialogs;
    std::vector<std::string> statuses;
    EnableSnapshot enabled;

    void reset();
};

extern Harness harness;

// How long a test waits for what must come: a status, a connection, bytes, a
// peer's end. A loaded machine can pause a test for tens of seconds; only a
// failing wait takes it all.
constexpr int deadlineMs = 60000;

void harness_init(int *argc, char ***argv);
// main() of a test program; each test's waits end within the TIMEOUT CTest
// gives it, handed over as ZARNEX_TEST_TIMEOUT.
int harness_main(int argc, char **argv);

// Runs the main loop, as gtk_main does (without the GDK lock, its sources
// take it), until pred (called with the lock held) is true or the bound
// passes; false then. The bound only keeps a broken relay from hanging the
// test. A main loop that stops turning (a lock held for good) cannot see the
// bound pass: then a WaitBound ends the test program soon after it, naming
// the test, `what` it waited for, and the bound.
bool pump_until(const std::function<bool()> &pred, int timeout_ms = deadlineMs,
                const std::string &what = "the main loop to turn");
void pump_for(int ms);
// pump_until as a test's condition: a wait that fails says what it waited
// for and how long.
::testing::AssertionResult waited_for(const std::string &what, const std::function<bool()> &pred,
                                      int timeout_ms = deadlineMs);

// Runs f without the GDK lock, as every blocking wait of the test thread
// must: the relay thread takes the lock to read the entries it binds and
// connects with.
template <class F> auto unlocked(F f)
{
    gdk_threads_leave();
    auto result = f();
    gdk_threads_enter();
    return result;
}

// Runs step on a thread of its own and returns once it has run: a call made
// as the relay thread makes it, off the main thread.
void as_relay_thread(const std::function<void()> &step);

void set_text(GtkWidget *entry, const std::string &text);
std::string text_of(GtkWidget *entry);
void set_entries(const std::string &local_port, const std::string &remote_ip,
                 const std::string &remote_port);
void press(GtkWidget *button);
GtkWidget *button_labelled(const char *label);
bool start_sensitive();
std::string last_status();
// True once the status bar has been given this text since the last reset.
bool status_seen(const std::string &text);
int open_socket_count();
// Ports on which a socket of this process listens, from the kernel's table.
std::set<int> listening_ports();
// True while the kernel lists a TCP connection between the two loopback ports
// (in any state but TIME_WAIT); a connection that was reset is gone from it.
bool connection_listed(int local_port, int remote_port);
std::string status_bar_text();
// The messages the status bar holds, shown or not.
size_t status_message_count();
