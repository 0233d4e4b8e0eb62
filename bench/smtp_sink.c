/* The upstream for the relay benchmark: a small SMTP server with implicit
 * TLS that takes every mail and throws it away, standing in for the
 * provider's submission server at next to no cost of its own.
 *
 *     smtp_sink CERTFILE KEYFILE COUNTFILE
 *
 * Listens on 127.0.0.1 on a free port and prints the port; one thread per
 * connection; EHLO offers AUTH PLAIN LOGIN, any AUTH succeeds (the peers
 * under test send the right account anyway), each DATA is read up to its
 * final dot and counted. "TAKEN RESUMED" (the mails taken, and the
 * handshakes that resumed a TLS session) is written to COUNTFILE every
 * 100 ms. Runs until killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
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

static SSL_CTX *ctx;
static atomic_long taken, resumed;
static const char *count_file;

enum { BUFFER = 65536 };

struct conn {
    SSL *tls;
    char buf[BUFFER];
    size_t len, start;
};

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

/* The next line without its CR LF, NUL-terminated in the buffer; NULL at the end. */
static char *next_line(struct conn *c) {
    for (;;) {
        char *lf = memmem(c->buf + c->start, c->len - c->start, "\r\n", 2);
        if (lf) {
            char *line = c->buf + c->start;
            *lf = 0;
            c->start = (size_t)(lf - c->buf) + 2;
            return line;
        }
        if (!fill(c)) return NULL;
    }
}

/* Skips the mail's text up to and including its final dot line. */
static int skip_data(struct conn *c) {
    for (;;) {
        if (c->len - c->start >= 3 && memcmp(c->buf + c->start, ".\r\n", 3) == 0) {
            c->start += 3;
            return 1;
        }
        char *end = memmem(c->buf + c->start, c->len - c->start, "\r\n.\r\n", 5);
        if (end) {
            c->start = (size_t)(end - c->buf) + 5;
            return 1;
        }
        /* Keep the last four bytes: the terminator may straddle two reads. */
        if (c->len - c->start > 4) c->start = c->len - 4;
        if (!fill(c)) return 0;
    }
}

static int say(struct conn *c, const char *text) {
    return SSL_write(c->tls, text, (int)strlen(text)) > 0;
}

static void *serve(void *arg) {
    int fd = (int)(long)arg;
    struct conn *c = calloc(1, sizeof *c);
    c->tls = SSL_new(ctx);
    SSL_set_fd(c->tls, fd);
    int accepted = SSL_accept(c->tls) == 1;
    if (accepted && SSL_session_reused(c->tls)) atomic_fetch_add(&resumed, 1);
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
                ok = say(c, "354 End data with <CR><LF>.<CR><LF>\r\n") && skip_data(c);
                if (ok) {
                    atomic_fetch_add(&taken, 1);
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

static void *report(void *arg) {
    (void)arg;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", count_file);
    for (;;) {
        FILE *f = fopen(tmp, "w");
        if (f) {
            fprintf(f, "%ld %ld\n", atomic_load(&taken), atomic_load(&resumed));
            fclose(f);
            rename(tmp, count_file);
        }
        struct timespec pause = {.tv_nsec = 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s CERTFILE KEYFILE COUNTFILE\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    count_file = argv[3];
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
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
    pthread_create(&t, &attr, report, NULL);
    for (;;) {
        int fd = accept(lsock, NULL, NULL);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct timeval timeout = {.tv_sec = 120};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (pthread_create(&t, &attr, serve, (void *)(long)fd) != 0) close(fd);
    }
}
