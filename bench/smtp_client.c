/* SMTP load for the relay benchmark, in two modes.
 *
 *     smtp_client relay HOST PORT MAILS MAILFILE USER_B64 PASSWORD_B64
 *     smtp_client floor HOST PORT MAILS MAILFILE CAFILE AUTH_PLAIN_B64 [resume]
 *
 * relay: one plain connection as a mail client holds it: EHLO and AUTH LOGIN
 *   before the barrier, then MAILS mails (MAIL, RCPT, DATA, each command
 *   after the previous reply: no pipelining), QUIT.
 * floor: what the relay itself does for every mail it passes on, alone: per
 *   mail a new connection with implicit TLS checked against CAFILE, EHLO,
 *   AUTH PLAIN, MAIL, RCPT, DATA, QUIT. With "resume" the client keeps the
 *   TLS session the server gave it (TLS 1.3 tickets arrive after the
 *   handshake: a new-session callback takes them) and offers it on its next
 *   connection, as a relay with a session cache does.
 *
 * Every reply must carry the code the command calls for (220, 250, 334, 235,
 * 354, 221) on each of its lines; any other ends the client as a failure.
 * MAILFILE holds the mail's text already dot-stuffed, ending in CR LF. The
 * client prints "ready" and waits for a line on its standard input before
 * the timed phase; at the end it prints "MAILS CPU_SECONDS MEDIAN_MS START"
 * (the mails sent, its own CPU time since the barrier, the median time per
 * mail: from MAIL FROM to the reply to the final dot in relay mode, the
 * whole connection in floor mode; and the CLOCK_MONOTONIC seconds at which
 * it left the barrier) and exits 0; on any failure it
 * prints the reason on stderr and exits 1.
 */
#define _GNU_SOURCE
#include <time.h>

#include "client_io.h"

static char buf[65536];
static size_t len = 0, start = 0;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void fill(void) {
    if (start > 0) {
        memmove(buf, buf + start, len - start);
        len -= start;
        start = 0;
    }
    if (len == sizeof buf) die("reply line too long");
    int n = tls ? SSL_read(tls, buf + len, (int)(sizeof buf - len)) : (int)recv(sock, buf + len, sizeof buf - len, 0);
    if (n <= 0) die("the server closed the connection");
    len += (size_t)n;
}

/* Reads a whole reply (its continuation lines too); dies unless every line
 * carries the code `want`. */
static void reply(const char *want) {
    for (;;) {
        char *lf = memmem(buf + start, len - start, "\r\n", 2);
        if (!lf) {
            fill();
            continue;
        }
        size_t n = (size_t)(lf - (buf + start));
        const char *line = buf + start;
        start += n + 2;
        if (n < 3 || memcmp(line, want, 3) != 0 || (n > 3 && line[3] != ' ' && line[3] != '-'))
            die("unexpected reply to a command wanting %s: %.*s", want, (int)n, line);
        if (n == 3 || line[3] == ' ') return;
    }
}

static char *read_file(const char *path, size_t *n) {
    FILE *f = fopen(path, "rb");
    if (!f) die("cannot open %s", path);
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc((size_t)size);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) die("cannot read %s", path);
    fclose(f);
    *n = (size_t)size;
    return data;
}

/* One mail on a logged-in connection; returns the seconds it took. */
static double one_mail(const char *mail, size_t mail_len) {
    double t = now();
    send_line("MAIL FROM:<alice@corp.example>");
    reply("250");
    send_line("RCPT TO:<bob@ext.example>");
    reply("250");
    send_line("DATA");
    reply("354");
    send_all(mail, mail_len);
    send_all(".\r\n", 3);
    reply("250");
    return now() - t;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The session the server gave on the last connection, offered on the next. */
static SSL_SESSION *kept;

static int keep_session(SSL *ssl, SSL_SESSION *session) {
    (void)ssl;
    if (kept) SSL_SESSION_free(kept);
    kept = session;
    return 1; /* the reference is ours now */
}

static void keep_sessions(SSL_CTX *ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
}

/* start_tls, offering the kept session when there is one. */
static void start_tls_resuming(SSL_CTX *ctx) {
    tls = SSL_new(ctx);
    SSL_set_tlsext_host_name(tls, "localhost");
    SSL_set1_host(tls, "localhost");
    SSL_set_fd(tls, sock);
    if (kept) SSL_set_session(tls, kept);
    if (SSL_connect(tls) != 1) die("TLS handshake failed");
}

int main(int argc, char **argv) {
    int floor_mode = argc > 1 && strcmp(argv[1], "floor") == 0;
    int resume = floor_mode && argc == 9 && strcmp(argv[8], "resume") == 0;
    if (argc != 8 && !resume)
        die("usage: %s relay|floor HOST PORT MAILS MAILFILE (USER_B64 PASSWORD_B64 | CAFILE PLAIN_B64 [resume])",
            argv[0]);
    const char *host = argv[2], *port = argv[3];
    long mails = atol(argv[4]);
    size_t mail_len;
    char *mail = read_file(argv[5], &mail_len);
    double *took = calloc((size_t)mails + 1, sizeof *took);
    double cpu0, start_time;

    if (!floor_mode) {
        connect_to(host, port);
        len = start = 0;
        reply("220");
        send_line("EHLO bench.example");
        reply("250");
        send_line("AUTH LOGIN");
        reply("334");
        send_line("%s", argv[6]);
        reply("334");
        send_line("%s", argv[7]);
        reply("235");
        barrier();
        start_time = now();
        cpu0 = cpu_seconds();
        for (long i = 0; i < mails; ++i) took[i] = one_mail(mail, mail_len);
        send_line("QUIT");
        reply("221");
        close(sock);
    } else {
        SSL_CTX *ctx = client_context(argv[6]);
        if (resume) keep_sessions(ctx);
        barrier();
        start_time = now();
        cpu0 = cpu_seconds();
        for (long i = 0; i < mails; ++i) {
            double t = now();
            connect_to(host, port);
            len = start = 0;
            if (resume)
                start_tls_resuming(ctx);
            else
                start_tls(ctx);
            reply("220");
            send_line("EHLO bench.example");
            reply("250");
            send_line("AUTH PLAIN %s", argv[7]);
            reply("235");
            one_mail(mail, mail_len);
            send_line("QUIT");
            reply("221");
            SSL_shutdown(tls);
            SSL_free(tls);
            tls = NULL;
            close(sock);
            took[i] = now() - t;
        }
    }
    double cpu = cpu_seconds() - cpu0;
    qsort(took, (size_t)mails, sizeof *took, by_value);
    printf("%ld %.6f %.3f %.6f\n", mails, cpu, mails ? took[mails / 2] * 1000 : 0.0, start_time);
    return 0;
}
