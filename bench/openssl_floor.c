// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
/* The floor: the same registration POST with nothing but OpenSSL and the
 * socket calls. Opens a tunnel through the CONNECT proxy on loopback,
 * verifies the server's chain against one CA file and its name against
 * HOST, sends the request over HTTP/1.1 and copies the answer to standard
 * output. No name lookup, no HTTP library, no trust store beyond the file.
 *
 *   openssl_floor PROXY_PORT HOST CA_FILE BODY
 *
 * Exit status 0 after an answer with status 200, 1 otherwise. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char* what) {
    fprintf(stderr, "openssl_floor: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

static int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) {
            return 0;
        }
        data += written;
        size -= (size_t)written;
    }
    return 1;
}

/* Reads the proxy's answer head a byte at a time, so that nothing of the
 * TLS stream behind it is taken off the socket. */
static int tunnelOpened(int fd) {
    char head[1024];
    size_t length = 0;
    while (length < sizeof head - 1) {
        if (read(fd, head + length, 1) != 1) {
            return 0;
        }
        ++length;
        if (length >= 4 && memcmp(head + length - 4, "\r\n\r\n", 4) == 0) {
            head[length] = '\0';
            return strncmp(head, "HTTP/1.1 200", 12) == 0 || strncmp(head, "HTTP/1.0 200", 12) == 0;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PROXY_PORT HOST CA_FILE BODY\n", argv[0]);
        return 2;
    }
    const char* host = argv[2];
    const char* body = argv[4];

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in proxy;
    memset(&proxy, 0, sizeof proxy);
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons((uint16_t)atoi(argv[1]));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&proxy, sizeof proxy) != 0) {
        return fail("cannot connect to the proxy");
    }
    char connectRequest[512];
    const int connectLength =
        snprintf(connectRequest, sizeof connectRequest, "CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n", host, host);
    if (connectLength <= 0 || (size_t)connectLength >= sizeof connectRequest ||
        !writeAll(fd, connectRequest, (size_t)connectLength) || !tunnelOpened(fd)) {
        return fail("the proxy refused the tunnel");
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x08http/1.1";
    if (context == NULL || SSL_CTX_load_verify_locations(context, argv[3], NULL) != 1 ||
        SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn - 1) != 0) {
        return fail("cannot set up TLS");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    SSL* ssl = SSL_new(context);
    if (ssl == NULL || SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1 ||
        SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        return fail("TLS handshake failed");
    }

    char request[4096];
    const int requestLength = snprintf(request, sizeof request,
                                       "POST /api/v1/apps HTTP/1.1\r\nHost: %s\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                                       host, strlen(body), body);
    if (requestLength <= 0 || (size_t)requestLength >= sizeof request || SSL_write(ssl, request, requestLength) <= 0) {
        return fail("cannot send the request");
    }
    char answer[16384];
    size_t answerLength = 0;
    int got;
    while ((got = SSL_read(ssl, answer + answerLength, (int)(sizeof answer - 1 - answerLength))) > 0) {
        answerLength += (size_t)got;
        if (answerLength == sizeof answer - 1) {
            break;
        }
    }
    answer[answerLength] = '\0';
    writeAll(STDOUT_FILENO, answer, answerLength);

    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return strncmp(answer, "HTTP/1.1 200", 12) == 0 ? 0 : 1;
}
