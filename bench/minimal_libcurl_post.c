// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
/* The cheapest verified POST that libcurl makes: one easy handle, the
 * hashed certificate directory as the whole trust store (no bundle file is
 * parsed), the answer written to standard output. What the library alone
 * costs a run, for comparison with createtoken.
 *
 *   minimal_libcurl_post URL PROXY CAPATH BODY [CAINFO]
 *
 * CAINFO, when given, is a bundle file that libcurl loads whole, for the
 * setups whose trust store is a bundle.
 *
 * Exit status 0 after an answer with status 200, 1 otherwise. */

#include <stdio.h>

#include <curl/curl.h>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s URL PROXY CAPATH BODY [CAINFO]\n", argv[0]);
        return 2;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fputs("curl_global_init failed\n", stderr);
        return 1;
    }
    CURL* handle = curl_easy_init();
    if (handle == NULL) {
        fputs("curl_easy_init failed\n", stderr);
        return 1;
    }
    char error[CURL_ERROR_SIZE] = "";
    long status = 0;
    CURLcode code = CURLE_OK;
    const char* caInfo = argc == 6 ? argv[5] : NULL;
    /* CAINFO NULL: libcurl would otherwise load its built-in bundle. */
    if ((code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_URL, argv[1])) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_PROXY, argv[2])) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_CAINFO, caInfo)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_CAPATH, argv[3])) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_POSTFIELDS, argv[4])) != CURLE_OK ||
        (code = curl_easy_perform(handle)) != CURLE_OK) {
        fprintf(stderr, "%s\n", error[0] != '\0' ? error : curl_easy_strerror(code));
    } else {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    return code == CURLE_OK && status == 200 ? 0 : 1;
}
