/* One POP3 client conversation for the benchmark, as a mail client holds it:
 * log in, LIST, RETR every listed message (each after the previous reply:
 * no pipelining), QUIT. Plain text, or implicit TLS checked against a CA file.
 *
 *     pop3_client [-r ROUNDS] [-o OCTETS] HOST PORT USER PASSWORD COUNT [CAFILE]
 *
 * The log-in and LIST come before a barrier: the client prints "ready" and
 * waits for a line on its standard input before the first RETR, so that the
 * timed phase holds the retrievals alone. With -r the whole list is
 * retrieved ROUNDS times in the session (a client that keeps its mail on the
 * server and downloads it again), so that a phase lasts long enough to time.
 *
 * What it receives is checked: LIST must name COUNT messages (and with -o
 * their sizes must add up to OCTETS), and every RETR text, dot-unstuffed and
 * counted with CR LF line ends as POP3 counts it, must have the size LIST
 * gave for it. At the end it prints "MESSAGES BYTES CPU_SECONDS" (the RETRs
 * done, the octets of their texts and its own CPU time since the barrier)
 * and exits 0; on any failure or mismatch it prints the reason on stderr
 * and exits 1. Built by the benchmarks with the system's C compiler, so the
 * client costs far less CPU than the servers it measures.
 */
#define _GNU_SOURCE
#include <getopt.h>

#include "client_io.h"

static char *buf;
static size_t cap = 1 << 20, len = 0, start = 0; /* unread bytes: buf[start..len) */

/* Reads more bytes into the buffer; keeps the unread ones. */
static void fill(void) {
    if (start > 0) {
        memmove(buf, buf + start, len - start);
        len -= start;
        start = 0;
    }
    if (cap - len < 65536) {
        cap *= 2;
        buf = realloc(buf, cap);
        if (!buf) die("out of memory");
    }
    ssize_t n;
    if (tls) {
        n = SSL_read(tls, buf + len, (int)(cap - len));
        if (n <= 0) die("TLS read failed (%d)", SSL_get_error(tls, (int)n));
    } else {
        n = recv(sock, buf + len, cap - len, 0);
        if (n <= 0) die("the server closed the connection");
    }
    len += (size_t)n;
}

/* The next reply line, which must be +OK; returns its length (consumed). */
static size_t status_line(void) {
    for (size_t seen = 0;;) { /* bytes after `start` already searched */
        char *lf = memmem(buf + start + seen, len - start - seen, "\r\n", 2);
        if (lf) {
            size_t n = (size_t)(lf - (buf + start));
            if (n < 3 || memcmp(buf + start, "+OK", 3) != 0) die("refused: %.*s", (int)n, buf + start);
            start += n + 2;
            return n;
        }
        seen = len - start > 1 ? len - start - 1 : 0;
        fill(); /* fill() moves the unread bytes to the front */
    }
}

/* A multi-line reply after its status line; returns the body's bytes up to
 * and including the CR LF before the final ".", and `body` points at them
 * until the next read. */
static size_t multiline(const char **body) {
    status_line();
    /* An empty body: the terminator line follows the status line at once. */
    for (size_t seen = 0;;) {
        if (len - start >= 3 && memcmp(buf + start, ".\r\n", 3) == 0) {
            *body = buf + start;
            start += 3;
            return 0;
        }
        char *end = memmem(buf + start + seen, len - start - seen, "\r\n.\r\n", 5);
        if (end) {
            size_t n = (size_t)(end - (buf + start)) + 2;
            *body = buf + start;
            start += n + 3;
            return n;
        }
        seen = len - start > 4 ? len - start - 4 : 0;
        fill();
    }
}

/* The octets of a multi-line body as POP3 counts the message: each line
 * without its stuffed leading dot, ended by CR LF (a bare LF counts as one). */
static unsigned long long message_octets(const char *body, size_t n) {
    unsigned long long octets = 0;
    for (const char *p = body, *end = body + n; p < end;) {
        const char *lf = memchr(p, '\n', (size_t)(end - p));
        const char *next = lf ? lf + 1 : end;
        size_t text = (size_t)((lf ? lf : end) - p);
        if (text > 0 && p[text - 1] == '\r') --text;
        if (text > 0 && p[0] == '.') --text;
        octets += text + 2;
        p = next;
    }
    return octets;
}

int main(int argc, char **argv) {
    long rounds = 1;
    long long want_octets = -1;
    for (int opt; (opt = getopt(argc, argv, "r:o:")) != -1;) {
        if (opt == 'r') rounds = strtol(optarg, NULL, 10);
        else if (opt == 'o') want_octets = strtoll(optarg, NULL, 10);
        else die("usage: %s [-r ROUNDS] [-o OCTETS] HOST PORT USER PASSWORD COUNT [CAFILE]", argv[0]);
    }
    int left = argc - optind;
    if (left < 5 || left > 6 || rounds < 1)
        die("usage: %s [-r ROUNDS] [-o OCTETS] HOST PORT USER PASSWORD COUNT [CAFILE]", argv[0]);
    char **arg = argv + optind;
    size_t want_count = (size_t)strtoul(arg[4], NULL, 10);
    buf = malloc(cap);
    if (!buf) die("out of memory");

    connect_to(arg[0], arg[1]);
    if (left == 6) start_tls(client_context(arg[5]));

    status_line(); /* greeting */
    send_line("USER %s", arg[2]);
    status_line();
    send_line("PASS %s", arg[3]);
    status_line();

    send_line("LIST");
    const char *body;
    size_t n = multiline(&body);
    /* "N SIZE" lines: the numbers to fetch, in order, and their sizes. */
    size_t count = 0, room = 1024;
    long *numbers = malloc(room * sizeof *numbers);
    unsigned long long *sizes = malloc(room * sizeof *sizes), listed = 0;
    for (const char *p = body, *end = body + n; p < end;) {
        const char *lf = memchr(p, '\n', (size_t)(end - p));
        if (count == room) {
            room *= 2;
            numbers = realloc(numbers, room * sizeof *numbers);
            sizes = realloc(sizes, room * sizeof *sizes);
        }
        if (!numbers || !sizes) die("out of memory");
        char *after;
        numbers[count] = strtol(p, &after, 10);
        sizes[count] = strtoull(after, NULL, 10);
        listed += sizes[count++];
        p = lf ? lf + 1 : end;
    }
    if (count != want_count) die("LIST named %zu messages, expected %zu", count, want_count);
    if (want_octets >= 0 && listed != (unsigned long long)want_octets)
        die("LIST sizes add up to %llu octets, expected %lld", listed, want_octets);

    barrier();
    double cpu = cpu_seconds();

    unsigned long long bytes = 0;
    for (long r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < count; ++i) {
            send_line("RETR %ld", numbers[i]);
            size_t raw = multiline(&body);
            unsigned long long got = message_octets(body, raw);
            if (got != sizes[i])
                die("RETR %ld gave %llu octets, LIST said %llu", numbers[i], got, sizes[i]);
            bytes += got;
        }
    }
    send_line("QUIT");
    status_line();
    if (tls) SSL_shutdown(tls);
    close(sock);
    printf("%zu %llu %.6f\n", count * (size_t)rounds, bytes, cpu_seconds() - cpu);
    return 0;
}
