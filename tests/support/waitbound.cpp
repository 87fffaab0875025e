#include "waitbound.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Bound {
    std::string test;
    std::string what;
    int seconds;
    Clock::time_point deadline;
};

// One watching thread for the whole program. It and its state are never torn
// down, so that no bound outlives what watches it, even at exit.
struct Watch {
    std::mutex lock;
    std::condition_variable changed;
    std::map<long, Bound> bounds;
    long nextId = 0;
    std::function<std::string()> currentTest;

    Watch()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (bounds.empty()) {
                changed.wait(held);
                continue;
            }
            auto first = bounds.begin();
            for (auto b = bounds.begin(); b != bounds.end(); ++b)
                if (b->second.deadline < first->second.deadline)
                    first = b;
            if (Clock::now() >= first->second.deadline)
                giveUp(first->second);
            // A copy: the bound may end, and go, while this waits.
            const Clock::time_point deadline = first->second.deadline;
            changed.wait_until(held, deadline);
        }
    }

    [[noreturn]] static void giveUp(const Bound& b)
    {
        std::fprintf(stderr, "%s: no answer from %s within %d s\n", b.test.c_str(), b.what.c_str(),
                     b.seconds);
        std::fflush(stderr);
        _exit(1);
    }
};

Watch& watch()
{
    static Watch* w = new Watch;
    return *w;
}

}  // namespace

void nameTestsWith(std::function<std::string()> currentTest)
{
    Watch& w = watch();
    std::lock_guard<std::mutex> held(w.lock);
    w.currentTest = std::move(currentTest);
}

int boundAfter(long long timeoutMs)
{
    return int((timeoutMs + 999) / 1000) + waitSlackSeconds;
}

WaitBound::WaitBound(std::string what, int seconds)
{
    Watch& w = watch();
    std::function<std::string()> currentTest;
    {
        std::lock_guard<std::mutex> held(w.lock);
        currentTest = w.currentTest;
    }
    // The name is taken here, on the waiting thread, while the test runs.
    std::string test = currentTest ? currentTest() : std::string("a test");
    std::lock_guard<std::mutex> held(w.lock);
    id = w.nextId++;
    w.bounds[id] = {test, std::move(what), seconds, Clock::now() + std::chrono::seconds(seconds)};
    w.changed.notify_one();
}

WaitBound::~WaitBound()
{
    Watch& w = watch();
    std::lock_guard<std::mutex> held(w.lock);
    w.bounds.erase(id);
    w.changed.notify_one();
}
