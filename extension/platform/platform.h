/*
 * The few operating-system services the extension uses: TCP client sockets with time
 * bounds, name resolution, local host facts, random bytes, process and thread ids, pages
 * of memory straight from the system.
 * One implementation per platform; nothing else in the extension includes socket or
 * OS headers.
 */
#ifndef WYR_PLATFORM_H
#define WYR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

typedef intptr_t plat_socket;
#define PLAT_INVALID_SOCKET ((plat_socket)-1)

/* Monotonic milliseconds, for deadlines. */
uint64_t plat_monotonic_ms(void);
/* Wall-clock milliseconds since the Unix epoch: whole seconds * 1000 plus the whole
 * milliseconds of the fraction, in integer arithmetic. */
uint64_t plat_wall_clock_ms(void);

/* Connects to a dotted IPv4 address. Fails without connecting when the text does not
 * parse. Waits at most timeout_ms. Returns PLAT_INVALID_SOCKET on failure. */
plat_socket plat_tcp_connect_ipv4(const char *address, uint16_t port, int timeout_ms);
/* Sends every byte before the monotonic deadline; 0 on success, -1 otherwise.
 * Never raises SIGPIPE. */
int plat_tcp_send_all(plat_socket s, const void *bytes, size_t len, uint64_t deadline_ms);
/* Receives up to cap bytes, waiting until the monotonic deadline. Returns the count,
 * 0 when the peer closed, -1 on error or when the deadline passed. */
long plat_tcp_recv(plat_socket s, void *buf, size_t cap, uint64_t deadline_ms);
void plat_tcp_close(plat_socket s);
/* Closes with a reset instead of the orderly end: the peer sees a failed transfer, not a
 * short message that ended normally. */
void plat_tcp_abort(plat_socket s);

/* Where a name lookup reads its facts: a hosts file, a resolver configuration and the port
 * its name servers listen on. The extension always uses the system's (plat_system_resolver);
 * tests give their own files and a name server on a loopback port. */
typedef struct plat_resolver_files {
    const char *hosts_path;
    const char *resolv_conf_path;
    uint16_t name_server_port;
} plat_resolver_files;
const plat_resolver_files *plat_system_resolver(void);

/* Resolves a name to IPv4 addresses, calling fn with each dotted text in resolver order,
 * and never waits past the monotonic deadline. Returns 0 when at least one IPv4 address
 * was found, 1 when the name has none (or no name server could be asked), 2 when no
 * answer came before the deadline. */
int plat_resolve_ipv4(const plat_resolver_files *files, const char *host, uint64_t deadline_ms,
                      void (*fn)(const char *dotted, void *arg), void *arg);

/* Host name into buf (NUL-terminated, cut to size-1); 0 on success. */
int plat_host_name(char *buf, size_t size);
/* Canonical name of a host name; 0 on success (buf cut to size-1). */
int plat_canonical_name(const char *host, char *buf, size_t size);
/* Local addresses: fn gets each address's family (4 or 6) and its bytes (4 or 16).
 * Returns 0 when the addresses could be read. */
int plat_local_addresses(void (*fn)(int family, const unsigned char *bytes, void *arg), void *arg);
/* Major and minor version of the operating system, "%lu.%lu"; 0 on success. */
int plat_os_version(char *buf, size_t size);

/* The C library's re-entrant tokenizer (strtok_r; strtok_s on Windows): the next token of
 * `text`, or of the text before when it is NULL, its place kept in *position. */
char *plat_strtok(char *text, const char *separators, char **position);

/* Random bytes from the system's source; 0 on success. plat_random_force_failure is a
 * test-only switch that makes it fail, so the fallback generator can be exercised. */
int plat_random_bytes(void *buf, size_t len);
void plat_random_force_failure(int on);
/* The system time as a 64-bit count of 100 ns ticks (the fallback generator's seed). */
uint64_t plat_system_time_ticks(void);
uint64_t plat_process_id(void);
uint64_t plat_thread_id(void);
/* CPU time the process has used so far in user and in system mode, in whole
 * milliseconds; 0 on success. */
int plat_process_cpu_ms(uint64_t *user_ms, uint64_t *system_ms);

/* Lowest address of the calling thread's stack plus a reserve (a quarter of the stack,
 * at most 1 MiB); 0 when the bounds cannot be read. */
uintptr_t plat_stack_floor(void);
/* An address in the calling function's stack frame, without taking a stack slot. */
#if defined(_MSC_VER)
#include <intrin.h>
#define plat_stack_address() ((uintptr_t)_AddressOfReturnAddress())
#else
#define plat_stack_address() ((uintptr_t)__builtin_frame_address(0))
#endif

/* Pages of memory mapped straight from the system, zero-filled and touched only when
 * used, for blocks a request grows to any size: unmapped, they go back to the system at
 * once instead of staying in the process's heap. size is rounded up to whole pages by
 * the system. NULL when the system has none. */
void *plat_pages_map(size_t size);
/* Unmaps what plat_pages_map gave, with the same size. */
void plat_pages_unmap(void *pages, size_t size);

/* Runs fn once per `done` flag (0 at first): the first caller runs it and sets the flag;
 * a caller arriving meanwhile waits until it has ended, then returns. */
void plat_run_once(uint32_t *done, void (*fn)(void));

#endif
