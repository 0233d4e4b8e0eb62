/* One POP3 client conversation for the benchmark, as a mail client holds it:
 * log in, LIST, RETR every listed message (each after the previous reply:
 * no pipelining), QUIT. Plain text, or implicit TLS checked against a CA file.
 *
 *     pop3_client HOST PORT USER PASSWORD [CAFILE]
 *
 * The log-in and LIST come before a barrier: the client prints "ready" and
 * waits for a line on its standard input before the first RETR, so that the
 * timed phase holds the retrievals alone. At the end it prints
 * "MESSAGES BYTES CPU_SECONDS" (the messages retrieved, the bytes of their
 * texts with dot-stuffing, and its own CPU time since the barrier) and exits
 * 0; on any failure prints the reason on stderr and exits 1. Built by the
 * benchmarks with the system's C compiler, so the client costs far less CPU
 * than the servers it measures.
 */
#define _GNU_SOURCE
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

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) die("usage: %s HOST PORT USER PASSWORD [CAFILE]", argv[0]);
    buf = malloc(cap);
    if (!buf) die("out of memory");

    connect_to(argv[1], argv[2]);
    if (argc == 6) start_tls(client_context(argv[5]));

    status_line(); /* greeting */
    send_line("USER %s", argv[3]);
    status_line();
    send_line("PASS %s", argv[4]);
    status_line();

    send_line("LIST");
    const char *body;
    size_t n = multiline(&body);
    /* "N SIZE" lines: the numbers to fetch, in order. */
    size_t count = 0, room = 1024;
    long *numbers = malloc(room * sizeof *numbers);
    for (const char *p = body, *end = body + n; p < end;) {
        const char *lf = memchr(p, '\n', (size_t)(end - p));
        if (count == room) numbers = realloc(numbers, (room *= 2) * sizeof *numbers);
        if (!numbers) die("out of memory");
        numbers[count++] = strtol(p, NULL, 10);
        p = lf ? lf + 1 : end;
    }

    barrier();
    double cpu = cpu_seconds();

    unsigned long long bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        send_line("RETR %ld", numbers[i]);
        bytes += multiline(&body);
    }
    send_line("QUIT");
    status_line();
    if (tls) SSL_shutdown(tls);
    close(sock);
    printf("%zu %llu %.6f\n", count, bytes, cpu_seconds() - cpu);
    return 0;
}
