// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Proves the stand-in server with plain libcurl, apart from the project's own
// transport: each port speaks what it should, scripted answers arrive as
// scripted, requests are recorded as sent, the proxy tunnels and refuses on
// cue, the failing certificates fail for their own reason, and the server
// dies with its test process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "shell/curl_handles.h"
#include "support/slowdown.h"
#include "support/standin.h"

namespace {

using standin::headerValues;
using standin::server;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;

// What a test varies in one transfer. Tests build it with designated initializers, which C++
// accepts only in the order the fields are declared, so moving a field breaks calls such as the
// ones giving url, body and proxy. fetch() hands pointers into these strings to libcurl, so a
// Request must stay alive and unchanged until fetch() returns.
struct Request {
    std::string url;
    std::string body;  // POSTed as a form when not empty
    // When empty, fetch() also shuts out proxies named in the environment.
    std::string proxy;
    // Evaluated anew for each Request that does not name it, so the server must already be up. An
    // explicitly empty value becomes a null option in fetch(), which leaves caPath as the source
    // of trust.
    std::string caFile = server().caFile();
    std::string caPath;
    // HTTP/2 is offered in the TLS handshake only. Plain http therefore stays at HTTP/1.1, as the
    // "plain" row below expects.
    long httpVersion = CURL_HTTP_VERSION_2TLS;
    bool acceptEncoding = false;
    // Before scaling: fetch() multiplies it by slowdown().
    long timeoutMs = 5000;
};

// Holds whatever had arrived when the transfer ended, even a failed one: a body cut short still
// comes with its status 200 and the bytes received. A status of 0 means that no response head was
// read.
struct Reply {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    long httpVersion = 0;
    // The status the proxy gave to CONNECT, kept apart from status, which belongs to the response
    // itself.
    long connectCode = 0;
    std::vector<std::string> head;  // header lines, status line first, CRLF removed
    std::string body;
};

// libcurl may call this many times for one body, with data that has no terminating NUL, so the
// length has to come from size * count. Returning any other number makes libcurl abort the
// transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// libcurl passes one whole header line per call, line ending included, and also the blank line
// that ends the head, which is dropped here. Only CR and LF are stripped, so the trailing space of
// "HTTP/2 201 " survives for the tests to compare.
size_t collectLine(char* data, size_t size, size_t count, void* sink) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (!line.empty()) {
        static_cast<std::vector<std::string>*>(sink)->push_back(line);
    }
    // The count covers the stripped and dropped bytes too; returning the trimmed length would look
    // like a failed write to libcurl.
    return size * count;
}

// Runs one transfer on a handle of its own. Since libcurl keeps open connections with the handle,
// two calls never share a connection, which the connection number test relies on. A failing
// transfer is not a test failure here: it comes back in code and error for the caller to judge.
Reply fetch(const Request& request) {
    registration::CurlEasy handle{curl_easy_init()};
    registration::CurlList headers{curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded")};
    CURL* h = handle.get();
    Reply reply;
    char error[CURL_ERROR_SIZE] = {};
    bool ok = h != nullptr && headers != nullptr;
    // Once one option fails, ok stays false and the later calls are skipped, so a single check
    // after the last option is enough. The value reaches a C variadic function with its deduced
    // type, so numeric options must be passed as long, hence 1L and the long fields of Request.
    const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_TIMEOUT_MS, request.timeoutMs * testing_support::slowdown());
    set(CURLOPT_HTTP_VERSION, request.httpVersion);
    set(CURLOPT_CAINFO, request.caFile.empty() ? nullptr : request.caFile.c_str());
    set(CURLOPT_CAPATH, request.caPath.empty() ? nullptr : request.caPath.c_str());
    set(CURLOPT_PROXY_CAINFO, request.caFile.empty() ? nullptr : request.caFile.c_str());
    set(CURLOPT_PROXY, request.proxy.c_str());
    if (request.proxy.empty()) {
        set(CURLOPT_NOPROXY, "*");
    }
    // Setting this option makes libcurl ask for compressed answers and unpack them before
    // collect() sees them. The content-encoding header line still arrives in head.
    if (request.acceptEncoding) {
        set(CURLOPT_ACCEPT_ENCODING, "");
    }
    // Setting the post fields turns the GET into a POST. libcurl does not copy this body, and it
    // measures it up to the first NUL, so the body must be text that outlives the transfer.
    if (!request.body.empty()) {
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_POSTFIELDS, request.body.c_str());
    }
    set(CURLOPT_WRITEFUNCTION, &collect);
    set(CURLOPT_WRITEDATA, &reply.body);
    set(CURLOPT_HEADERFUNCTION, &collectLine);
    set(CURLOPT_HEADERDATA, &reply.head);
    // A broken setup is reported at once as a test failure, and the code is set as well, since a
    // default Reply would read as CURLE_OK.
    if (!ok) {
        ADD_FAILURE() << "cannot set up the curl handle";
        reply.code = CURLE_FAILED_INIT;
        return reply;
    }
    reply.code = curl_easy_perform(h);
    // Copied out because the buffer libcurl writes its message to lives only as long as this call.
    reply.error = error;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.httpVersion);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &reply.connectCode);
    return reply;
}

// as_string() throws when the value is of another kind, so a record of the wrong shape fails the
// test instead of being compared as text.
std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// The tests share one server and count its records from zero, so each starts with a reset. Tests
// that loop over rows reset again for each row.
class Standin : public ::testing::Test {
protected:
    void SetUp() override { server().reset(); }
};

TEST_F(Standin, EachOriginPortSpeaksItsProtocolAndRecordsTheRequest) {
    struct Row {
        const char* name;
        const char* port;
        const char* protocol;
        long curlVersion;
        // HTTP/2 carries no reason phrase, so libcurl's line for it ends after the code and a
        // blank. Over HTTP/1.1 the scripted text must come through with both of its blanks.
        const char* statusLine;
    };
    const Row rows[] = {
        {"main offers h2", "main", "h2", CURL_HTTP_VERSION_2_0, "HTTP/2 201 "},
        {"h1 offers only http/1.1", "h1", "http/1.1", CURL_HTTP_VERSION_1_1, "HTTP/1.1 201 Made  It"},
        {"direct: a leaf signed by the root", "direct", "h2", CURL_HTTP_VERSION_2_0, "HTTP/2 201 "},
        {"plain http", "plain", "http/1.1", CURL_HTTP_VERSION_1_1, "HTTP/1.1 201 Made  It"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        server().script(R"([{"status": 201, "statusText": "Made  It",
            "headers": [["content-type", "application/json"], ["x-twice", "a"], ["x-twice", "b"]],
            "body": "{\"client_id\":\"abc\"}"}])");

        const Reply reply =
            fetch({.url = server().url(row.port, "/api/v1/apps?x=1"), .body = "client_name=pelk&scopes=read+write"});

        // An ASSERT leaves the test at the first bad row, so the checks below never look into a
        // reply that did not arrive.
        ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
        EXPECT_EQ(reply.status, 201);
        EXPECT_EQ(reply.httpVersion, row.curlVersion);
        ASSERT_FALSE(reply.head.empty());
        EXPECT_EQ(reply.head.front(), row.statusLine);
        // A superset match lets the server add headers of its own. The two x-twice lines must both
        // be there, so a server that merged or overwrote repeated names would fail.
        EXPECT_THAT(reply.head,
                    ::testing::IsSupersetOf({"x-twice: a", "x-twice: b", "content-type: application/json"}));
        EXPECT_EQ(reply.body, R"({"client_id":"abc"})");

        const boost::json::array got = server().requests();
        ASSERT_EQ(got.size(), 1U);
        const boost::json::value& r = got.front();
        EXPECT_EQ(str(r.at("port")), row.port);
        EXPECT_EQ(str(r.at("protocol")), row.protocol);
        EXPECT_EQ(str(r.at("method")), "POST");
        EXPECT_EQ(str(r.at("path")), "/api/v1/apps?x=1");
        EXPECT_EQ(str(r.at("authority")), "127.0.0.1:" + std::to_string(server().port(row.port)));
        EXPECT_EQ(str(r.at("body")), "client_name=pelk&scopes=read+write");
        EXPECT_THAT(headerValues(r, "Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
        // "client_name=pelk" is 16 bytes, "&" is 1 and "scopes=read+write" is 17, which makes 34.
        // ElementsAre also demands that the header came exactly once.
        EXPECT_THAT(headerValues(r, "content-length"), ElementsAre("34"));
    }
}

// Two requests of one handle come on one connection, and a request of
// another handle on a new one: the numbers tell them apart.
TEST_F(Standin, EachConnectionHasANumberOfItsOwn) {
    for (const char* port : {"main", "h1", "plain"}) {
        SCOPED_TRACE(port);
        server().reset();
        const std::string url = server().url(port);
        registration::CurlEasy kept{curl_easy_init()};
        ASSERT_NE(kept, nullptr);
        std::string body;
        CURL* h = kept.get();
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"), CURLE_OK);
        // libcurl copies string options other than the post fields, so the pointer need not
        // outlive this call.
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_CAINFO, server().caFile().c_str()), CURLE_OK);
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
        // Without a callback libcurl would print the body to stdout; the content itself is not
        // checked.
        ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
        // Nothing is scripted, so the server gives its 599 answer. libcurl counts that as a
        // completed transfer, because an HTTP error status is no failure unless asked for.
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
        ASSERT_EQ(fetch({.url = url}).code, CURLE_OK);

        const boost::json::array got = server().requests();
        ASSERT_EQ(got.size(), 3U);
        // The type is checked first, since two nulls would also compare equal and hide a missing
        // number.
        ASSERT_TRUE(got[0].at("connection").is_int64());
        EXPECT_EQ(got[1].at("connection"), got[0].at("connection"));
        ASSERT_TRUE(got[2].at("connection").is_int64());
        EXPECT_NE(got[2].at("connection"), got[0].at("connection"));
    }
}

TEST_F(Standin, ScriptedAnswersArriveAsScripted) {
    struct Row {
        const char* name;
        const char* port;
        const char* answer;  // one scripted answer; empty for none
        CURLcode code;
        long status;
        const char* body;
        const char* headLine;  // a header line that must have arrived, or empty
        long timeoutMs = 5000;
        // CURLE_OK here means that no second code is accepted.
        CURLcode otherCode = CURLE_OK;  // what other libcurl versions give for the same, if it differs
    };
    const Row rows[] = {
        {"gzip is undone by the client", "main", R"({"status": 200, "gzip": true, "body": "packed text"})", CURLE_OK,
         200, "packed text", "content-encoding: gzip"},
        {"chunks come piecewise", "h1",
         R"({"status": 200, "chunks": [{"data": "one "}, {"data": "two", "delayMs": 30}]})", CURLE_OK, 200, "one two",
         "Transfer-Encoding: chunked"},
        {"raw bytes stand as written", "h1",
         R"({"status": 200, "raw": "HTTP/1.1 418 Short And Stout\r\ncontent-length: 2\r\n\r\nhi"})", CURLE_OK, 418,
         "hi", "HTTP/1.1 418 Short And Stout"},
        // libcurl 8 reports OpenSSL's "unexpected eof" where 7.88 found the
        // body short of its length.
        {"a body cut off over http/1.1", "h1", R"({"status": 200, "cut": "body", "body": "par"})", CURLE_PARTIAL_FILE,
         200, "par", "", 5000, CURLE_RECV_ERROR},
        {"a stream reset over h2", "main", R"({"status": 200, "h2": "rst", "body": "par"})", CURLE_HTTP2_STREAM, 200,
         "par", ""},
        {"a stalled head", "main", R"({"status": 200, "stall": "head"})", CURLE_OPERATION_TIMEDOUT, 0, "", "", 300},
        {"no answer scripted", "main", "", CURLE_OK, 599, "no scripted answer", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reply reply;
        // A limit that ran out before the request was in (on a machine slow
        // to connect) is doubled until it runs out while the answer stalls.
        for (long timeoutMs = row.timeoutMs;; timeoutMs *= 2) {
            server().reset();
            // A row without an answer must not call script() at all: that is how it reaches the
            // server's 599 reply.
            if (*row.answer != '\0') {
                server().script(std::string("[") + row.answer + "]");
            }
            reply = fetch({.url = server().url(row.port, "/x"), .acceptEncoding = true, .timeoutMs = timeoutMs});
            // Stops on any result but a timeout, on a timeout after the request was recorded, or
            // at 32 times the row's limit. For 300 ms the tries are 300, 600, 1200, 2400, 4800 and
            // 9600, each scaled by slowdown() in fetch().
            if (reply.code != CURLE_OPERATION_TIMEDOUT || !server().requests().empty() ||
                timeoutMs >= 32 * row.timeoutMs) {
                break;
            }
        }

        // The test for CURLE_OK keeps a row without an alternative from passing when its expected
        // failure did not happen.
        EXPECT_TRUE(reply.code == row.code || (row.otherCode != CURLE_OK && reply.code == row.otherCode))
            << reply.code << ": " << reply.error;
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        if (*row.headLine != '\0') {
            EXPECT_THAT(reply.head, ::testing::Contains(std::string(row.headLine)));
        }
        // Holds for the broken answers too: a request is recorded even when its reply is cut,
        // reset or stalled. The reset before each try keeps earlier tries out of the count.
        EXPECT_EQ(server().requests().size(), 1U);
    }
}

TEST_F(Standin, BadCertificatesFailForTheirOwnReason) {
    struct Row {
        const char* name;
        const char* port;
        const char* host;
        CURLcode code;
        const char* reason;  // a regular expression for part of curl's message, or empty
        // Trusts the root through the hashed directory alone, with no CA file given.
        bool useCertDir = false;
        long timeoutMs = 5000;
    };
    // Most failures share one curl code, so the message is what tells them apart. The "nosan" row
    // asks for the address because libcurl falls back to the common name when there are no
    // alternative names, and "localhost" would then match.
    const Row rows[] = {
        {"the hashed directory holds the root", "main", "localhost", CURLE_OK, "", true},
        {"expired", "expired", "localhost", CURLE_PEER_FAILED_VERIFICATION, "certificate has expired"},
        {"not yet valid", "notyet", "localhost", CURLE_PEER_FAILED_VERIFICATION, "certificate is not yet valid"},
        // libcurl 8 says "target hostname" where 7.88 said "target host name".
        {"wrong host name", "wronghost", "localhost", CURLE_PEER_FAILED_VERIFICATION,
         "no alternative certificate subject name matches target [^']*'localhost'"},
        {"only a common name", "nosan", "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION,
         "subject name 'localhost' does not match target [^']*'127\\.0\\.0\\.1'"},
        {"self-signed", "selfsigned", "localhost", CURLE_PEER_FAILED_VERIFICATION, "self-signed certificate"},
        {"unknown CA", "unknownca", "localhost", CURLE_PEER_FAILED_VERIFICATION,
         "unable to get local issuer certificate"},
        {"a handshake that never ends", "tlsstall", "localhost", CURLE_OPERATION_TIMEDOUT, "", false, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        // An answer is ready even for the rows that should fail, so a certificate accepted by
        // mistake would show as a successful transfer.
        server().script(R"([{"status": 200, "body": "ok"}])");
        const std::string url =
            "https://" + std::string(row.host) + ":" + std::to_string(server().port(row.port)) + "/";

        const Reply reply = fetch({.url = url,
                                   .caFile = row.useCertDir ? "" : server().caFile(),
                                   .caPath = row.useCertDir ? server().certDir() : "",
                                   .timeoutMs = row.timeoutMs});

        EXPECT_EQ(reply.code, row.code) << reply.error;
        if (*row.reason != '\0') {
            EXPECT_THAT(reply.error, ContainsRegex(row.reason));
        }
        // The request travels only after the handshake, so a refused certificate must leave no
        // record.
        EXPECT_EQ(server().requests().size(), row.code == CURLE_OK ? 1U : 0U);
    }
}

// libcurl tries "localhost" on ::1 first. The IPv6 port is held on
// 127.0.0.1 too, where it answers alike, so that no other stand-in running
// beside this one can have that port there, and a "localhost" address of
// that stand-in never reaches this one.
TEST_F(Standin, TheIpv6PortIsHeldOnTheIpv4LoopbackToo) {
    if (!server().hasPort("main6")) {
        GTEST_SKIP() << "no IPv6 loopback here, so no port on it to hold";
    }
    server().reset();
    server().script(R"([{"status": 200, "body": "ok"}])");
    const Reply reply = fetch({.url = "https://127.0.0.1:" + std::to_string(server().port("main6")) + "/"});
    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.body, "ok");
    const boost::json::array got = server().requests();
    ASSERT_EQ(got.size(), 1U);
    // The record names the port "main6" although the request came over IPv4, which shows that the
    // same listener name answers on both loopbacks.
    EXPECT_EQ(str(got.front().at("port")), "main6");
}

TEST_F(Standin, ProxyTunnelsOtherHostNamesToOurPorts) {
    struct Row {
        const char* name;
        // Takes two forms: an array of scripted answers, here empty, or an object whose map sends
        // a host name to a named port.
        const char* proxyScript;
        const char* port;
        const char* protocol;
    };
    const Row rows[] = {
        {"to main by default", R"([])", "main", "h2"},
        {"elsewhere by the host map", R"({"map": {"mastodon.social": "h1"}})", "h1", "http/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        server().scriptProxy(row.proxyScript);
        server().script(R"([{"status": 200, "body": "through"}])");

        // With a proxy curl leaves the name to it: nothing is resolved here.
        const Reply reply = fetch({.url = "https://mastodon.social/api/v1/apps",
                                   .body = "a=b",
                                   .proxy = "http://u:p@127.0.0.1:" + std::to_string(server().port("proxy"))});

        ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
        EXPECT_EQ(reply.body, "through");
        const boost::json::array viaProxy = server().proxyRequests();
        ASSERT_EQ(viaProxy.size(), 1U);
        EXPECT_EQ(str(viaProxy[0].at("method")), "CONNECT");
        EXPECT_EQ(str(viaProxy[0].at("target")), "mastodon.social:443");
        // "dTpw" is the Base64 form of "u:p", the user and password that libcurl takes from the
        // proxy URL.
        EXPECT_THAT(headerValues(viaProxy[0], "proxy-authorization"), ElementsAre("Basic dTpw"));
        const boost::json::array got = server().requests();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(str(got[0].at("port")), row.port);
        EXPECT_EQ(str(got[0].at("protocol")), row.protocol);
        // The port is missing because 443 is the default for https; the origin port test, on other
        // ports, expects host and port together.
        EXPECT_EQ(str(got[0].at("authority")), "mastodon.social");
        // The client keeps the name it asked for inside the tunnel, and the certificate is checked
        // against that name, not against the address of the port behind the proxy.
        EXPECT_EQ(str(got[0].at("sni")), "mastodon.social");
    }
}

// The proxy URL holds no credentials, so libcurl has nothing to answer the 407 with and sends no
// second CONNECT. The refusal shows in connectCode, and the origin ports see nothing.
TEST_F(Standin, ProxyRefusesOnCue) {
    server().scriptProxy(R"([{"connect": 407, "headers": [["proxy-authenticate", "Basic realm=\"t\""]]}])");

    const Reply reply = fetch({.url = "https://mastodon.social/api/v1/apps",
                               .proxy = "http://127.0.0.1:" + std::to_string(server().port("proxy"))});

    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.connectCode, 407);
    EXPECT_EQ(server().proxyRequests().size(), 1U);
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(Standin, HelloPortRecordsTheOfferedVersionsAndDrops) {
    const Reply reply = fetch({.url = server().url("hello")});

    EXPECT_NE(reply.code, CURLE_OK);
    const boost::json::array hellos = server().clientHellos();
    ASSERT_EQ(hellos.size(), 1U);
    // Checked before the fields are read, with the whole record printed on failure.
    ASSERT_FALSE(hellos[0].as_object().contains("error")) << boost::json::serialize(hellos[0]);
    // A TLS 1.3 client still writes the 1.2 number, 0303, in the old version field and lists what
    // it really offers in an extension. That is why 0304 is looked for in versions below.
    EXPECT_EQ(str(hellos[0].at("legacyVersion")), "0303");
    std::vector<std::string> versions;
    for (const auto& version : hellos[0].at("versions").as_array()) {
        versions.push_back(str(version));
    }
    EXPECT_THAT(versions, ::testing::Contains("0304"));
    EXPECT_THAT(versions, ::testing::Contains("0303"));
    EXPECT_TRUE(server().requests().empty());
}

// Here the connection to the proxy is itself TLS, checked before any CONNECT is sent. fetch()
// gives the proxy the same CA file as the origin through a separate option; without it "proxytls"
// would not be trusted.
TEST_F(Standin, TlsProxiesTunnelOrFailTheirHandshake) {
    struct Row {
        const char* port;
        CURLcode expected;
    };
    const Row rows[] = {
        {"proxytls", CURLE_OK},
        {"proxyexpired", CURLE_PEER_FAILED_VERIFICATION},
        {"proxywronghost", CURLE_PEER_FAILED_VERIFICATION},
        {"proxyunknownca", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        server().reset();
        server().script(R"([{"status": 200, "body": "through"}])");

        const Reply reply = fetch({.url = "https://stand-in.test/api/v1/apps",
                                   .proxy = "https://127.0.0.1:" + std::to_string(server().port(row.port))});

        EXPECT_EQ(reply.code, row.expected) << reply.error;
        // A proxy whose certificate is refused sees no CONNECT, so neither the proxy nor the
        // origin may have a record.
        EXPECT_EQ(server().proxyRequests().size(), row.expected == CURLE_OK ? 1U : 0U);
        EXPECT_EQ(server().requests().size(), row.expected == CURLE_OK ? 1U : 0U);
    }
}

// 4 << 20 is 4194304 bytes, an upload long enough to be cut while it is still being sent. Status 0
// shows that no response head came before the connection ended.
TEST_F(Standin, TlsDropResetsInsideTheRequest) {
    const Reply reply = fetch({.url = server().url("tlsdrop"), .body = std::string(std::size_t{4} << 20, 'x')});

    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(server().requests().empty());
}

// Reads the state from /proc, since the server is not a child of the process asking and waitpid()
// cannot be used on it. A missing entry means gone, and so does "(node) Z 1", where the three
// characters after the parenthesis are " Z ". Searching from the end copes with a command name
// that contains a parenthesis itself.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state follows the parenthesised command name; a zombie has exited.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

// A test process that dies without cleaning up (here: SIGKILL) closes the
// server's stdin on its way out; the server must follow and take its
// certificate directory with it.
TEST_F(Standin, ServerDiesWithItsTestProcess) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must end in _exit() or by the signal and never return from here, or it would go on
    // running the remaining tests as a second copy of the program.
    if (child == 0) {
        close(report[0]);
        standin::Server own;
        own.SetUp();
        if (own.pid() <= 0) {
            _exit(1);
        }
        // The newline marks the report as complete for the parent's read loop, which may receive
        // it in pieces.
        const std::string line = std::to_string(own.pid()) + " " + own.dir() + "\n";
        if (write(report[1], line.data(), line.size()) < 0) {
            _exit(1);
        }
        // SIGKILL runs no destructors or exit handlers, so own never gets to stop its server; only
        // the kernel closing the descriptors can tell it.
        raise(SIGKILL);
    }
    // While the parent held its own copy of the write end, read() could never report end of file.
    close(report[1]);
    std::string line;
    char buffer[512];
    pollfd p{report[0], POLLIN, 0};
    const int startWaitMs = static_cast<int>(std::chrono::milliseconds(standin::Server::startLimit()).count());
    // Ends on a complete line, on end of file or error, or when nothing arrives for the start
    // limit. The limit applies to each wait, not to the loop as a whole.
    while (line.find('\n') == std::string::npos && poll(&p, 1, startWaitMs) > 0) {
        const ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that failed to start its server left through _exit(1), which shows here as a normal
    // exit and not as a signal.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << "the child's server did not start: '" << line << "'";
    const pid_t node = static_cast<pid_t>(std::stol(line.substr(0, blank)));
    // For "4711 /tmp/x" and a newline, the blank is at 4 and the newline at 11, so 11 - 4 - 1 = 6
    // characters are taken. Only the first blank divides the line, so the path may contain others.
    const std::string dir = line.substr(blank + 1, line.find('\n') - blank - 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) * testing_support::slowdown();
    while (!gone(node) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the loop, so an exit during the last sleep still counts, and stored
    // before the clean-up below, whose kill would change the answer.
    const bool exited = gone(node);
    // Keeps a failed run from leaving a process and its directory behind. The error code overload
    // reports a failed removal without throwing, so the expectations below are still reached.
    if (!exited) {
        kill(node, SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    EXPECT_TRUE(exited) << "node " << node << " outlived its test process";
    // Looked at only after the server is gone, because the directory may still exist while it is
    // shutting down.
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
