// IPv4 TCP helpers for the relay. Each returns what its system call returned
// (a descriptor, 0 or -1), or 1/0 for a yes/no question; errors stay in errno.
#pragma once

#include <netinet/in.h>

int tcp_socket_create(void);
int tcp_socket(void);
void tcp_set_non_blocking(int fd);
int tcp_bind(int fd, const char *port);
int tcp_listen(int fd);
int tcp_accept(int fd);
int tcp_last_error_would_block(void);
// After a failed tcp_accept: the error belongs to a client connection that
// has gone, and the next try may bring another one.
int tcp_last_error_left_by_client(void);
// Out of descriptors, buffers or memory.
int tcp_last_error_out_of_resources(void);
void tcp_close(int fd);
int tcp_connect(int fd, const char *host, const char *port);
int tcp_can_send(int fd, int timeout_ms);
int tcp_socket_ok(int fd);
int tcp_has_peer(int fd);
int tcp_select(int first, int second);
int tcp_recv(int fd, void *buf, int size, int flags);
int tcp_send(int fd, const void *buf, int len, int flags);
int tcp_shutdown_send(int fd);

// The pieces of the above that decide rather than call the system.
in_addr_t tcp_host_address(const char *host);
int tcp_send_buffer_wanted(int current);
// The most Linux's autotuning grows a TCP socket's buffer to: the last of the
// three figures in sysctl_file (/proc/sys/net/ipv4/tcp_wmem for sending,
// tcp_rmem for receiving); 0 when the file cannot be read as three figures.
int tcp_buffer_autotune_limit(const char *sysctl_file);
int tcp_send_buffer_autotune_limit(void);

// The port a port text names: decimal digits only, 1 to 65535, with blanks
// (space, tab, newline, vertical tab, form feed, carriage return) allowed
// before and after them; 0 for any other text, a sign included. tcp_bind
// and tcp_connect fail with EINVAL, calling nothing, on a text naming none.
int tcp_port_number(const char *text);
