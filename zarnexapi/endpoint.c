#include "endpoint.h"

#include "framing.h"

#include <errno.h>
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
    for (i = 0; name[i] != '\0'; i++) {
        char c = name[i];
        int allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed || i >= ZX_NAME_MAX)
            return 0;
    }
    return i > 0;
}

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
    return n < 0 ? (size_t)-1 : (size_t)n;
}

enum zx_dir_status zx_check_dir(const char* dir)
{
    struct stat st;

    if (lstat(dir, &st) == -1)
        return errno == ENOENT ? ZX_DIR_MISSING : ZX_DIR_UNREADABLE;
    if (S_ISLNK(st.st_mode))
        return ZX_DIR_SYMLINK;
    if (!S_ISDIR(st.st_mode))
        return ZX_DIR_NOT_DIR;
    if (st.st_uid != geteuid())
        return ZX_DIR_NOT_OWNED;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return ZX_DIR_OPEN_TO_OTHERS;
    return ZX_DIR_OK;
}

const char* zx_dir_status_text(enum zx_dir_status status)
{
    switch (status) {
    case ZX_DIR_OK: return "usable";
    case ZX_DIR_MISSING: return "does not exist";
    case ZX_DIR_UNREADABLE: return "cannot be examined";
    case ZX_DIR_SYMLINK: return "is a symbolic link";
    case ZX_DIR_NOT_DIR: return "is not a directory";
    case ZX_DIR_NOT_OWNED: return "is not owned by the current user";
    case ZX_DIR_OPEN_TO_OTHERS: return "is writable by group or others";
    }
    return "is unusable";
}

int zx_socket_address(const char* dir, const char* name, struct sockaddr_un* addr,
                      socklen_t* addrlen)
{
    int n;

    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof addr->sun_path)
        return -1;
    *addrlen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1);
    return 0;
}

/* Sends every byte the vectors hold, advancing them past short sends. */
static int send_vectors(int fd, struct iovec* iov, int count)
{
    struct msghdr msg;

    while (count > 0) {
        ssize_t sent;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)count;
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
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

int zx_send_all(int fd, const void* data, size_t n)
{
    struct iovec iov = { (void*)data, n };
    return n == 0 ? 0 : send_vectors(fd, &iov, 1);
}

int zx_send_frame(int fd, const void* data, size_t length)
{
    uint8_t header[ZX_FRAME_HEADER_SIZE];
    struct iovec iov[2];

    if (length > ZX_FRAME_MAX || (data == NULL && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    zx_frame_put_length(header, (uint32_t)length);
    iov[0].iov_base = header;
    iov[0].iov_len = sizeof header;
    iov[1].iov_base = (void*)data;
    iov[1].iov_len = length;
    return send_vectors(fd, iov, length > 0 ? 2 : 1);
}
