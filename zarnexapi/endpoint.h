/* What both ends of a channel agree on outside the framing: where the socket
 * of a channel lives, which folders may hold it, and how a frame is sent.
 * Internal to the library and its peer module; not installed. */
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZX_NAME_MAX 7

/* Non-zero when `name` is 1 to ZX_NAME_MAX characters of A-Z a-z 0-9 _ -. */
int zx_channel_name_valid(const char* name);

/* Writes the channel folder for the current environment into `out` like
 * snprintf, and returns the length of the whole path, so a result >= `size`
 * means it did not fit. */
size_t zx_channel_dir(char* out, size_t size);

enum zx_dir_status {
    ZX_DIR_OK = 0,
    ZX_DIR_MISSING,
    ZX_DIR_UNREADABLE,
    ZX_DIR_SYMLINK,
    ZX_DIR_NOT_DIR,
    ZX_DIR_NOT_OWNED,
    ZX_DIR_OPEN_TO_OTHERS,
    ZX_DIR_NOT_PRIVATE
};

/* Whether `dir` may hold channel sockets: a real directory (not a symbolic
 * link, however the path is spelled), owned by the effective user, writable
 * by nobody else. The program's rule. */
enum zx_dir_status zx_check_dir(const char* dir);

/* The peer's stricter rule: as zx_check_dir, and group and others have no
 * permission at all (mode 0700 or less). */
enum zx_dir_status zx_check_private_dir(const char* dir);

const char* zx_dir_status_text(enum zx_dir_status status);

/* Non-zero when the process at the other end of the connection `fd` runs as
 * the effective user or as root, going by the credentials the kernel keeps
 * for the connection (SO_PEERCRED). Its uid goes to `uid` unless NULL. */
int zx_peer_trusted(int fd, uid_t* uid);

/* Fills `addr` with the socket path `dir`/`name`. -1 when the path does not
 * fit a Unix socket address: it is never shortened. */
int zx_socket_address(const char* dir, const char* name, struct sockaddr_un* addr,
                      socklen_t* addrlen);

/* Sends all `n` bytes, retrying short sends; never raises SIGPIPE.
 * With `stop_fd` -1 it blocks until all is sent and retries EINTR. Otherwise
 * it waits for room also watching `stop_fd`, and gives up with ECANCELED
 * once that is readable (a self-pipe written by a signal handler, say).
 * 0, or -1 with errno set. */
int zx_send_all(int fd, const void* data, size_t n, int stop_fd);

/* Sends one frame; `length` may be 0 but not above ZX_FRAME_MAX. `stop_fd`
 * as for zx_send_all. 0, or -1 with errno set (part of the frame may have
 * gone out). */
int zx_send_frame(int fd, const void* data, size_t length, int stop_fd);

#ifdef __cplusplus
}
#endif
