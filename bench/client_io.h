/* What the benchmark's C clients share: the connection (a socket, with TLS
 * once `tls` is set), failing with a reason, writing, the barrier before
 * the timed phase and the client's own CPU time. Included by one client
 * source each; not a library. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static int sock = -1;
static SSL *tls = NULL;

static void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    ERR_print_errors_fp(stderr);
    exit(1);
}

/* A new TCP connection to HOST:PORT in `sock`, with Nagle off and every wait
 * bounded. */
static void connect_to(const char *host, const char *port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) die("bad address %s", host);
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) die("cannot connect to port %s", port);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval timeout = {.tv_sec = 120};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

/* The TLS handshake on `sock`, the certificate checked for "localhost". */
static void start_tls(SSL_CTX *ctx) {
    tls = SSL_new(ctx);
    SSL_set_tlsext_host_name(tls, "localhost");
    SSL_set1_host(tls, "localhost");
    SSL_set_fd(tls, sock);
    if (SSL_connect(tls) != 1) die("TLS handshake failed");
}

static SSL_CTX *client_context(const char *cafile) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, cafile, NULL) != 1) die("cannot load %s", cafile);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    return ctx;
}

static void send_all(const char *data, size_t n) {
    for (size_t done = 0; done < n;) {
        int w = tls ? SSL_write(tls, data + done, (int)(n - done)) : (int)send(sock, data + done, n - done, 0);
        if (w <= 0) die("write failed");
        done += (size_t)w;
    }
}

static void send_line(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 2, fmt, ap);
    va_end(ap);
    memcpy(line + n, "\r\n", 2);
    send_all(line, (size_t)n + 2);
}

/* Prints "ready" and waits for a line on the standard input. */
static void barrier(void) {
    printf("ready\n");
    fflush(stdout);
    char go[16];
    if (!fgets(go, sizeof go, stdin)) die("no start signal");
}

static double cpu_seconds(void) {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (double)(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
