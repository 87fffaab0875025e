// velmora-client-sim: the client's side of the channel "velmora", for the
// demo and the tests. See --help.
#include "devicemessages.h"
#include "devicenames.h"
#include "options.h"
#include "zarnexpeer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const channelName = "velmora";

// Set by the signal handler and read by every connection's thread: a
// lock-free atomic is safe for both, a volatile sig_atomic_t only for one.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Written by the stop signal's handler and never read, so that it stays
// readable: every wait of every thread polls it beside its socket and ends.
int stopPipe[2] = {-1, -1};

void onStopSignal(int signal)
{
    int saved = errno;
    stopSignal = signal;
    if (write(stopPipe[1], "", 1) < 0) {
        // Full already: the waits see it readable anyway.
    }
    errno = saved;
}

bool installSignalHandlers()
{
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::mutex sayLock;

// One line per event; flushed at once, since a test or the demo reads it
// through a pipe while the program runs. Connections are served on threads
// of their own, so lines are written whole, one at a time.
void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(sayLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    constexpr std::size_t shown = 64;
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    if (bytes.size() > shown)
        text += " ...";
    return text;
}

const char* statusName(uint8_t status)
{
    // clang-format off
    static const char* const names[] = {
        "UNMOUNT_OK",          "UNMOUNT_BUSY",      "UNMOUNT_NOT_MOUNTED",
        "UNMOUNT_NOT_PERMITTED", "UNMOUNT_NO_ACCESS", "UNMOUNT_UNKNOWN_ERROR",
    };
    // clang-format on
    return status <= DeviceMessages::UNMOUNT_UNKNOWN_ERROR ? names[status] : "undefined";
}

// Waits until `fd` is readable or a stop signal came; false on the signal.
bool waitReadable(int fd)
{
    for (;;) {
        struct pollfd entries[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (entries[1].revents != 0)
            return false;
        return true;  // readable, or a failure the following call reports
    }
}

// Sleeps `seconds`, cut short by a stop signal; false when cut short.
bool pause(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Rounded up: a wait cut to whole milliseconds must not end early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        struct pollfd stop = {stopPipe[0], POLLIN, 0};
        int waitMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        if (poll(&stop, 1, waitMs) > 0)
            return false;
    }
}

class ClientSim {
public:
    explicit ClientSim(const Options& given) : options(given), devices(given.devices) {}

    // Serves one connection until the program closes it or a stop signal.
    // Runs on the connection's own thread; the devices are shared.
    void serve(int fd)
    {
        std::vector<uint8_t> frame;
        while (zxpeer::readFrame(fd, &frame, -1, stopPipe[0]) == 1) {
            if (!answer(fd, frame))
                return;
        }
    }

private:
    // False when the connection is to end.
    bool answer(int fd, const std::vector<uint8_t>& message)
    {
        DeviceMessages::Request request;
        if (!DeviceMessages::parseRequest(message.data(), message.size(), &request)) {
            say("malformed request of " + std::to_string(message.size())
                + " bytes, not answered: " + hexBytes(message));
            return true;
        }
        if (request.command == DeviceMessages::CMD_GET_MOUNT_LIST) {
            say("request: list");
            if (options.silent) {
                say("no answer (silent)");
                return true;
            }
            std::vector<std::string> listed = mountedDevices();
            std::string names;
            for (const std::string& name : listed)
                names += " " + quotedName(name);
            return send(fd, DeviceMessages::makeListAnswer(listed),
                        "answer: list of " + std::to_string(listed.size()) + names);
        }
        const std::string& name = request.deviceName;
        say("request: unmount " + quotedName(name));
        if (options.silent) {
            say("no answer (silent)");
            return true;
        }
        auto delay = options.delays.find(name);
        if (delay != options.delays.end() && delay->second > 0) {
            say("waiting " + formatSeconds(delay->second) + " s before answering");
            if (!pause(delay->second))
                return false;
        }
        uint8_t status = unmount(name);
        return send(fd, DeviceMessages::makeUnmountAnswer(status),
                    "answer: unmount " + quotedName(name) + " status " + std::to_string(status)
                        + " " + statusName(status));
    }

    std::vector<std::string> mountedDevices()
    {
        std::lock_guard<std::mutex> guard(devicesLock);
        return devices;
    }

    // A listed device unmounts unless told otherwise. A name not in the list
    // is not mounted: it gets the answer --status gives it, except ok, since
    // "succeeding" there would remove nothing.
    uint8_t unmount(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(devicesLock);
        uint8_t status = unmountStatus(name);
        if (status == DeviceMessages::UNMOUNT_OK)
            devices.erase(std::find(devices.begin(), devices.end(), name));
        return status;
    }

    uint8_t unmountStatus(const std::string& name) const
    {
        bool listed = std::find(devices.begin(), devices.end(), name) != devices.end();
        auto status = options.statuses.find(name);
        if (status != options.statuses.end()
            && (listed || status->second != DeviceMessages::UNMOUNT_OK))
            return status->second;
        return listed ? DeviceMessages::UNMOUNT_OK : DeviceMessages::UNMOUNT_NOT_MOUNTED;
    }

    static bool send(int fd, const std::vector<uint8_t>& message, const std::string& line)
    {
        if (zxpeer::writeFrame(fd, message.data(), message.size(), stopPipe[0]) != 0) {
            if (!stopSignal)
                say("answer not sent: the channel is closed");
            return false;
        }
        say(line);
        return true;
    }

    static std::string formatSeconds(double seconds)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        return text;
    }

    const Options& options;
    std::mutex devicesLock;
    std::vector<std::string> devices;
};

// The connections being served, one thread each.
class Connections {
public:
    ~Connections() { joinAll(); }

    void serve(ClientSim& sim, int fd)
    {
        reap();
        served.emplace_back();
        Served& entry = served.back();
        entry.thread = std::thread([&sim, &entry, fd] {
            sim.serve(fd);
            close(fd);
            say("disconnected");
            entry.done = true;
        });
    }

    void joinAll()
    {
        for (Served& entry : served)
            entry.thread.join();
        served.clear();
    }

private:
    struct Served {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    // Joins the threads whose connection has ended.
    void reap()
    {
        for (auto entry = served.begin(); entry != served.end();) {
            if (entry->done) {
                entry->thread.join();
                entry = served.erase(entry);
            } else {
                ++entry;
            }
        }
    }

    std::list<Served> served;
};

// Removes the socket only while it is still the one this process made; a
// later stand-in may have replaced it.
void removeSocket(const std::string& path, const struct stat& made)
{
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        unlink(path.c_str());
}

int run(const Options& options)
{
    std::string dir = options.dir.empty() ? zxpeer::channelDir() : options.dir;
    std::string error;
    if (zxpeer::prepareDir(dir, &error) != 0) {
        std::fprintf(stderr, "velmora-client-sim: %s: %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    int listenFd = zxpeer::listenChannel(dir, channelName, &error);
    if (listenFd < 0) {
        std::fprintf(stderr, "velmora-client-sim: %s/%s: %s\n", dir.c_str(), channelName,
                     error.c_str());
        return 1;
    }
    std::string path = dir + "/" + channelName;
    struct stat made {};
    lstat(path.c_str(), &made);
    say("listening on " + path);

    ClientSim sim(options);
    Connections connections;
    while (waitReadable(listenFd)) {
        int fd = zxpeer::acceptChannel(listenFd, &error);
        if (fd == -2) {  // refused, or gone before it was confirmed
            say(error);
            continue;
        }
        if (fd < 0) {
            // A failed accept (out of descriptors, say) is tried again, not
            // in a busy loop.
            say(error);
            pause(0.1);
            continue;
        }
        say("connected");
        connections.serve(sim, fd);
        if (options.once)
            break;
    }
    // With --once, later opens now fail at once rather than wait for a
    // confirmation that cannot come.
    close(listenFd);
    connections.joinAll();
    removeSocket(path, made);
    if (stopSignal)
        say(std::string("stopped by ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    switch (parseOptions(argc, argv, &options, &error)) {
    case ParseResult::Help:
        std::fputs(usageText, stdout);
        return 0;
    case ParseResult::Error:
        std::fprintf(stderr, "velmora-client-sim: %s\nTry 'velmora-client-sim --help'.\n",
                     error.c_str());
        return 2;
    case ParseResult::Run:
        break;
    }
    if (!installSignalHandlers()) {
        std::perror("velmora-client-sim: pipe2");
        return 1;
    }
    return run(options);
}
