/*
 * Settles where a channel's socket lives, which folders and processes are acceptable, and how
 * bytes are pushed out whole. A caller chains the steps: zx_channel_dir gives a path, check_dir
 * judges it, and zx_socket_address joins it with a name that zx_channel_name_valid has passed,
 * since the join itself checks only the length. Once connected, zx_peer_trusted compares the
 * process at the other end with this one. Both send functions end in send_vectors, and no state is
 * kept here between calls.
 */
#include "endpoint.h"

#include "deadline.h"
#include "framing.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

int zx_channel_name_valid(const char* name)
{
    size_t i;

    if (name == NULL)
        return 0;
    // The length test sits inside the loop, so an overlong name is refused at its eighth character
    // (i == 7) without reading the rest. As '/' and '.' are not allowed, a name cannot lead out of
    // the folder it is joined to.
    for (i = 0; name[i] != '\0'; i++) {
        char c = name[i];
        int allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                      || c == '_' || c == '-';
        if (!allowed || i >= ZX_NAME_MAX)
            return 0;
    }
    return i > 0;
}

// An empty variable counts as unset, so the next choice applies; an empty XDG_RUNTIME_DIR would
// otherwise give "/zarnex-vc".
static const char* non_empty_env(const char* variable)
{
    const char* value = getenv(variable);
    return (value != NULL && value[0] != '\0') ? value : NULL;
}

size_t zx_channel_dir(char* out, size_t size)
{
    const char* dir = non_empty_env("ZARNEX_VC_DIR");
    const char* runtime = non_empty_env("XDG_RUNTIME_DIR");
    int n;

    if (dir != NULL)
        n = snprintf(out, size, "%s", dir);
    else if (runtime != NULL)
        n = snprintf(out, size, "%s/zarnex-vc", runtime);
    else
        n = snprintf(out, size, "/tmp/zarnex-vc-%lu", (unsigned long)geteuid());
    // A negative snprintf result becomes the largest size_t, so a `>= size` test catches it along
    // with truncation.
    return n < 0 ? (size_t)-1 : (size_t)n;
}

/* `dir` without trailing slashes and "." components: lstat() of "link/",
 * "link//" or "link/." examines what the link points to, not the link. */
static int folder_itself(const char* dir, char* out, size_t size)
{
    size_t n = strlen(dir);

    for (;;) {
        while (n > 1 && dir[n - 1] == '/')
            n--;
        // Only a '.' right after a '/' goes, so ".." and "a." stay. "link/./" loses the slash, the
        // dot and the slash again, and ends as "link"; "/" survives because both tests need n of
        // at least 2.
        if (n >= 2 && dir[n - 1] == '.' && dir[n - 2] == '/') {
            n--;
            continue;
        }
        break;
    }
    if (n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, dir, n);
    out[n] = '\0';
    return 0;
}

/* `private_bits`: permissions of group and others refused besides writing. */
static enum zx_dir_status check_dir(const char* dir, mode_t private_bits)
{
    char itself[PATH_MAX];
    struct stat st;

    if (folder_itself(dir, itself, sizeof itself) == -1)
        return ZX_DIR_UNREADABLE;
    if (lstat(itself, &st) == -1)
        return errno == ENOENT ? ZX_DIR_MISSING : ZX_DIR_UNREADABLE;
    // A link would fail the directory test too, so it is tested first to get its own status.
    if (S_ISLNK(st.st_mode))
        return ZX_DIR_SYMLINK;
    if (!S_ISDIR(st.st_mode))
        return ZX_DIR_NOT_DIR;
    if (st.st_uid != geteuid())
        return ZX_DIR_NOT_OWNED;
    // Write bits come before the wider mask: 0770 gives ZX_DIR_OPEN_TO_OTHERS, 0750 with the
    // private mask ZX_DIR_NOT_PRIVATE. With private_bits 0 the second test cannot fire, and 0755
    // passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return ZX_DIR_OPEN_TO_OTHERS;
    if (st.st_mode & private_bits)
        return ZX_DIR_NOT_PRIVATE;
    return ZX_DIR_OK;
}

enum zx_dir_status zx_check_dir(const char* dir)
{
    return check_dir(dir, 0);
}

enum zx_dir_status zx_check_private_dir(const char* dir)
{
    return check_dir(dir, S_IRWXG | S_IRWXO);
}

const char* zx_dir_status_text(enum zx_dir_status status)
{
    // clang-format off
    switch (status) {
    case ZX_DIR_OK: return "usable";
    case ZX_DIR_MISSING: return "does not exist";
    case ZX_DIR_UNREADABLE: return "cannot be examined";
    case ZX_DIR_SYMLINK: return "is a symbolic link";
    case ZX_DIR_NOT_DIR: return "is not a directory";
    case ZX_DIR_NOT_OWNED: return "is not owned by the current user";
    case ZX_DIR_OPEN_TO_OTHERS: return "is writable by group or others";
    case ZX_DIR_NOT_PRIVATE: return "grants permissions to group or others";
    }
    // clang-format on
    return "is unusable";
}

/* For a connecting program the credentials are the ones it had at connect(),
 * for a listener the ones it had at listen(). */
int zx_peer_trusted(int fd, uid_t* uid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;

    // On failure *uid keeps its old value, so a caller that prints it must set it beforehand.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1)
        return 0;
    if (uid != NULL)
        *uid = cred.uid;
    return cred.uid == geteuid() || cred.uid == 0;
}

int zx_socket_address(const char* dir, const char* name, struct sockaddr_un* addr,
                      socklen_t* addrlen)
{
    int n;

    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s", dir, name);
    // n leaves out the terminator, so a path that exactly fills sun_path is refused: with Linux's
    // 108 bytes, 107 characters are the most that fit.
    if (n < 0 || (size_t)n >= sizeof addr->sun_path)
        return -1;
    *addrlen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1);
    return 0;
}

/* 0 once `fd` has room or a signal came, -1 with ECANCELED once `stop_fd`
 * is readable. */
static int wait_writable(int fd, int stop_fd)
{
    int ready = zx_wait_fd(fd, POLLOUT, stop_fd, -1);

    if (ready == -2) {
        errno = ECANCELED;
        return -1;
    }
    return ready == -1 ? -1 : 0;
}

/* Sends every byte the vectors hold, advancing them past short sends. */
static int send_vectors(int fd, struct iovec* iov, int count, int stop_fd)
{
    // A send blocked in the kernel would not notice stop_fd, so with one given a full socket must
    // come back as EAGAIN and the waiting is left to wait_writable. The flag affects this call
    // only, not the descriptor's mode.
    int flags = MSG_NOSIGNAL | (stop_fd >= 0 ? MSG_DONTWAIT : 0);
    struct msghdr msg;

    while (count > 0) {
        ssize_t sent;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)count;
        sent = sendmsg(fd, &msg, flags);
        if (sent == -1) {
            if (errno == EINTR)
                continue;
            if (stop_fd >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait_writable(fd, stop_fd) == -1)
                    return -1;
                continue;
            }
            return -1;
        }
        // Vectors sent whole are skipped, then the rest moves the start of the next one. With a
        // 4-byte header, a 10-byte payload and 6 bytes sent, sent drops to 2 and the payload goes
        // on at offset 2 with 8 left.
        while (count > 0 && (size_t)sent >= iov->iov_len) {
            sent -= (ssize_t)iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = (char*)iov->iov_base + sent;
            iov->iov_len -= (size_t)sent;
        }
    }
    return 0;
}

int zx_send_all(int fd, const void* data, size_t n, int stop_fd)
{
    struct iovec iov = {(void*)data, n};
    return n == 0 ? 0 : send_vectors(fd, &iov, 1, stop_fd);
}

int zx_send_frame(int fd, const void* data, size_t length, int stop_fd)
{
    uint8_t header[ZX_FRAME_HEADER_SIZE];
    struct iovec iov[2];

    // Refused before a byte goes out, so the stream stays in step. The limit also keeps the cast
    // to uint32_t lossless.
    if (length > ZX_FRAME_MAX || (data == NULL && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    zx_frame_put_length(header, (uint32_t)length);
    iov[0].iov_base = header;
    iov[0].iov_len = sizeof header;
    iov[1].iov_base = (void*)data;
    iov[1].iov_len = length;
    return send_vectors(fd, iov, length > 0 ? 2 : 1, stop_fd);
}
