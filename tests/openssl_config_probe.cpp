// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Not a test of its own: CommandRobustness.TouchesNoFileOfItsOwn runs it
// under strace, in the command's environment, to learn which files OpenSSL
// reads for its configuration on this host (OPENSSL_CONF's file or the
// system's, and every file either includes, however the host links or
// includes them), so that the test needs no list of such paths.
#include <openssl/ssl.h>

int main() {
    // The configuration is loaded as libcurl has OpenSSL load it, with the
    // library; a context then applies its system_default section.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        return 1;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        return 1;
    }
    SSL_CTX_free(context);
    return 0;
}
