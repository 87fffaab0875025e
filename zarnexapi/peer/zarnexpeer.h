// The other end of a channel: what a client-side plug-in, or a stand-in for
// one, runs to serve the programs that open the channel. Not part of
// libzarnexapi.so.0; linked statically into the client stand-in and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zxpeer {

// The channel folder the library looks in, from the environment
// ($ZARNEX_VC_DIR, then $XDG_RUNTIME_DIR/zarnex-vc, then /tmp/zarnex-vc-<uid>).
std::string channelDir();

// Makes `dir` ready to hold channel sockets: creates it with mode 0700 when it
// is missing, and refuses (returns -1 and says why in `error`) a folder that
// is a symbolic link or no directory, is not owned by the effective user, or
// grants group or others any permission. 0 when ready.
int prepareDir(const std::string& dir, std::string* error);

// Listens on channel `name` in `dir`, replacing a stale socket file left by an
// earlier run. Refuses a bad name, a folder prepareDir() would refuse, a path
// too long for a socket, anything at the path that is not a socket, and a
// socket another peer still listens on. Returns the listening descriptor, or
// -1 with `error` set.
int listenChannel(const std::string& dir, const std::string& name, std::string* error);

// Accepts one connection and serves it only when it comes from a process of
// the effective user or of root (SO_PEERCRED): then it confirms the
// connection with an empty frame, which the program's open waits for, and
// returns the descriptor. A connection from anyone else is closed at once,
// unconfirmed: -2, with `error` naming its uid; -2 also for a connection that
// cannot be confirmed (gone already). -1 when accepting failed. `error` says
// why.
int acceptChannel(int listenFd, std::string* error = nullptr);

// Reads one frame into `frame`. 1: a frame; 0: `timeoutMs` passed before a
// frame began (a negative time-out waits without limit); -1: the program
// closed the channel, it failed, or it sent a length above the limit; -2:
// `stopFd`, when not -1, became readable (a self-pipe that a signal handler
// writes to, say), whether or not a frame had begun. Frames with L = 0 are
// skipped. Once a frame has begun, the rest is awaited without a limit: the
// library hands each frame over whole, and bytes already taken from the
// socket could not be given back on a time-out.
int readFrame(int fd, std::vector<uint8_t>* frame, int timeoutMs, int stopFd = -1);

// Writes one frame holding `length` bytes (0 to the limit; an empty frame is
// legal on the wire and skipped by the reader). 0 on success, -1 on failure.
// While the program does not read, the write waits; with a `stopFd` other
// than -1 it gives up (-1, errno ECANCELED) once that is readable. Neither
// write raises SIGPIPE.
int writeFrame(int fd, const void* data, std::size_t length, int stopFd = -1);

// Writes raw bytes, outside the framing, for peers that misbehave on purpose.
int writeRaw(int fd, const void* data, std::size_t length);

}  // namespace zxpeer
