/* POSIX implementation of the platform layer. */
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

uint64_t plat_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* The vDSO's clock, read without leaving user space; microseconds are whole nanoseconds
 * / 1000, so whole milliseconds of either are the same. */
uint64_t plat_wall_clock_ms(void)
{
    // The nanoseconds are truncated, not rounded: tv_sec 5 and tv_nsec 123999999 give 5123.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Once the deadline has passed the socket is still looked at once: a thread that was not
 * run through the wait must not give up on what the kernel finished meanwhile. */
static int wait_ready(int fd, short events, uint64_t deadline_ms)
{
    // Whole milliseconds of CLOCK_MONOTONIC, with the nanoseconds truncated: 12 s and 999999999 ns
    // give 12999. Deadlines in this file are counted on this clock, so setting the wall clock
    // moves none of them.
    for (;;) {
        uint64_t now = plat_monotonic_ms();
        int left = now < deadline_ms ? (int)(deadline_ms - now) : 0;
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, left);
        if (r > 0) {
            return 0;
        }
        if ((r == 0 && left == 0) || (r < 0 && errno != EINTR)) {
            return -1;
        }
    }
}

plat_socket plat_tcp_connect_ipv4(const char *address, uint16_t port, int timeout_ms)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    /* An address that does not parse must not fall back to 0.0.0.0, which Linux
     * connects to the local host. */
    if (!address || inet_pton(AF_INET, address, &sa.sin_addr) != 1 || sa.sin_addr.s_addr == 0) {
        return PLAT_INVALID_SOCKET;
    }
    // The socket is non-blocking, so connect returns EINPROGRESS at once and the deadline governs
    // the wait. It stays non-blocking afterwards, which is why the send and receive below wait
    // through wait_ready on EAGAIN.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return PLAT_INVALID_SOCKET;
    }
    // A timeout of zero or less sets the deadline to now, which still gives the handshake one
    // immediate poll.
    uint64_t deadline = plat_monotonic_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        int err = errno;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect. If the wait
        // fails, err stays EINPROGRESS, which is nonzero, and the socket is aborted.
        if (err == EINPROGRESS && wait_ready(fd, POLLOUT, deadline) == 0) {
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
        if (err != 0) {
            /* The kernel may have made the connection after all: the exporter must see it
             * fail, not an empty message closed cleanly. */
            plat_tcp_abort((plat_socket)fd);
            return PLAT_INVALID_SOCKET;
        }
    }
    return (plat_socket)fd;
}

// Partial sends move p forward until every byte is out, and a zero length returns 0 without a
// call. MSG_NOSIGNAL turns a write to a closed peer into a -1 return instead of SIGPIPE. A send
// that returns 0 also ends in -1.
int plat_tcp_send_all(plat_socket s, const void *bytes, size_t len, uint64_t deadline_ms)
{
    const char *p = (const char *)bytes;
    while (len > 0) {
        ssize_t n = send((int)s, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready((int)s, POLLOUT, deadline_ms) != 0) {
                return -1;
            }
            continue;
        }
        return -1;
    }
    return 0;
}

// The return is the byte count of one recv, which may be smaller than cap. A 0 means the peer
// closed in order, and -1 means an error or the passing of deadline_ms.
long plat_tcp_recv(plat_socket s, void *buf, size_t cap, uint64_t deadline_ms)
{
    for (;;) {
        ssize_t n = recv((int)s, buf, cap, 0);
        if (n >= 0) {
            return (long)n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (wait_ready((int)s, POLLIN, deadline_ms) != 0) {
            return -1;
        }
    }
}

void plat_tcp_close(plat_socket s)
{
    if (s != PLAT_INVALID_SOCKET) {
        close((int)s);
    }
}

void plat_tcp_abort(plat_socket s)
{
    // With linger on and a zero timeout, close drops unsent data and sends a reset, so the peer
    // sees an abort rather than a clean end of stream.
    if (s == PLAT_INVALID_SOCKET) {
        return;
    }
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt((int)s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close((int)s);
}

int plat_host_name(char *buf, size_t size)
{
    if (!buf || size == 0) {
        return -1;
    }
    // The whole buffer is zeroed and gethostname is given one byte less, so the last byte stays a
    // terminator even when a long name is cut without one.
    memset(buf, 0, size);
    if (gethostname(buf, size - 1) != 0) {
        buf[0] = 0;
        return -1;
    }
    buf[size - 1] = 0;
    return 0;
}

int plat_canonical_name(const char *host, char *buf, size_t size)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = NULL;
    if (!host || !buf || size == 0 || getaddrinfo(host, NULL, &hints, &res) != 0 || !res) {
        return -1;
    }
    int rc = -1;
    // Only the first entry's canonical name is used, and snprintf cuts it to fit size. A lookup
    // with no canonical name fails.
    if (res->ai_canonname) {
        snprintf(buf, size, "%s", res->ai_canonname);
        rc = 0;
    }
    freeaddrinfo(res);
    return rc;
}

int plat_local_addresses(void (*fn)(int family, const unsigned char *bytes, void *arg), void *arg)
{
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    // Entries without an address, and families other than IPv4 and IPv6, are skipped. fn gets 4 or
    // 16 raw network-order bytes that point into the list, and the list is freed before return, so
    // fn must copy them.
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) {
            continue;
        }
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in *sin = (const struct sockaddr_in *)ifa->ifa_addr;
            fn(4, (const unsigned char *)&sin->sin_addr, arg);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)ifa->ifa_addr;
            fn(6, (const unsigned char *)&sin6->sin6_addr, arg);
        }
    }
    freeifaddrs(list);
    return 0;
}

int plat_os_version(char *buf, size_t size)
{
    struct utsname u;
    if (!buf || size == 0 || uname(&u) != 0) {
        return -1;
    }
    unsigned long major = 0, minor = 0;
    // Only major.minor of the kernel release is kept: "5.15.0-91-generic" gives "5.15", and a bare
    // "6" gives "6.0". A release that does not start with a number fails.
    if (sscanf(u.release, "%lu.%lu", &major, &minor) < 1) {
        return -1;
    }
    snprintf(buf, size, "%lu.%lu", major, minor);
    return 0;
}

char *plat_strtok(char *text, const char *separators, char **position)
{
    return strtok_r(text, separators, position);
}

/* Test-only: set by unit tests to exercise the fallback generator. */
static int force_random_failure;

void plat_random_force_failure(int on)
{
    force_random_failure = on ? 1 : 0;
}

int plat_random_bytes(void *buf, size_t len)
{
    // Failure is forced before anything is read, so a test gets -1 without taking bytes from the
    // kernel.
    if (force_random_failure) {
        return -1;
    }
    unsigned char *p = (unsigned char *)buf;
    // With flags 0, getrandom waits until the kernel's pool is ready. Short reads advance p and
    // loop, and EINTR retries.
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

uint64_t plat_system_time_ticks(void)
{
    /* 100 ns ticks since 1601-01-01, as the Windows system time counts. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 is the count of seconds from 1601 to the Unix epoch, so tv_sec 0 and tv_nsec 0
    // give 116444736000000000.
    return ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)ts.tv_nsec / 100u;
}

uint64_t plat_process_id(void)
{
    return (uint64_t)getpid();
}

uint64_t plat_thread_id(void)
{
    // This is the kernel's thread id, not the pthread_t handle.
    return (uint64_t)syscall(SYS_gettid);
}

static uint64_t timeval_ms(const struct timeval *t)
{
    // Going through double matches filetime_ms on Windows: 2 s and 1500 us give 2001.5, truncated
    // to 2001.
    return (uint64_t)((double)t->tv_usec / 1000.0 + (double)t->tv_sec * 1000.0);
}

int plat_process_cpu_ms(uint64_t *user_ms, uint64_t *system_ms)
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == -1) {
        return -1;
    }
    *user_ms = timeval_ms(&usage.ru_utime);
    *system_ms = timeval_ms(&usage.ru_stime);
    return 0;
}

uintptr_t plat_stack_floor(void)
{
    pthread_attr_t attr;
    void *low = NULL;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low || size == 0) {
        return 0;
    }
    // Above the lowest stack address sits a reserve of a quarter of the stack, capped at 1 MiB: an
    // 8 MiB stack gives 1 MiB, and a 2 MiB stack gives 512 KiB.
    size_t reserve = size / 4 < ((size_t)1 << 20) ? size / 4 : ((size_t)1 << 20);
    return (uintptr_t)low + reserve;
}

void plat_run_once(uint32_t *done, void (*fn)(void))
{
    static pthread_mutex_t once_lock = PTHREAD_MUTEX_INITIALIZER;
    // The acquire load pairs with the release store below, so a caller that sees done set also
    // sees everything fn wrote.
    if (__atomic_load_n(done, __ATOMIC_ACQUIRE)) {
        return;
    }
    // One mutex serves every done flag. An fn that calls plat_run_once again would therefore
    // relock the same non-recursive mutex on the same thread.
    pthread_mutex_lock(&once_lock);
    if (!__atomic_load_n(done, __ATOMIC_RELAXED)) {
        fn();
        __atomic_store_n(done, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&once_lock);
}

void *plat_pages_map(size_t size)
{
    // Anonymous private pages come zero-filled. Failure is reported as NULL rather than
    // MAP_FAILED.
    void *pages = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? NULL : pages;
}

void plat_pages_unmap(void *pages, size_t size)
{
    // The size must be the one given to plat_pages_map.
    if (pages) {
        munmap(pages, size);
    }
}
