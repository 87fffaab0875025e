// Helpers shared by the channel tests: private channel folders, environment
// that is put back, raw listeners and byte patterns. Frames and joined byte
// strings come from the common test support (bytes.h).
#pragma once

#include "bytes.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How long a test waits for what must come: a connection, bytes, a peer's
// end. A loaded machine can pause a test for tens of seconds; only a failing
// wait takes it all, and at half of CTest's 60 s for each test it fails there
// by its own check rather than by CTest's time-out.
constexpr int deadlineMs = 30000;

// A fresh folder below /tmp with mode 0700, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets and unsets environment variables, restoring the earlier values.
class ScopedEnv {
public:
    ~ScopedEnv();
    void set(const char* name, const std::string& value);
    void unset(const char* name);

private:
    void remember(const char* name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A socket listening on `path`, bound relative to `dir` so that paths too long
// for a socket address can still be served. -1 on failure.
int listenRelative(const std::string& dir, const std::string& name);

// Opens channel `name` as a program does against a serving peer: a thread
// accepts the connection on `listenFd` and confirms it while the open waits
// for that. The peer's end goes to `peerFd`, or is closed when that is null.
// Null when the open failed.
void* openServed(int listenFd, const char* name = "velmora", int* peerFd = nullptr);

Bytes bytesOf(const std::string& text);
Bytes patternOf(std::size_t size, unsigned seed);

// Everything that has arrived on `fd` so far, without waiting.
Bytes drain(int fd);

// The user id of `nobody`, or -1 when there is none.
uid_t nobodyUid();
bool runningAsRoot();
