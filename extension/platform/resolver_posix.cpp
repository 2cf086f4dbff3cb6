/*
 * POSIX name lookup with a deadline. The system resolver's retries can hold a request for
 * tens of seconds when the name server is silent, and it takes no deadline, so the lookup
 * is done here: a dotted address as it is, then the hosts file, then an A query over UDP
 * to the name servers of the resolver configuration, with its search list and ndots rule.
 * Nothing waits past the caller's deadline and no thread is started.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Nameserver lines past the third are ignored.
#define MAX_SERVERS 3
// Search domains past the sixth are ignored.
#define MAX_SEARCH 6
// The longest name in text form, without the final dot.
#define NAME_MAX_LEN 253
// The buffer size for both the query and a reply; a longer datagram is cut by recv, and reply_read
// treats the cut reply as malformed.
#define MESSAGE_MAX 1500

// The values plat_resolve_ipv4 returns. LOOKUP_NONE means no address or a name that cannot be
// asked, and the search goes on; LOOKUP_NO_ANSWER means the deadline passed without a deciding
// reply.
enum lookup_result {
    LOOKUP_FOUND = 0,
    LOOKUP_NONE = 1,
    LOOKUP_NO_ANSWER = 2
};

typedef void (*address_fn)(const char *dotted, void *arg);

static int lower(int c)
{
    // ASCII only, with no locale, as DNS names compare.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

static int names_equal(const char *a, size_t a_len, const char *b, size_t b_len)
{
    if (a_len != b_len) {
        return 0;
    }
    for (size_t i = 0; i < a_len; i++) {
        if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) {
            return 0;
        }
    }
    return 1;
}

static int is_blank(char c)
{
    // Newlines count as blanks because fgets keeps them at the end of the line.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The next blank-separated word of *p, or NULL at the end of the line. */
static const char *next_word(const char **p, size_t *len)
{
    const char *s = *p;
    while (*s && is_blank(*s)) {
        s++;
    }
    // At the end of the text *p is left on the terminator, so later calls keep returning NULL, and
    // *len is not touched.
    if (!*s) {
        *p = s;
        return NULL;
    }
    const char *start = s;
    while (*s && !is_blank(*s)) {
        s++;
    }
    *len = (size_t)(s - start);
    *p = s;
    return start;
}

static void strip_comment(char *line)
{
    // Both '#' and ';' start a comment in the resolver configuration; the hosts file strips only
    // '#'.
    char *hash = strpbrk(line, "#;");
    if (hash) {
        *hash = 0;
    }
}

/* ---- the hosts file ---------------------------------------------------------------------- */

static int hosts_file_lookup(const char *path, const char *name, size_t name_len, address_fn fn, void *arg)
{
    // A missing hosts file counts as no match, and the lookup goes on to DNS.
    FILE *f = fopen(path, "re");
    if (!f) {
        return 0;
    }
    int found = 0;
    char line[1024];
    // Every matching line calls fn, so a name listed on several lines yields several addresses.
    // The break only stops the alias scan of the current line.
    while (fgets(line, sizeof line, f)) {
        char *hash = strchr(line, '#');
        if (hash) {
            *hash = 0;
        }
        const char *p = line;
        size_t len = 0;
        const char *address = next_word(&p, &len);
        char dotted[INET_ADDRSTRLEN];
        struct in_addr in;
        // Lines whose first word is too long for a dotted address are skipped; inet_pton then
        // skips IPv6 and other non-IPv4 lines.
        if (!address || len >= sizeof dotted) {
            continue;
        }
        memcpy(dotted, address, len);
        dotted[len] = 0;
        if (inet_pton(AF_INET, dotted, &in) != 1) {
            continue;
        }
        for (const char *w = next_word(&p, &len); w; w = next_word(&p, &len)) {
            if (names_equal(w, len, name, name_len)) {
                fn(dotted, arg);
                found = 1;
                break;
            }
        }
    }
    fclose(f);
    return found;
}

/* ---- the resolver configuration ------------------------------------------------------------ */

struct resolver_config {
    // Each entry holds an IPv4 or IPv6 address; server_lens gives its real length for connect.
    struct sockaddr_storage servers[MAX_SERVERS];
    socklen_t server_lens[MAX_SERVERS];
    int server_count;
    char search[MAX_SEARCH][NAME_MAX_LEN + 1];
    int search_count;
    int ndots;
};

static void server_add(resolver_config *c, const char *text, uint16_t port)
{
    if (c->server_count >= MAX_SERVERS) {
        return;
    }
    struct sockaddr_storage *ss = &c->servers[c->server_count];
    // Zeroing first leaves the unused fields of either address form at zero.
    memset(ss, 0, sizeof *ss);
    struct sockaddr_in *v4 = (struct sockaddr_in *)ss;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)ss;
    // Text that parses as neither address family adds nothing.
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        c->server_lens[c->server_count++] = sizeof *v4;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        c->server_lens[c->server_count++] = sizeof *v6;
    }
}

static void config_read(const plat_resolver_files *files, resolver_config *c)
{
    // The defaults hold when the file is missing: ndots 1 and no search list.
    memset(c, 0, sizeof *c);
    c->ndots = 1;
    FILE *f = fopen(files->resolv_conf_path, "re");
    char line[1024];
    while (f && fgets(line, sizeof line, f)) {
        strip_comment(line);
        const char *p = line;
        size_t len = 0;
        const char *key = next_word(&p, &len);
        if (!key) {
            continue;
        }
        // Keywords match without regard to case.
        if (names_equal(key, len, "nameserver", 10)) {
            const char *w = next_word(&p, &len);
            char text[INET6_ADDRSTRLEN];
            if (w && len < sizeof text) {
                memcpy(text, w, len);
                text[len] = 0;
                server_add(c, text, files->name_server_port);
            }
        } else if (names_equal(key, len, "search", 6) || names_equal(key, len, "domain", 6)) {
            /* The last of the two lines wins, as with the system resolver. */
            c->search_count = 0;
            // Words longer than a name can be are skipped without taking a slot.
            for (const char *w = next_word(&p, &len); w && c->search_count < MAX_SEARCH;
                 w = next_word(&p, &len)) {
                if (len <= NAME_MAX_LEN) {
                    memcpy(c->search[c->search_count], w, len);
                    c->search[c->search_count][len] = 0;
                    c->search_count++;
                }
            }
        } else if (names_equal(key, len, "options", 7)) {
            for (const char *w = next_word(&p, &len); w; w = next_word(&p, &len)) {
                // A value after "ndots:" is clamped to 0..15; text atoi cannot read gives 0.
                if (len > 6 && strncmp(w, "ndots:", 6) == 0) {
                    int n = atoi(w + 6);
                    c->ndots = n < 0 ? 0 : (n > 15 ? 15 : n);
                }
            }
        }
    }
    if (f) {
        fclose(f);
    }
    // With no usable nameserver, the local host at the configured port is asked.
    if (c->server_count == 0) {
        server_add(c, "127.0.0.1", files->name_server_port);
    }
}

/* ---- the query -------------------------------------------------------------------------- */

/* Writes the A query for name into msg; its length, or 0 when the name cannot be asked. */
static size_t query_build(const char *name, uint16_t id, unsigned char *msg, size_t cap)
{
    size_t name_len = strlen(name);
    // The question needs the 12-byte header, name_len + 2 bytes of labels and a root zero, and 4
    // bytes of type and class. For example, "a.bc" takes 12 + 6 + 4 = 22.
    if (name_len == 0 || name_len > NAME_MAX_LEN || 12 + name_len + 2 + 4 > cap) {
        return 0;
    }
    memset(msg, 0, 12);
    // The id goes in big-endian order, as reply_read compares it.
    msg[0] = (unsigned char)(id >> 8);
    msg[1] = (unsigned char)id;
    msg[2] = 0x01; /* recursion desired */
    msg[5] = 1;    /* one question */
    size_t n = 12;
    const char *label = name;
    while (*label) {
        const char *dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        // An empty label, from a leading or doubled dot, and a label over 63 bytes cannot be
        // encoded.
        if (len == 0 || len > 63) {
            return 0;
        }
        msg[n++] = (unsigned char)len;
        memcpy(msg + n, label, len);
        n += len;
        label += len;
        if (*label == '.') {
            label++;
        }
    }
    msg[n++] = 0;
    msg[n++] = 0;
    msg[n++] = 1; /* A */
    msg[n++] = 0;
    msg[n++] = 1; /* IN */
    return n;
}

/* The offset after the name at off, or 0 when the message is malformed. */
static size_t name_skip(const unsigned char *msg, size_t len, size_t off)
{
    // Names are skipped, never expanded. A compression pointer takes two bytes and ends the name,
    // and the reserved label types 0x40 and 0x80 are rejected. A name running past len also gives
    // 0.
    while (off < len) {
        unsigned char c = msg[off];
        if (c == 0) {
            return off + 1;
        }
        if ((c & 0xC0) == 0xC0) {
            return off + 2 <= len ? off + 2 : 0;
        }
        if (c & 0xC0) {
            return 0;
        }
        off += 1 + (size_t)c;
    }
    return 0;
}

enum reply_kind {
    REPLY_IGNORED,
    REPLY_ADDRESSES,
    REPLY_NO_ADDRESS,
    REPLY_SERVER_FAILED
};

/* Reads a reply to the query with this id: the A records go to fn. */
static int reply_read(const unsigned char *msg, size_t len, uint16_t id, address_fn fn, void *arg)
{
    // A datagram with another id, or without the response bit 0x80, is ignored, and the wait for
    // other replies goes on.
    if (len < 12 || msg[0] != (unsigned char)(id >> 8) || msg[1] != (unsigned char)id || !(msg[2] & 0x80)) {
        return REPLY_IGNORED;
    }
    int rcode = msg[3] & 0x0F;
    // rcode 3 says the name does not exist, which decides the lookup. Any other error rcode only
    // rules out this server.
    if (rcode == 3) {
        return REPLY_NO_ADDRESS;
    }
    if (rcode != 0) {
        return REPLY_SERVER_FAILED;
    }
    unsigned qd = ((unsigned)msg[4] << 8) | msg[5];
    unsigned an = ((unsigned)msg[6] << 8) | msg[7];
    size_t off = 12;
    // Each question is a name followed by 4 bytes of type and class.
    for (unsigned i = 0; i < qd; i++) {
        off = name_skip(msg, len, off);
        if (off == 0 || off + 4 > len) {
            return REPLY_SERVER_FAILED;
        }
        off += 4;
    }
    int found = 0;
    // Each answer has a name and 10 fixed bytes: type, class, a 4-byte TTL and the data length.
    // Only IN records of type A with 4 bytes are passed on, so CNAME records are stepped over. A
    // malformed record stops the loop, and addresses already passed still count.
    for (unsigned i = 0; i < an; i++) {
        off = name_skip(msg, len, off);
        if (off == 0 || off + 10 > len) {
            break;
        }
        unsigned type = ((unsigned)msg[off] << 8) | msg[off + 1];
        unsigned klass = ((unsigned)msg[off + 2] << 8) | msg[off + 3];
        size_t rdlen = ((size_t)msg[off + 8] << 8) | msg[off + 9];
        off += 10;
        if (off + rdlen > len) {
            break;
        }
        if (type == 1 && klass == 1 && rdlen == 4) {
            char dotted[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, msg + off, dotted, sizeof dotted)) {
                fn(dotted, arg);
                found = 1;
            }
        }
        off += rdlen;
    }
    if (found) {
        return REPLY_ADDRESSES;
    }
    /* A cut reply without the records cannot be read here; another server may answer. */
    return (msg[2] & 0x02) ? REPLY_SERVER_FAILED : REPLY_NO_ADDRESS;
}

static uint16_t query_id(void)
{
    uint16_t id = 0;
    if (plat_random_bytes(&id, sizeof id) != 0) {
        // Without random bytes, the id mixes the time and the process id, so stray replies to
        // other queries are still unlikely to match.
        id = (uint16_t)(plat_monotonic_ms() ^ (uint64_t)getpid());
    }
    return id;
}

/* Asks every server about one name; the first useful reply decides. */
static int name_ask(const resolver_config *c, const char *name, uint64_t deadline, address_fn fn, void *arg)
{
    unsigned char query[MESSAGE_MAX];
    uint16_t id = query_id();
    // One id and one query serve every server, and the first deciding reply wins.
    size_t query_len = query_build(name, id, query, sizeof query);
    if (query_len == 0) {
        return LOOKUP_NONE;
    }
    struct pollfd fds[MAX_SERVERS];
    int live = 0;
    for (int i = 0; i < c->server_count; i++) {
        const struct sockaddr *sa = (const struct sockaddr *)&c->servers[i];
        int fd = socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        /* Connected, so only that server's replies arrive and a refusal is reported. */
        if (connect(fd, sa, c->server_lens[i]) != 0 || send(fd, query, query_len, 0) != (ssize_t)query_len) {
            close(fd);
            continue;
        }
        fds[live].fd = fd;
        fds[live].events = POLLIN;
        fds[live].revents = 0;
        live++;
    }
    // When no server could be sent to, live is 0, the loop never runs, and the result is
    // LOOKUP_NONE.
    int result = LOOKUP_NONE;
    int waiting = live;
    int decided = 0;
    while (waiting > 0 && !decided) {
        uint64_t now = plat_monotonic_ms();
        if (now >= deadline) {
            result = LOOKUP_NO_ANSWER;
            break;
        }
        int r = poll(fds, (nfds_t)live, (int)(deadline - now));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            // A poll failure other than EINTR counts as no address, so the next candidate is
            // tried.
            result = r == 0 ? LOOKUP_NO_ANSWER : LOOKUP_NONE;
            break;
        }
        for (int i = 0; i < live && !decided; i++) {
            // Closed servers carry fd -1, which poll also skips.
            if (fds[i].fd < 0 || !fds[i].revents) {
                continue;
            }
            unsigned char reply[MESSAGE_MAX];
            ssize_t n = recv(fds[i].fd, reply, sizeof reply, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // A recv error, such as a refusal on the connected socket, rules out that server only.
            // An ignored reply leaves its socket waiting.
            int kind = n < 0 ? REPLY_SERVER_FAILED : reply_read(reply, (size_t)n, id, fn, arg);
            if (kind == REPLY_ADDRESSES) {
                result = LOOKUP_FOUND;
                decided = 1;
            } else if (kind == REPLY_NO_ADDRESS) {
                result = LOOKUP_NONE;
                decided = 1;
            } else if (kind == REPLY_SERVER_FAILED) {
                close(fds[i].fd);
                fds[i].fd = -1;
                // When every server fails, waiting reaches 0 with the result still LOOKUP_NONE, so
                // the caller moves on to its next candidate.
                waiting--;
            }
        }
    }
    for (int i = 0; i < live; i++) {
        if (fds[i].fd >= 0) {
            close(fds[i].fd);
        }
    }
    return result;
}

const plat_resolver_files *plat_system_resolver(void)
{
    // Port 53 is the DNS port.
    static const plat_resolver_files system_files = {"/etc/hosts", "/etc/resolv.conf", 53};
    return &system_files;
}

int plat_resolve_ipv4(const plat_resolver_files *files, const char *host, uint64_t deadline_ms,
                      void (*fn)(const char *dotted, void *arg), void *arg)
{
    if (!files || !host || !host[0] || !fn) {
        return LOOKUP_NONE;
    }
    struct in_addr in;
    if (inet_aton(host, &in)) {
        char dotted[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted)) {
            return LOOKUP_NONE;
        }
        fn(dotted, arg);
        return LOOKUP_FOUND;
    }
    size_t len = strlen(host);
    // host is non-empty here, so len - 1 is in range. A final dot makes the name absolute and
    // drops the search list, and "." alone leaves len 0.
    int absolute = host[len - 1] == '.';
    if (absolute) {
        len--;
    }
    if (len == 0 || len > NAME_MAX_LEN) {
        return LOOKUP_NONE;
    }
    char name[NAME_MAX_LEN + 1];
    memcpy(name, host, len);
    name[len] = 0;
    if (hosts_file_lookup(files->hosts_path, name, len, fn, arg)) {
        return LOOKUP_FOUND;
    }

    resolver_config config;
    config_read(files, &config);
    int dots = 0;
    for (size_t i = 0; i < len; i++) {
        dots += name[i] == '.';
    }
    /* The name as it is first when it has ndots dots or more, else last. */
    int as_is_first = absolute || dots >= config.ndots;
    // For example, with ndots 1 and search "corp.example", "db" has 0 dots and tries
    // "db.corp.example" and then "db". "db.x" has 1 dot and tries "db.x" first.
    int searches = absolute ? 0 : config.search_count;
    int result = LOOKUP_NONE;
    for (int step = 0; step <= searches; step++) {
        // The buffer holds a 253-byte name, a dot, a 253-byte domain and the terminator. A
        // candidate over 253 bytes is rejected by query_build as LOOKUP_NONE.
        char candidate[2 * NAME_MAX_LEN + 2];
        int search = as_is_first ? step - 1 : step;
        if (search < 0 || search >= searches) {
            snprintf(candidate, sizeof candidate, "%s", name);
        } else {
            snprintf(candidate, sizeof candidate, "%s.%s", name, config.search[search]);
        }
        result = name_ask(&config, candidate, deadline_ms, fn, arg);
        // A found address or a passed deadline ends the search. Non-existence moves on to the next
        // candidate, which shares the same deadline.
        if (result != LOOKUP_NONE) {
            return result;
        }
    }
    return result;
}
