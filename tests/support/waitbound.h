// A bound on a wait that cannot be interrupted: a blocking call into the
// channel library, a program under test. When the wait has not ended within
// its bound, the process prints "<test>: no answer from <what> within N s"
// and ends with status 1. A peer that has gone is then a failure of the test
// that waited for it, named within seconds, instead of a time-out of the
// whole test program minutes later. The bounds leave room for a loaded
// machine and the sanitizers: they only catch waits that would never end.
#pragma once

#include <functional>
#include <string>

class WaitBound {
public:
    WaitBound(std::string what, int seconds);
    ~WaitBound();
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

private:
    long id;
};

// Seconds for a call that gives up by itself after `timeoutMs`: that time, and
// the slack for a loaded machine on top.
int boundAfter(long long timeoutMs);
// Slack on top of a wait's own time-out.
constexpr int waitSlackSeconds = 10;

// The running test's name as CTest lists it, for the message; each test
// program sets it up once (GoogleTest or Qt Test), before its first bound.
void nameTestsWith(std::function<std::string()> currentTest);
