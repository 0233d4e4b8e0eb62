/* The upstream for the relay benchmark: a small SMTP server with implicit
 * TLS that takes every mail, checks its body and throws it away, standing in
 * for the provider's submission server at next to no cost of its own.
 *
 *     smtp_sink CERTFILE KEYFILE BODY_SHA256
 *
 * Listens on 127.0.0.1 on a free port and prints the port; one thread per
 * connection; EHLO offers AUTH PLAIN LOGIN, any AUTH succeeds (the peers
 * under test send the right account anyway). Each DATA is read up to its
 * final dot: the text after the header block, dots unstuffed, must hash to
 * BODY_SHA256 (hex), or the mail counts as bad (it is still answered 250, so
 * that a relay does not bounce it into the sink).
 *
 * Commands on the standard input, each answered with one line:
 *   terms resume   handshakes may resume a TLS session (a session cache and
 *                  tickets, as a provider's server has); the start state
 *   terms none     no resumption: no tickets, no session cache
 *   count          "TAKEN HANDSHAKES RESUMED BAD LAST": the mails taken, the
 *                  TLS handshakes and those that resumed a session, the bad
 *                  mails, and the CLOCK_MONOTONIC seconds at which the latest
 *                  mail's final dot was read (0 before any)
 * The sink ends when its standard input closes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The contexts of both terms; `resuming` picks the one a new connection gets. */
static SSL_CTX *resume_ctx, *fresh_ctx;
static atomic_int resuming = 1;
static atomic_long taken, handshakes, resumed, bad;
static unsigned char want_digest[32];

/* The latest completion time, written under a lock: completions race. */
static pthread_mutex_t last_lock = PTHREAD_MUTEX_INITIALIZER;
static double last_done;

enum { BUFFER = 65536 };

struct conn {
    SSL *tls;
    char buf[BUFFER];
    size_t len, start;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int fill(struct conn *c) {
    if (c->start > 0) {
        memmove(c->buf, c->buf + c->start, c->len - c->start);
        c->len -= c->start;
        c->start = 0;
    }
    if (c->len == BUFFER) return 0;
    int n = SSL_read(c->tls, c->buf + c->len, (int)(BUFFER - c->len));
    if (n <= 0) return 0;
    c->len += (size_t)n;
    return 1;
}

/* The next line without its CR LF, NUL-terminated in the buffer; *n is its
 * length. NULL at the end (or for a line longer than the buffer). */
static char *next_line_n(struct conn *c, size_t *n) {
    for (;;) {
        char *lf = memmem(c->buf + c->start, c->len - c->start, "\r\n", 2);
        if (lf) {
            char *line = c->buf + c->start;
            *lf = 0;
            *n = (size_t)(lf - line);
            c->start = (size_t)(lf - c->buf) + 2;
            return line;
        }
        if (!fill(c)) return NULL;
    }
}

static char *next_line(struct conn *c) {
    size_t n;
    return next_line_n(c, &n);
}

/* Reads the mail's text up to and including its final dot line; *good is
 * set when the text after the header block is the body the sink expects. */
static int read_data(struct conn *c, int *good) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), NULL);
    int in_body = 0;
    for (;;) {
        size_t n;
        char *line = next_line_n(c, &n);
        if (!line) {
            EVP_MD_CTX_free(md);
            return 0;
        }
        if (line[0] == '.') {
            if (n == 1) break;
            ++line;
            --n;
        }
        if (in_body) {
            EVP_DigestUpdate(md, line, n);
            EVP_DigestUpdate(md, "\r\n", 2);
        } else if (n == 0) {
            in_body = 1;
        }
    }
    unsigned char digest[32];
    unsigned int dn = 0;
    EVP_DigestFinal_ex(md, digest, &dn);
    EVP_MD_CTX_free(md);
    *good = in_body && dn == sizeof digest && memcmp(digest, want_digest, sizeof digest) == 0;
    return 1;
}

static void mail_done(int good) {
    double t = now();
    pthread_mutex_lock(&last_lock);
    if (t > last_done) last_done = t;
    pthread_mutex_unlock(&last_lock);
    if (!good) atomic_fetch_add(&bad, 1);
    atomic_fetch_add(&taken, 1);
}

static int say(struct conn *c, const char *text) {
    return SSL_write(c->tls, text, (int)strlen(text)) > 0;
}

static void *serve(void *arg) {
    int fd = (int)(long)arg;
    struct conn *c = calloc(1, sizeof *c);
    c->tls = SSL_new(atomic_load(&resuming) ? resume_ctx : fresh_ctx);
    SSL_set_fd(c->tls, fd);
    int accepted = SSL_accept(c->tls) == 1;
    if (accepted) {
        atomic_fetch_add(&handshakes, 1);
        if (SSL_session_reused(c->tls)) atomic_fetch_add(&resumed, 1);
    }
    if (accepted && say(c, "220 sink ESMTP\r\n")) {
        char *line;
        while ((line = next_line(c))) {
            int ok = 1;
            if (!strncasecmp(line, "EHLO", 4)) {
                ok = say(c, "250-sink\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n");
            } else if (!strncasecmp(line, "HELO", 4)) {
                ok = say(c, "250 sink\r\n");
            } else if (!strncasecmp(line, "AUTH PLAIN", 10)) {
                if (strlen(line) <= 11) ok = say(c, "334 \r\n") && next_line(c) != NULL;
                ok = ok && say(c, "235 2.7.0 Authentication successful\r\n");
            } else if (!strncasecmp(line, "AUTH LOGIN", 10)) {
                ok = say(c, "334 VXNlcm5hbWU6\r\n") && next_line(c) && say(c, "334 UGFzc3dvcmQ6\r\n") &&
                     next_line(c) && say(c, "235 2.7.0 Authentication successful\r\n");
            } else if (!strncasecmp(line, "DATA", 4)) {
                int good = 0;
                ok = say(c, "354 End data with <CR><LF>.<CR><LF>\r\n") && read_data(c, &good);
                if (ok) {
                    mail_done(good);
                    ok = say(c, "250 2.0.0 Ok: queued\r\n");
                }
            } else if (!strncasecmp(line, "QUIT", 4)) {
                say(c, "221 2.0.0 Bye\r\n");
                SSL_shutdown(c->tls);
                break;
            } else if (!strncasecmp(line, "MAIL", 4) || !strncasecmp(line, "RCPT", 4) ||
                       !strncasecmp(line, "RSET", 4) || !strncasecmp(line, "NOOP", 4)) {
                ok = say(c, "250 2.0.0 Ok\r\n");
            } else {
                ok = say(c, "502 5.5.2 Not implemented\r\n");
            }
            if (!ok) break;
        }
    }
    SSL_free(c->tls);
    close(fd);
    free(c);
    return NULL;
}

/* Answers the commands on the standard input; ends the sink at its end. */
static void *control(void *arg) {
    (void)arg;
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        if (!strcmp(line, "terms resume\n")) {
            atomic_store(&resuming, 1);
            printf("ok\n");
        } else if (!strcmp(line, "terms none\n")) {
            atomic_store(&resuming, 0);
            printf("ok\n");
        } else if (!strcmp(line, "count\n")) {
            pthread_mutex_lock(&last_lock);
            double last = last_done;
            pthread_mutex_unlock(&last_lock);
            printf("%ld %ld %ld %ld %.6f\n", atomic_load(&taken), atomic_load(&handshakes), atomic_load(&resumed),
                   atomic_load(&bad), last);
        } else {
            printf("unknown command\n");
        }
        fflush(stdout);
    }
    exit(0);
}

static SSL_CTX *context(const char *cert, const char *key, int resumption) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        exit(1);
    }
    if (!resumption) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    return ctx;
}

static int parse_digest(const char *hex) {
    if (strlen(hex) != 2 * sizeof want_digest) return 0;
    for (size_t i = 0; i < sizeof want_digest; ++i) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 0;
        want_digest[i] = (unsigned char)v;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4 || !parse_digest(argv[3])) {
        fprintf(stderr, "usage: %s CERTFILE KEYFILE BODY_SHA256\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    resume_ctx = context(argv[1], argv[2], 1);
    fresh_ctx = context(argv[1], argv[2], 0);
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t alen = sizeof addr;
    if (bind(lsock, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lsock, 1024) != 0 ||
        getsockname(lsock, (struct sockaddr *)&addr, &alen) != 0) {
        perror("listen");
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    pthread_create(&t, &attr, control, NULL);
    for (;;) {
        int fd = accept(lsock, NULL, NULL);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct timeval timeout = {.tv_sec = 120};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (pthread_create(&t, &attr, serve, (void *)(long)fd) != 0) close(fd);
    }
}
