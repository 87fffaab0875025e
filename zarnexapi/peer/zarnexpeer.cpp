/*
 * Runs the listening side of a channel: prepares the folder, binds a socket in it, admits
 * connections and moves frames over them. The usual order is prepareDir, listenChannel,
 * acceptChannel, then readFrame and writeFrame on the accepted descriptor, which belongs to the
 * caller. No state is kept between calls, and readFrame even starts a new frame reader each time,
 * so it must leave the socket exactly at a frame boundary.
 */
#include "zarnexpeer.h"

#include "deadline.h"
#include "endpoint.h"
#include "framing.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxpeer {

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

// Reads errno, so it has to run before a cleanup call such as close() can change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// 1 when nobody listens on the socket at `addr` any more. Non-blocking: a
// listener with a full backlog (EAGAIN) still listens.
int socketIsStale(const sockaddr_un& addr, socklen_t addrlen)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrlen);
    int saved = errno;
    close(fd);
    if (rc == 0 || saved == EAGAIN)
        return 0;
    // Only a refused connect shows that the file has no listener. Other errors, such as a denied
    // permission, give -1, and the caller then keeps the file.
    return saved == ECONNREFUSED ? 1 : -1;
}

// Removes a socket file left by an earlier peer; anything else stays.
int removeStaleSocket(const sockaddr_un& addr, socklen_t addrlen, std::string* error)
{
    struct stat st;
    if (lstat(addr.sun_path, &st) == -1) {
        if (errno == ENOENT)
            return 0;
        setError(error, systemError(std::string("cannot examine ") + addr.sun_path));
        return -1;
    }
    // lstat does not follow links, so a symbolic link at the path is refused here even if it leads
    // to a socket.
    if (!S_ISSOCK(st.st_mode)) {
        setError(error, std::string(addr.sun_path) + " exists and is not a socket");
        return -1;
    }
    int stale = socketIsStale(addr, addrlen);
    if (stale == 0) {
        setError(error, std::string("a peer already listens on ") + addr.sun_path);
        return -1;
    }
    if (stale == -1) {
        setError(error, systemError(std::string("cannot probe ") + addr.sun_path));
        return -1;
    }
    // The file may vanish after the probe; ENOENT then means the goal is already reached.
    if (unlink(addr.sun_path) == -1 && errno != ENOENT) {
        setError(error, systemError(std::string("cannot remove ") + addr.sun_path));
        return -1;
    }
    return 0;
}

// Frees the reader's payload on every way out of readFrame.
struct ReaderGuard {
    zx_frame_reader reader;
    ReaderGuard() { zx_frame_reader_init(&reader); }
    ~ReaderGuard() { zx_frame_reader_free(&reader); }
};

}  // namespace

std::string channelDir()
{
    // The first call only measures. The string gets one byte more for snprintf's terminator, which
    // the final resize drops.
    size_t length = zx_channel_dir(nullptr, 0);
    std::string dir(length + 1, '\0');
    zx_channel_dir(&dir[0], dir.size());
    dir.resize(length);
    return dir;
}

int prepareDir(const std::string& dir, std::string* error)
{
    if (zx_check_private_dir(dir.c_str()) == ZX_DIR_MISSING) {
        if (mkdir(dir.c_str(), 0700) == 0) {
            // mkdir's mode went through the umask; make it exactly 0700.
            if (chmod(dir.c_str(), 0700) == -1) {
                setError(error, systemError("cannot set the mode of " + dir));
                return -1;
            }
        } else if (errno != EEXIST) {
            setError(error, systemError("cannot create " + dir));
            return -1;
        }
    }
    // Checked again because another process may have made the folder meanwhile, which is why
    // EEXIST is let through above. Only a folder created here has its mode set; an existing one
    // with 0755 is refused, not altered.
    zx_dir_status status = zx_check_private_dir(dir.c_str());
    if (status != ZX_DIR_OK) {
        setError(error, "channel folder " + dir + " " + zx_dir_status_text(status));
        return -1;
    }
    return 0;
}

int listenChannel(const std::string& dir, const std::string& name, std::string* error)
{
    // c_str() ends at the first NUL, so "ab\0c" would pass as "ab" without the second test.
    if (!zx_channel_name_valid(name.c_str()) || name.find('\0') != std::string::npos) {
        setError(error, "bad channel name \"" + name + "\": 1 to " + std::to_string(ZX_NAME_MAX)
                            + " of A-Z a-z 0-9 _ -");
        return -1;
    }
    zx_dir_status status = zx_check_private_dir(dir.c_str());
    if (status != ZX_DIR_OK) {
        setError(error, "channel folder " + dir + " " + zx_dir_status_text(status));
        return -1;
    }
    sockaddr_un addr;
    socklen_t addrlen;
    if (zx_socket_address(dir.c_str(), name.c_str(), &addr, &addrlen) == -1) {
        setError(error, "socket path " + dir + "/" + name + " is too long for a Unix socket");
        return -1;
    }
    // bind() fails while a file exists at the path, so a leftover socket has to go first.
    if (removeStaleSocket(addr, addrlen, error) == -1)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        setError(error, systemError("cannot create a socket"));
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrlen) == -1) {
        setError(error, systemError(std::string("cannot bind ") + addr.sun_path));
        close(fd);
        return -1;
    }
    if (listen(fd, 4) == -1) {
        setError(error, systemError(std::string("cannot listen on ") + addr.sun_path));
        close(fd);
        return -1;
    }
    return fd;
}

int acceptChannel(int listenFd, std::string* error)
{
    int fd;
    do
        fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        setError(error, systemError("cannot accept a connection"));
        return -1;
    }
    // Keeps this value, printed as 4294967295, when the credentials cannot be read.
    uid_t uid = static_cast<uid_t>(-1);
    if (!zx_peer_trusted(fd, &uid)) {
        close(fd);
        setError(error, "refused a connection from uid " + std::to_string(uid)
                            + ": neither this user nor root");
        // Unlike -1, this concerns one connection only; listenFd can go on accepting.
        return -2;
    }
    if (zx_send_frame(fd, nullptr, 0, -1) == -1) {
        setError(error, systemError("cannot confirm a connection"));
        close(fd);
        return -2;
    }
    return fd;
}

int readFrame(int fd, std::vector<uint8_t>* frame, int timeoutMs, int stopFd)
{
    ReaderGuard guard;
    zx_frame_reader* reader = &guard.reader;
    // Set once per call, so interrupted waits and skipped empty frames do not restart the
    // time-out.
    zx_deadline deadline = zx_deadline_after(timeoutMs);
    uint8_t chunk[65536];

    for (;;) {
        size_t length;
        const uint8_t* data = zx_frame_reader_frame(reader, &length);
        if (data != nullptr) {
            // Copied, because the guard frees the reader's buffer on return.
            frame->assign(data, data + length);
            return 1;
        }
        if (zx_frame_reader_broken(reader))
            return -1;
        bool idle = zx_frame_reader_idle(reader);
        // A single header byte already counts as a begun frame, and from then on the wait has no
        // limit. Without a stopFd that wait is left to the blocking recv().
        if (idle || stopFd >= 0) {
            int wait = idle ? zx_deadline_left_ms(&deadline) : -1;
            int ready = zx_wait_fd(fd, POLLIN, stopFd, wait);
            if (ready < 0)
                return ready;
            if (ready == 0) {
                // A wait that returns 0 with time given may have been cut short, so the loop goes
                // round again. Only a wait that started with 0 ms left ends the call, after one
                // last look at the socket.
                if (wait == 0)
                    return 0;
                continue;
            }
        }
        // Never more than the current header or payload needs, so the next
        // frame stays in the socket for the next call.
        size_t want = zx_frame_reader_wanted(reader);
        // For a 100000-byte frame this asks for 4 bytes, then 65536, then 34464 if the earlier
        // calls came back full.
        ssize_t n = recv(fd, chunk, want < sizeof chunk ? want : sizeof chunk, 0);
        if (n == 0)
            return -1;
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The count returned can be ignored: the chunk never exceeds what the reader wanted, so
        // all of it is taken.
        zx_frame_reader_feed(reader, chunk, static_cast<size_t>(n));
    }
}

int writeFrame(int fd, const void* data, std::size_t length, int stopFd)
{
    return zx_send_frame(fd, data, length, stopFd);
}

int writeRaw(int fd, const void* data, std::size_t length)
{
    // No header is added, so the data must carry its own if the other end is to stay in step.
    return zx_send_all(fd, data, length, -1);
}

}  // namespace zxpeer
