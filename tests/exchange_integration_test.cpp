// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The whole exchange over libcurl against the stand-in server: real TLS,
// HTTP/2 and HTTP/1.1, redirects, proxies, the trust store and time limits;
// and libcurl's global set-up failing, through a curl_global_init of the
// test binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "core/exchange.h"
#include "shell/curl_handles.h"
#include "shell/curl_transport.h"
#include "support/registration_run.h"
#include "support/scratch_dir.h"
#include "support/slowdown.h"
#include "support/standin.h"
#include "support/standin_answers.h"
#include "support/threadsafe_death_tests.h"

/// Set while curl_global_init, at the end of this file, is to fail.
std::atomic<bool> libcurlSetUpFails{false};

namespace {

using namespace std::chrono_literals;
using registration::Context;
using registration::Error;
using registration::kWatchGrace;
using registration::LimitWatch;
using registration::RegisteredApplication;
using registration::TransportSettings;
using registration::TrustStoreLocations;
using standin::headerValues;
using standin::server;
using testing_support::kCredentials;
using testing_support::kIssued;
using testing_support::proxyFrom;
using testing_support::Registration;
using testing_support::testCaOnly;

std::string answer(long status, const std::string& body, const std::string& extra = "") {
    boost::json::object entry{{"status", status}, {"body", body}};
    entry["headers"] = boost::json::array{boost::json::array{"content-type", "application/json"}};
    if (!extra.empty()) {
        const boost::json::value more = boost::json::parse(extra);
        for (const auto& [key, value] : more.as_object()) {
            entry[key] = value;
        }
    }
    return boost::json::serialize(entry);
}

std::string redirect(long status, const std::string& location) {
    return boost::json::serialize(testing_support::redirect(status, location));
}

void script(std::initializer_list<std::string> entries) {
    std::string array = "[";
    for (const auto& entry : entries) {
        array += (array.size() > 1 ? "," : "") + entry;
    }
    server().script(array + "]");
}

std::string text(const boost::json::value& request, const char* key) {
    return std::string(request.at(key).as_string());
}

class ExchangeOverTheNetwork : public ::testing::Test {
protected:
    void SetUp() override { server().reset(); }
};

struct ProtocolRow {
    const char* port;
    const char* protocol;
};
const ProtocolRow kProtocols[] = {{"main", "h2"}, {"h1", "http/1.1"}};

TEST_F(ExchangeOverTheNetwork, RegistersOverBothProtocolsWithExactlyTheseHeaders) {
    for (const auto& row : kProtocols) {
        SCOPED_TRACE(row.protocol);
        server().reset();
        script({answer(200, kCredentials)});
        const auto result = Registration{}(server().url(row.port));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, kIssued);

        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(text(request, "protocol"), row.protocol);
        EXPECT_EQ(text(request, "method"), "POST");
        EXPECT_EQ(text(request, "path"), "/api/v1/apps");
        EXPECT_EQ(text(request, "authority"), "127.0.0.1:" + std::to_string(server().port(row.port)));
        const std::string body =
            "client_name=pelk&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"
            "&scopes=read+write+follow&website=https%3A%2F%2Fexample.org%2Fpelk.git";
        EXPECT_EQ(text(request, "body"), body);
        std::map<std::string, std::string> headers;
        for (const auto& pair : request.at("headers").as_array()) {
            headers[std::string(pair.as_array()[0].as_string())] = pair.as_array()[1].as_string();
        }
        headers.erase("host");  // HTTP/1.1 only; its value is the authority checked above
        const std::map<std::string, std::string> expected{
            {"user-agent", "createtoken/0.1.0"},
            {"accept-encoding", "gzip"},
            {"content-type", "application/x-www-form-urlencoded"},
            {"content-length", std::to_string(body.size())},
        };
        EXPECT_EQ(headers, expected);
    }
}

TEST_F(ExchangeOverTheNetwork, KeepsPathPrefixAndQueryAndSendsBasicCredentials) {
    for (const auto& protocol : kProtocols) {
        SCOPED_TRACE(protocol.protocol);
        server().reset();
        script({answer(200, "null")});
        const auto result =
            Registration{}("https://ann:pa%20ss@127.0.0.1:" + std::to_string(server().port(protocol.port)) +
                           "/social//./prefix/?lang=en");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, RegisteredApplication{});
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(text(requests[0], "path"), "/social/prefix/api/v1/apps?lang=en");
        // base64("ann:pa ss")
        EXPECT_EQ(headerValues(requests[0], "authorization"), std::vector<std::string>{"Basic YW5uOnBhIHNz"});
    }
}

TEST_F(ExchangeOverTheNetwork, StatusTextsOfRefusals) {
    struct Row {
        const char* name;
        const char* port;
        std::string entry;
        std::string expected;
    };
    const Row rows[] = {
        {"201 over h2 has the standard phrase", "main", answer(201, kCredentials), "bad request: 201 Created"},
        {"the server's own phrase over http/1.1", "h1", answer(201, kCredentials, R"({"statusText":"Made It"})"),
         "bad request: 201 Made It"},
        {"error text over h2", "main", answer(422, R"({"error":"Validation failed: Website is invalid"})"),
         "bad request: 422 Unprocessable Entity: Validation failed: Website is invalid"},
        {"error text over http/1.1", "h1", answer(429, R"({"Error":"Too many requests"})"),
         "bad request: 429 Too Many Requests: Too many requests"},
        {"an unknown code over h2", "main", answer(599, "{}"), "bad request: 599 "},
        {"a refusal that is not JSON", "h1", answer(503, "<html>busy</html>"), "bad request: 503 Service Unavailable"},
        {"an empty error text over h2", "main", answer(422, R"({"error":""})"),
         "bad request: 422 Unprocessable Entity"},
        {"an error object over http/1.1", "h1", answer(422, R"({"error":{"text":"no"}})"),
         "bad request: 422 Unprocessable Entity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({row.entry});
        const auto result = Registration{}(server().url(row.port));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.expected);
    }
}

TEST_F(ExchangeOverTheNetwork, ReadsTheAnswer) {
    struct Row {
        const char* name;
        std::string entry;
        std::optional<RegisteredApplication> expected;
        std::string failure;
    };
    const Row rows[] = {
        {"gzip is undone", answer(200, kCredentials, R"({"gzip":true})"), kIssued, ""},
        {"in pieces", answer(200, "", R"({"chunks":[{"data":"{\"client_id\":\"ci"},{"data":"d-1\"}","delayMs":30}]})"),
         RegisteredApplication{"", "", "cid-1", ""}, ""},
        {"an answer that never ends after its object", answer(200, kCredentials, R"({"endless":"{\"more\":1}\n"})"),
         kIssued, ""},
        {"empty", answer(200, ""), std::nullopt, "EOF"},
        {"cut inside the object", answer(200, R"({"client_id":"cid)"), std::nullopt, "unexpected EOF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& protocol : kProtocols) {
            SCOPED_TRACE(protocol.protocol);
            server().reset();
            script({row.entry});
            const auto result = Registration{}(server().url(protocol.port));
            if (row.expected) {
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_EQ(*result, *row.expected);
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message, row.failure);
            }
        }
    }
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

/// libcurl's own reason, as plain libcurl trusting the test CA gives it,
/// for a GET of the next scripted answer at `url`.
std::string plainLibcurlReason(const std::string& url) {
    const registration::CurlEasy handle(curl_easy_init());
    if (!handle) {
        throw std::bad_alloc();
    }
    char reason[CURL_ERROR_SIZE] = {};
    const std::string caFile = server().caFile();
    const auto set = registration::CurlOptions(handle.get())
                         .set(CURLOPT_URL, url.c_str())
                         .set(CURLOPT_CAINFO, caFile.c_str())
                         .set(CURLOPT_NOPROXY, "*")
                         .set(CURLOPT_ERRORBUFFER, reason)
                         .set(CURLOPT_WRITEFUNCTION, discardBody)
                         .outcome("plain libcurl");
    if (!set) {
        throw std::runtime_error(set.error().message);
    }
    curl_easy_perform(handle.get());
    return reason;
}

// A refused option stops the chain: its failure is what failed, ": " and
// libcurl's reason for that option, whatever the options after it.
TEST(CurlOptions, ARefusedOptionGivesWhatFailedAndLibcurlsReason) {
    const registration::CurlEasy handle(curl_easy_init());
    const registration::CurlEasy control(curl_easy_init());
    ASSERT_TRUE(handle && control);
    const CURLcode refused = curl_easy_setopt(control.get(), CURLOPT_HTTP_VERSION, 99L);
    ASSERT_NE(refused, CURLE_OK);
    const auto set = registration::CurlOptions(handle.get())
                         .set(CURLOPT_NOPROXY, "*")
                         .set(CURLOPT_HTTP_VERSION, 99L)
                         .set(CURLOPT_URL, "https://127.0.0.1/")
                         .outcome("cannot set up the request");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, std::string("cannot set up the request: ") + curl_easy_strerror(refused));
}

TEST_F(ExchangeOverTheNetwork, ConnectionBreaksOffInsideTheAnswer) {
    const std::string address = server().url("h1");
    {
        SCOPED_TRACE("inside the head: a failure of the request");
        server().reset();
        script({answer(200, kCredentials, R"({"cut":"head"})")});
        const auto result = Registration{}(address);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "Post " + address + "/api/v1/apps: connection closed inside the head of the answer");
    }
    {
        // The connection's own reason, not the reader's "unexpected EOF";
        // its words are libcurl's and change between its versions.
        SCOPED_TRACE("inside the body: the reason passes up as it is");
        const std::string cut = answer(200, R"({"client_id":"cid)", R"({"cut":"body"})");
        server().reset();
        script({cut});
        const std::string reason = plainLibcurlReason(address + "/api/v1/apps");
        ASSERT_FALSE(reason.empty());
        server().reset();
        script({cut});
        const auto result = Registration{}(address);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, reason);
    }
}

TEST_F(ExchangeOverTheNetwork, RedirectsByTheirStatus) {
    for (const auto& protocol : kProtocols) {
        SCOPED_TRACE(protocol.protocol);
        server().reset();
        const std::string origin = server().url(protocol.port);
        script({redirect(302, "/found?x=1"), redirect(307, server().url("h1", "/kept")), answer(200, kCredentials)});
        const auto result = Registration{}(origin);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, kIssued);

        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(text(requests[1], "method"), "GET");
        EXPECT_EQ(text(requests[1], "path"), "/found?x=1");
        EXPECT_EQ(text(requests[1], "body"), "");
        EXPECT_EQ(headerValues(requests[1], "content-type"),
                  std::vector<std::string>{"application/x-www-form-urlencoded"});
        EXPECT_EQ(headerValues(requests[1], "referer"), std::vector<std::string>{origin + "/api/v1/apps"});
        EXPECT_TRUE(headerValues(requests[1], "content-length").empty());

        EXPECT_EQ(text(requests[2], "method"), "GET");  // 307 repeats what it answered
        EXPECT_EQ(text(requests[2], "port"), "h1");
        EXPECT_EQ(headerValues(requests[2], "referer"), std::vector<std::string>{origin + "/found?x=1"});
    }
}

TEST_F(ExchangeOverTheNetwork, TemporaryRedirectRepeatsThePost) {
    script({redirect(308, "/v2/apps"), answer(200, kCredentials)});
    const auto result = Registration{}(server().url("main"));
    ASSERT_TRUE(result) << result.error().message;
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(text(requests[1], "method"), "POST");
    EXPECT_EQ(text(requests[1], "path"), "/v2/apps");
    EXPECT_EQ(text(requests[1], "body"), text(requests[0], "body"));
}

// libcurl's failed global set-up is the transport's failure, with our text
// and libcurl's reason; set up once a process, so each case runs in a child
// of its own.
TEST(LibcurlSetUpDeathTest, AFailedGlobalSetUpIsTheTransportsFailure) {
    const testing_support::ThreadsafeDeathTests threadsafe;
    EXPECT_EXIT(
        {
            libcurlSetUpFails = true;
            const auto transport = registration::CurlTransport::create({}, {}, TrustStoreLocations{std::nullopt, ""});
            std::fputs(transport ? "created\n" : transport.error().message.c_str(), stderr);
            std::_Exit(transport ? 0 : 1);
        },
        testing::ExitedWithCode(1), "^cannot initialise libcurl: [^\n]+$");
}

// Each connection makes a handshake of its own, so that its chain is
// verified: no TLS session is kept to be resumed, also where a redirect
// comes back to a server whose connection has closed.
TEST_F(ExchangeOverTheNetwork, NoConnectionResumesAnEarlierTlsSession) {
    script({answer(307, "",
                   R"({"headers":[["location",")" + server().url("h1", "/again") + R"("],["connection","close"]]})"),
            answer(200, kCredentials)});
    const auto result = Registration{}(server().url("h1"));
    ASSERT_TRUE(result) << result.error().message;
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        ASSERT_TRUE(request.at("resumed").is_bool()) << "the stand-in cannot tell a resumed session";
        EXPECT_FALSE(request.at("resumed").as_bool()) << text(request, "path");
    }
}

TEST_F(ExchangeOverTheNetwork, RedirectFailures) {
    struct Row {
        const char* name;
        std::string answers;  ///< the stand-in's script
        std::string expected;
        size_t requests;
    };
    std::string endless = "[";
    for (int i = 0; i < 12; ++i) {
        endless += (i ? "," : "") + redirect(302, "/loop");
    }
    endless += "]";
    const Row rows[] = {
        {"endless redirects stop at ten requests", endless, "Post /loop: stopped after 10 redirects", 10},
        {"another scheme is refused unread", "[" + redirect(301, "file:///etc/passwd") + "]",
         "Post file:///etc/passwd: unsupported protocol scheme \"file\"", 1},
        // Not a redirect here; libcurl, were it left to follow one itself,
        // would post the form again to its Location once its body ends.
        {"a 300 with a Location is final", "[" + redirect(300, "/elsewhere") + "," + answer(200, kCredentials) + "]",
         "bad request: 300 Multiple Choices", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& protocol : kProtocols) {
            SCOPED_TRACE(protocol.protocol);
            server().reset();
            server().script(row.answers);
            const auto result = Registration{}(server().url(protocol.port));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, row.expected);
            EXPECT_EQ(server().requests().size(), row.requests);
        }
    }
}

TEST_F(ExchangeOverTheNetwork, RefusesEachFaultOfTheServerCertificateWithItsReason) {
    struct Row {
        const char* port;  ///< serves the chain of the same name (tests/standin/make-certs.sh)
        const char* host;
        std::string reason;  ///< what libcurl's reason must hold, as a regular expression
    };
    // OpenSSL's words for a fault stay; libcurl's around them changed in
    // libcurl 8 ("SSL certificate problem: X", "SSL certificate OpenSSL
    // verify result: X (N)"; "target host name", "target hostname", "target
    // ipv4 address"), and 8.23 checks a name against an IP address itself.
    const Row rows[] = {
        {"expired", "127.0.0.1", "^SSL certificate .*certificate has expired"},
        {"notyet", "127.0.0.1", "^SSL certificate .*certificate is not yet valid"},
        {"wronghost", "127.0.0.1",
         "^SSL: no alternative certificate subject name matches target [^']*'127\\.0\\.0\\.1'$"},
        // The subject's common name is "localhost": never taken for the name.
        {"nosan", "localhost", "^SSL certificate .*hostname mismatch"},
        {"nosan", "127.0.0.1",
         "^SSL.*(hostname mismatch|subject name 'localhost' does not match target [^']*'127\\.0\\.0\\.1')"},
        {"selfsigned", "127.0.0.1", "^SSL certificate .*self-signed certificate"},
        {"unknownca", "127.0.0.1", "^SSL certificate .*unable to get local issuer certificate"},
    };
    for (const Row& row : rows) {
        const std::string address = std::string("https://") + row.host + ":" + std::to_string(server().port(row.port));
        SCOPED_TRACE(address + " (" + row.port + ")");
        server().reset();
        const auto result = Registration{}(address);
        ASSERT_FALSE(result);
        const std::string& message = result.error().message;
        const std::string prefix = "Post " + address + "/api/v1/apps: ";
        ASSERT_TRUE(message.starts_with(prefix)) << message;
        EXPECT_TRUE(std::regex_search(message.substr(prefix.size()), std::regex(row.reason))) << message;
        EXPECT_TRUE(server().requests().empty());
    }
}

// The connections kept between the requests of one exchange: a redirect
// to another server and back to the first comes back on the first one's
// connection. Over h2, where a redirect's stream ends alone; an http/1.1
// connection ends with the redirect's answer, whose unread rest cannot be
// trusted.
TEST_F(ExchangeOverTheNetwork, ARedirectBackComesOnTheFirstConnection) {
    const std::string origin = server().url("main");
    script(
        {redirect(302, server().url("direct", "/there")), redirect(302, origin + "/back"), answer(200, kCredentials)});
    const auto result = Registration{}(origin);
    ASSERT_TRUE(result) << result.error().message;

    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(text(requests[1], "port"), "direct");
    EXPECT_EQ(text(requests[2], "protocol"), "h2");
    EXPECT_NE(requests[1].at("connection"), requests[0].at("connection"));
    EXPECT_EQ(requests[2].at("connection"), requests[0].at("connection"));
}

TEST_F(ExchangeOverTheNetwork, TrustStoreFromFileDirectoryOrBoth) {
    struct Row {
        const char* name;
        const char* port;
        std::optional<std::string> bundleFile;
        std::string certDirs;
        bool verifies;
    };
    const std::string caFile = server().caFile();
    const std::string certDir = server().certDir();
    const Row rows[] = {
        {"bundle file, chain with an intermediate", "main", caFile, "", true},
        {"bundle file, leaf signed by the root", "direct", caFile, "", true},
        {"directory only", "main", std::nullopt, certDir, true},
        {"second of two directories", "main", std::nullopt, "/nonexistent:" + certDir, true},
        // The shape of the system's store: the file and the directory both hold the root.
        {"file and directory, chain with an intermediate", "main", caFile, certDir, true},
        {"file and directory, leaf signed by the root", "direct", caFile, certDir, true},
        {"directory without the root, file with it", "main", caFile, "/nonexistent", true},
        {"neither", "main", std::nullopt, "/nonexistent", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({answer(200, kCredentials)});
        Registration run;
        run.trust = TrustStoreLocations{row.bundleFile, row.certDirs};
        const auto result = run(server().url(row.port));
        if (row.verifies) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find("unable to get local issuer certificate"), std::string::npos)
                << result.error().message;
        }
    }
}

/// Takes an answer and throws where a row says, as an allocation that fails
/// in the exchange's own reading would.
class ThrowingHandler final : public registration::AnswerHandler {
public:
    enum class Where { Head, Body, Nowhere };
    ThrowingHandler(Where where, std::function<void()> raise) : where_(where), raise_(std::move(raise)) {}

    bool onHead(const registration::AnswerHead&) override {
        if (where_ == Where::Head) {
            raise_();
        }
        return true;
    }
    bool onBody(std::string_view piece) override {
        if (where_ == Where::Body) {
            raise_();
        }
        body += piece;
        return true;
    }
    std::string body;

private:
    Where where_;
    std::function<void()> raise_;
};

TEST_F(ExchangeOverTheNetwork, ExceptionInsideACallbackEndsTheTransferAsAFailure) {
    using Where = ThrowingHandler::Where;
    struct Row {
        const char* name;
        Where where;
        std::function<void()> raise;
        std::string expected;
    };
    const Row rows[] = {
        {"out of memory taking the head", Where::Head, [] { throw std::bad_alloc(); }, "out of memory"},
        {"out of memory taking the body", Where::Body, [] { throw std::bad_alloc(); }, "out of memory"},
        {"another exception gives its text", Where::Body, [] { throw std::length_error("too long"); }, "too long"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& protocol : kProtocols) {
            SCOPED_TRACE(protocol.protocol);
            server().reset();
            script({answer(200, kCredentials), answer(200, kCredentials)});
            auto transport = registration::CurlTransport::create({}, {}, testCaOnly());
            ASSERT_TRUE(transport) << transport.error().message;
            const auto address = registration::parseAddress(server().url(protocol.port) + "/api/v1/apps");
            ASSERT_TRUE(address) << address.error().message;
            const registration::HttpRequest request{"POST", *address, {}, "a=1"};

            ThrowingHandler throwing(row.where, row.raise);
            const auto failed = transport->perform(request, throwing, Context{});
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message, row.expected);

            // The handle is whole afterwards: the next request goes through.
            ThrowingHandler taking(Where::Nowhere, {});
            const auto next = transport->perform(request, taking, Context{});
            EXPECT_TRUE(next) << next.error().message;
            EXPECT_EQ(taking.body, kCredentials);
        }
    }
}

std::string proxyAddress() { return "http://127.0.0.1:" + std::to_string(server().port("proxy")); }

/// A variable of this process set for the life of the object, then as it was.
class ProcessVariable {
public:
    ProcessVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ProcessVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ProcessVariable(const ProcessVariable&) = delete;
    ProcessVariable& operator=(const ProcessVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(ExchangeOverTheNetwork, RouteFollowsTheProxySettings) {
    struct ProxyRequest {
        std::string method;
        std::string target;
    };
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string address;
        std::vector<ProxyRequest> proxied;  ///< what reaches the proxy, in order
        std::string authority;              ///< what the server is asked for
    };
    const std::string port = std::to_string(server().port("main"));
    // Names are never looked up here: the proxy resolves them, and routes
    // every name to the stand-in.
    const Row rows[] = {
        {"HTTPS_PROXY tunnels https",
         {{"HTTPS_PROXY", proxyAddress()}},
         "https://stand-in.test",
         {{"CONNECT", "stand-in.test:443"}},
         "stand-in.test"},
        {"https_proxy tunnels https",
         {{"https_proxy", proxyAddress()}},
         "https://stand-in.test",
         {{"CONNECT", "stand-in.test:443"}},
         "stand-in.test"},
        {"HTTP_PROXY forwards plain http",
         {{"HTTP_PROXY", proxyAddress()}},
         "http://stand-in.test",
         {{"POST", "http://stand-in.test/api/v1/apps"}},
         "stand-in.test"},
        {"127.0.0.1 never goes through the proxy",
         {{"HTTPS_PROXY", proxyAddress()}, {"NO_PROXY", ""}},
         "https://127.0.0.1:" + port,
         {},
         "127.0.0.1:" + port},
        {"localhost never goes through the proxy",
         {{"HTTPS_PROXY", proxyAddress()}, {"NO_PROXY", ""}},
         "https://localhost:" + port,
         {},
         "localhost:" + port},
        {"a host of one letter goes through the proxy",
         {{"HTTP_PROXY", proxyAddress()}},
         "http://x",
         {{"POST", "http://x/api/v1/apps"}},
         "x"},
    };
    // The settings are the ones given; libcurl reads none of the process's
    // own, which would send every host here direct.
    const ProcessVariable noProxy("no_proxy", "*");
    const ProcessVariable upperNoProxy("NO_PROXY", "*");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({answer(200, kCredentials)});
        Registration run;
        run.proxies = proxyFrom(row.variables);
        const auto result = run(row.address);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, kIssued);
        const auto proxied = server().proxyRequests();
        ASSERT_EQ(proxied.size(), row.proxied.size());
        for (size_t i = 0; i < proxied.size(); ++i) {
            EXPECT_EQ(text(proxied[i], "method"), row.proxied[i].method);
            EXPECT_EQ(text(proxied[i], "target"), row.proxied[i].target);
        }
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(text(requests[0], "authority"), row.authority);
    }
}

TEST_F(ExchangeOverTheNetwork, ProxyFailures) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* proxyScript;
        const char* target;
        std::string expected;  // what the failure text contains
    };
    const Row rows[] = {
        {"proxy wants credentials",
         {{"HTTPS_PROXY", proxyAddress()}},
         R"([{"connect":407}])",
         "https://stand-in.test",
         "407"},
        {"proxy cannot reach the server",
         {{"HTTPS_PROXY", proxyAddress()}},
         R"([{"connect":502}])",
         "https://stand-in.test",
         "502"},
        {"proxy hangs up",
         {{"HTTPS_PROXY", proxyAddress()}},
         R"([{"connect":"close"}])",
         "https://stand-in.test",
         "Post https://stand-in.test/api/v1/apps: "},
        {"malformed setting",
         {{"HTTPS_PROXY", "http://[::1"}},
         "[]",
         "https://stand-in.test",
         "Post https://stand-in.test/api/v1/apps: invalid proxy address in HTTPS_PROXY"},
        {"http proxy refused under CGI",
         {{"HTTP_PROXY", proxyAddress()}, {"REQUEST_METHOD", "GET"}},
         "[]",
         "http://stand-in.test",
         "Post http://stand-in.test/api/v1/apps: refusing to use HTTP_PROXY value as a proxy because "
         "REQUEST_METHOD is set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        server().scriptProxy(row.proxyScript);
        Registration run;
        run.proxies = proxyFrom(row.variables);
        const auto result = run(row.target);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(row.expected), std::string::npos) << result.error().message;
        EXPECT_TRUE(result.error().message.starts_with("Post ")) << result.error().message;
        EXPECT_TRUE(server().requests().empty());
    }
}

/// The socket options of this process's connection to `port`, once one
/// stands: SO_KEEPALIVE, TCP_KEEPIDLE and TCP_KEEPINTVL.
std::optional<std::array<int, 3>> keepAliveTo(int port) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET ||
            ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != port) {
            continue;
        }
        std::array<int, 3> values{};
        const std::pair<int, int> options[] = {
            {SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}};
        for (std::size_t i = 0; i < values.size(); ++i) {
            socklen_t size = sizeof values[i];
            if (::getsockopt(fd, options[i].first, options[i].second, &values[i], &size) != 0) {
                return std::nullopt;
            }
        }
        return values;
    }
    return std::nullopt;
}

/// What `attempt(deadlineAfter)` returns once the request it makes has
/// reached the stand-in: a deadline meant to pass while the answer is
/// awaited may pass before, on a machine slow to connect and shake hands,
/// and is then tried again twice as far off, up to 32 times `first`.
template <typename Attempt>
auto untilTheRequestIsIn(std::chrono::milliseconds first, Attempt attempt) {
    for (auto deadlineAfter = first;; deadlineAfter *= 2) {
        auto outcome = attempt(deadlineAfter);
        if (!server().requests().empty() || deadlineAfter >= first * 32) {
            return outcome;
        }
    }
}

// A connection that a peer or a middlebox dropped without a word is found
// by the keep-alive probes, after the idle time and at the interval set.
TEST_F(ExchangeOverTheNetwork, KeepAliveProbesFollowTheSettings) {
    script({answer(200, kCredentials, R"({"delayHeadMs":1000})")});
    Registration run;
    run.limits.keepAliveInterval = 17s;
    std::atomic<bool> done{false};
    std::optional<registration::Result<registration::RegisteredApplication>> result;
    std::thread exchange([&] {
        result.emplace(run(server().url("main")));
        done = true;
    });
    std::optional<std::array<int, 3>> seen;
    while (!seen && !done) {
        seen = keepAliveTo(server().port("main"));
        std::this_thread::sleep_for(1ms);
    }
    exchange.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
    ASSERT_TRUE(seen) << "no connection to the server seen while the answer was awaited";
    EXPECT_EQ(*seen, (std::array<int, 3>{1, 17, 17}));
}

/// A TCP socket listening on an ephemeral port of 127.0.0.1, closed with
/// the object; its descriptor is -1, and the test told why, when that
/// cannot be had.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }
    std::string port() const { return std::to_string(ntohs(address_.sin_port)); }

private:
    int fd_;
    sockaddr_in address_{};
};

/// A loopback port where a connect never completes: the listener's queue
/// is filled and never taken from, and the kernel drops every further
/// connection request.
class PortThatNeverConnects {
public:
    PortThatNeverConnects() {
        if (listener_.fd() < 0) {
            return;
        }
        // A queue of length 0 takes one connection.
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(filler, reinterpret_cast<const sockaddr*>(&listener_.address()), sizeof(sockaddr_in));
        }
    }
    ~PortThatNeverConnects() {
        for (const int descriptor : fillers_) {
            ::close(descriptor);
        }
    }
    PortThatNeverConnects(const PortThatNeverConnects&) = delete;
    PortThatNeverConnects& operator=(const PortThatNeverConnects&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + listener_.port() + path; }

private:
    LoopbackListener listener_{0};
    std::array<int, 2> fillers_{-1, -1};
};

TEST_F(ExchangeOverTheNetwork, TimeLimits) {
    struct Row {
        const char* name;
        const char* port;
        std::string entry;
        TransportSettings limits;
        std::string expected;
        std::string proxyScript = "";  ///< through the stand-in's proxy when set
    };
    TransportSettings shortHandshake;
    shortHandshake.tlsHandshakeTimeout = 500ms;
    TransportSettings shortStall;
    shortStall.stallTimeout = 1s;
    TransportSettings shortConnect;
    shortConnect.connectTimeout = 500ms;
    shortConnect.tlsHandshakeTimeout = 300ms;
    const PortThatNeverConnects unconnected;
    const Row rows[] = {
        {"handshake never completes", "tlsstall", "", shortHandshake,
         "Post " + server().url("tlsstall") + "/api/v1/apps: TLS handshake timeout after 500 ms"},
        // No handshake has begun while the proxy has not answered.
        {"a proxy that takes the CONNECT and never answers", "main", "", shortConnect,
         "Post https://stand-in.test/api/v1/apps: connection timed out after 500 ms", R"([{"connect":"stall"}])"},
        // The connection kept from the first request stands, the
        // follow-up's does not: its handshake has not begun.
        {"a redirect to a host whose connect never completes", "main", redirect(302, unconnected.url("/next")),
         shortConnect, "Post " + unconnected.url("/next") + ": connection timed out after 500 ms"},
        {"silence before the head", "main", answer(200, "", R"({"stall":"head"})"), shortStall,
         "Post " + server().url("main") + "/api/v1/apps: no data from the server for 1000 ms"},
        {"silence inside the answer", "h1", answer(200, R"({"client_id":)", R"({"stall":"body"})"), shortStall,
         "no data from the server for 1000 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        if (!row.entry.empty()) {
            script({row.entry});
        }
        Registration run;
        run.limits = row.limits;
        if (!row.proxyScript.empty()) {
            server().scriptProxy(row.proxyScript);
            run.proxies = proxyFrom({{"HTTPS_PROXY", proxyAddress()}});
        }
        const auto started = std::chrono::steady_clock::now();
        const auto result = run(row.proxyScript.empty() ? server().url(row.port) : "https://stand-in.test");
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.expected);
        EXPECT_LT(took, 10s * testing_support::slowdown());
    }
}

/// A plain-http peer on loopback that takes the first bytes of a request's
/// body, as many as takeSlowly names, slowly: a burst of at most `burst`
/// bytes every `gap`, as a loaded server does. It takes the rest at once,
/// then answers with kCredentials. Once the buffers between the two ends
/// are full, the request's bytes move only as the peer reads them.
class SlowReadingPeer {
public:
    SlowReadingPeer(std::chrono::milliseconds gap, std::size_t burst) : gap_(gap), burst_(burst) {
        if (listener_.fd() < 0) {
            return;
        }
        // Set, it no longer grows by itself; a connection accepted later
        // inherits it.
        const int receiveBuffer = static_cast<int>(std::min<std::size_t>(burst, INT_MAX / 2));
        socklen_t bufferLength = sizeof receiveBuffer_;
        if (::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
            ::getsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, &bufferLength) != 0) {
            ADD_FAILURE() << "cannot size the receive buffer: " << std::strerror(errno);
            return;
        }
        burst_ = std::min(burst_, this->receiveBuffer());
        serving_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }
    SlowReadingPeer(const SlowReadingPeer&) = delete;
    SlowReadingPeer& operator=(const SlowReadingPeer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + listener_.port() + "/api/v1/apps"; }
    /// The most of a request that the kernel holds in this peer's receive
    /// buffer before it reads.
    std::size_t receiveBuffer() const { return static_cast<std::size_t>(receiveBuffer_); }
    /// The most read in one burst: no more than the receive buffer holds.
    std::size_t burst() const { return burst_; }
    /// The body bytes read; whole once the answer has been sent.
    std::size_t bodyRead() const { return bodyRead_; }
    /// Set before the request is sent.
    void takeSlowly(std::size_t bytes) { slowly_ = bytes; }

private:
    /// Waits up to 1 s for `descriptor` to be readable; false once asked to
    /// stop.
    static bool readable(int descriptor, const std::stop_token& stop) {
        for (int waited = 0; !stop.stop_requested() && waited < 100; ++waited) {
            pollfd state{descriptor, POLLIN, 0};
            if (::poll(&state, 1, 10) == 1) {
                return true;
            }
        }
        return false;
    }

    void serve(const std::stop_token& stop) {
        int connection = -1;
        while (connection < 0 && !stop.stop_requested()) {
            if (readable(listener_.fd(), stop)) {
                connection = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        if (connection < 0) {
            return;
        }
        std::string head;
        std::vector<char> piece(burst_);
        std::optional<std::size_t> bodyLength;
        while (!stop.stop_requested()) {
            if (!readable(connection, stop)) {
                continue;
            }
            // One burst: what is there, up to its size, then the gap.
            const bool slow = bodyRead_ < slowly_;
            std::size_t taken = 0;
            ssize_t got = 0;
            while ((!slow || taken < burst_) &&
                   (got = ::recv(connection, piece.data(), slow ? burst_ - taken : burst_, MSG_DONTWAIT)) > 0) {
                taken += static_cast<std::size_t>(got);
                if (!bodyLength) {
                    head.append(piece.data(), static_cast<std::size_t>(got));
                    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
                        static const std::regex kLength("\r\ncontent-length: *([0-9]+)\r\n", std::regex::icase);
                        std::smatch field;
                        if (!std::regex_search(head, field, kLength)) {
                            break;
                        }
                        bodyLength = std::stoull(field[1].str());
                        bodyRead_ = head.size() - (end + 4);
                    }
                } else {
                    bodyRead_ += static_cast<std::size_t>(got);
                }
            }
            const bool failed = got < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            if (got == 0 || failed || (bodyLength && bodyRead_ >= *bodyLength)) {
                break;
            }
            if (slow) {
                std::this_thread::sleep_for(gap_);
            }
        }
        if (bodyLength && bodyRead_ == *bodyLength) {
            const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                       std::to_string(std::strlen(kCredentials)) + "\r\nconnection: close\r\n\r\n" +
                                       kCredentials;
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    std::chrono::milliseconds gap_;
    std::size_t burst_;
    LoopbackListener listener_{1};
    int receiveBuffer_ = 0;
    std::atomic<std::size_t> bodyRead_{0};
    std::atomic<std::size_t> slowly_{0};
    /// Last, so that it stops and joins first, before the listener closes.
    std::jthread serving_;
};

/// The most of a request that the kernel holds in a TCP socket's send
/// buffer: its automatic growth stops at the third figure of tcp_wmem.
std::optional<std::size_t> sendBufferCeiling() {
    std::ifstream settings("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 0;
    if (settings >> least >> initial >> most) {
        return most;
    }
    return std::nullopt;
}

/// A server that takes the request slowly but steadily is not silent: the
/// bytes it takes move the stall limit on, as the bytes it sends do, and
/// libcurl tells them only to its progress callback. The request is sized
/// so that its upload goes on for four stall limits after the buffers are
/// full, whatever the system's buffer sizes; what the buffers hold at its
/// end is taken at once, which the client cannot see.
TEST_F(ExchangeOverTheNetwork, ARequestTheServerTakesSlowlyIsNotSilence) {
    const auto sendBuffer = sendBufferCeiling();
    ASSERT_TRUE(sendBuffer) << "cannot read /proc/sys/net/ipv4/tcp_wmem, which bounds what the request may buffer";
    constexpr auto kStall = 500ms;
    constexpr auto kGap = 50ms;
    // Each burst frees enough of the client's send buffer for libcurl to
    // write again; past what the buffers hold, the upload takes 40 gaps.
    SlowReadingPeer peer(kGap, 256 * 1024);
    const std::size_t buffered = *sendBuffer + peer.receiveBuffer();
    const std::size_t slowly = peer.burst() * static_cast<std::size_t>(4 * kStall / kGap);
    const std::string body(buffered + slowly, 'a');
    peer.takeSlowly(slowly);

    TransportSettings limits;
    limits.stallTimeout = kStall;
    auto transport = registration::CurlTransport::create(limits, {}, testCaOnly());
    ASSERT_TRUE(transport) << transport.error().message;
    const auto address = registration::parseAddress(peer.url());
    ASSERT_TRUE(address) << address.error().message;
    ThrowingHandler taking(ThrowingHandler::Where::Nowhere, {});
    const auto taken = transport->perform({"POST", *address, {}, body}, taking, Context{});
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taking.body, kCredentials);
    EXPECT_EQ(peer.bodyRead(), body.size());
}

/// What the transport told its watch, in order: each limit as it began,
/// with the text the exchange would have ended with then.
struct RecordedLimits final : LimitWatch {
    void limit(Clock::time_point ends, const Error& failure) override { told.emplace_back(ends, failure.message); }
    void postpone(Clock::time_point ends) override {
        EXPECT_FALSE(told.empty()) << "postponed before any limit";
        EXPECT_GE(ends, postponedTo) << "postponed backwards";
        postponedTo = ends;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> only;
        for (const auto& [ends, text] : told) {
            only.push_back(text);
        }
        return only;
    }
    std::vector<std::pair<Clock::time_point, std::string>> told;
    Clock::time_point postponedTo{};
};

/// The stand-in's CA under its hash name, alone in `dir`: a hashed
/// directory that the search inside each handshake reads.
void copyHashedCa(const testing_support::ScratchDir& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(server().certDir())) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex("[0-9a-f]{8}\\.0"))) {
            std::filesystem::copy_file(entry.path(), dir.file(name));
        }
    }
}

/// Each limit of a transfer reaches the watch as it begins, with the text
/// the exchange ends with should the limit run out there: the connect, the
/// handshake, the trust store's search inside the handshake (naming the
/// place searched), the silence before the head, then the silence inside
/// the body, whose text is the body's.
TEST_F(ExchangeOverTheNetwork, EachLimitReachesTheWatchWithTheExchangesOwnText) {
    const testing_support::ScratchDir dir;
    copyHashedCa(dir);
    const std::string post = "Post " + server().url("h1") + "/api/v1/apps: ";
    const std::string connect = post + "connection timed out after 30000 ms";
    const std::string handshake = post + "TLS handshake timeout after 10000 ms";
    const std::string search = post + "cannot search the certificate directory " + dir.path() + " within 10000 ms";
    const std::string silence = "no data from the server for 300000 ms";
    struct Row {
        const char* name;
        std::string entry;
        std::vector<std::string> told;
    };
    const Row rows[] = {
        {"registered", answer(200, kCredentials), {connect, handshake, search, handshake, post + silence, silence}},
        {"refused",
         answer(422, R"({"error":"taken"})"),
         {connect, handshake, search, handshake, post + silence, "bad request: 422 Unprocessable Entity"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({row.entry});
        RecordedLimits watch;
        Registration run;
        run.trust = TrustStoreLocations{std::nullopt, dir.path()};
        run.limits.watch = &watch;
        const auto started = LimitWatch::Clock::now();
        const auto result = run(server().url("h1"));
        EXPECT_EQ(watch.texts(), row.told);
        ASSERT_EQ(watch.told.size(), row.told.size());
        // Each limit's end is its length, and the watch's grace, after the
        // moment it began: no later than now plus both.
        const auto finished = LimitWatch::Clock::now();
        EXPECT_GE(watch.told[0].first, started + 30s + kWatchGrace);
        EXPECT_LE(watch.told[0].first, finished + 30s + kWatchGrace);
        EXPECT_EQ(watch.told[2].first, watch.told[1].first) << "the search ends with the handshake";
        EXPECT_EQ(watch.told[3].first, watch.told[1].first);
        EXPECT_LE(watch.told[1].first, finished + 10s + kWatchGrace);
        EXPECT_GE(watch.told[4].first, started + 5min + kWatchGrace);
        EXPECT_GE(watch.postponedTo, watch.told[4].first) << "data moved the silence's end on";
    }
}

/// A redirect's follow-up transfer to another server tells the watch its
/// own limits, each with its own address, and none ends where the first
/// transfer's did: its handshake and search are bound from its own start.
TEST_F(ExchangeOverTheNetwork, AFollowUpTransferTellsTheWatchItsOwnLimits) {
    const testing_support::ScratchDir dir;
    copyHashedCa(dir);
    const std::string next = server().url("h1", "/next");
    script({redirect(302, next), answer(200, kCredentials)});
    RecordedLimits watch;
    Registration run;
    run.trust = TrustStoreLocations{std::nullopt, dir.path()};
    run.limits.watch = &watch;
    const auto result = run(server().url("main"));
    ASSERT_TRUE(result) << result.error().message;

    const std::string first = "Post " + server().url("main") + "/api/v1/apps: ";
    const std::string second = "Post " + next + ": ";
    const std::string search = "cannot search the certificate directory " + dir.path() + " within 10000 ms";
    const std::vector<std::string> transfer = {
        "connection timed out after 30000 ms", "TLS handshake timeout after 10000 ms", search,
        "TLS handshake timeout after 10000 ms", "no data from the server for 300000 ms"};
    std::vector<std::string> told;
    for (const std::string& prefix : {first, second}) {
        for (const std::string& limit : transfer) {
            told.push_back(prefix + limit);
        }
    }
    told.push_back("no data from the server for 300000 ms");
    EXPECT_EQ(watch.texts(), told);
    ASSERT_EQ(watch.told.size(), told.size());
    for (std::size_t i = 0; i < transfer.size(); ++i) {
        SCOPED_TRACE(transfer[i]);
        EXPECT_GT(watch.told[transfer.size() + i].first, watch.told[i].first);
    }
}

TEST_F(ExchangeOverTheNetwork, CancellationAndDeadlineEndTheExchange) {
    struct Row {
        const char* name;
        const char* port;
        bool cancelled;  ///< else a deadline
        const char* reason;
    };
    const Row rows[] = {
        {"cancelled while waiting for the head", "main", true, "context canceled"},
        {"deadline passes while waiting for the head", "h1", false, "context deadline exceeded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = untilTheRequestIsIn(300ms, [&](std::chrono::milliseconds deadlineAfter) {
            server().reset();
            script({answer(200, "", R"({"stall":"head"})")});
            std::stop_source stop;
            Registration run;
            run.context =
                row.cancelled ? Context(stop.get_token()) : Context(std::chrono::steady_clock::now() + deadlineAfter);
            // Cancelled once the stand-in holds the request: the head is
            // then awaited.
            std::jthread canceller([&stop, &row](std::stop_token done) {
                if (!row.cancelled) {
                    return;
                }
                while (!done.stop_requested() && server().requests().empty()) {
                    std::this_thread::sleep_for(5ms);
                }
                stop.request_stop();
            });
            return run(server().url(row.port));
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Post " + server().url(row.port) + "/api/v1/apps: " + row.reason);
        EXPECT_EQ(server().requests().size(), 1u) << "the request never reached the stand-in before the deadline";
    }
}

std::vector<std::string> offeredVersions(const boost::json::value& hello) {
    std::vector<std::string> versions;
    for (const auto& version : hello.at("versions").as_array()) {
        versions.emplace_back(version.as_string());
    }
    return versions;
}

// RFC 8996: TLS 1.3 and 1.2 only, to the server and to an https proxy
// alike, whatever OpenSSL's own configuration would offer.
TEST_F(ExchangeOverTheNetwork, OffersNothingBelowTls12) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string target;
    };
    const std::string hello = "127.0.0.1:" + std::to_string(server().port("hello"));
    const Row rows[] = {
        {"to the server", {}, "https://" + hello},
        {"to an https proxy", {{"HTTPS_PROXY", "https://" + hello}}, "https://stand-in.test"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        Registration run;
        run.proxies = proxyFrom(row.variables);
        const auto result = run(row.target);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("Post " + row.target + "/api/v1/apps: "))
            << result.error().message;
        const auto hellos = server().clientHellos();
        ASSERT_EQ(hellos.size(), 1u);
        ASSERT_FALSE(hellos[0].as_object().contains("error")) << boost::json::serialize(hellos[0]);
        EXPECT_EQ(text(hellos[0], "legacyVersion"), "0303");
        EXPECT_EQ(offeredVersions(hellos[0]), (std::vector<std::string>{"0304", "0303"}));
    }
}

// The proxy's certificate is checked as the server's is: a chain that
// fails ends the run before CONNECT is sent, so nothing reaches the server.
TEST_F(ExchangeOverTheNetwork, HttpsProxyCertificateIsVerifiedAsTheServers) {
    struct Row {
        const char* name;
        const char* port;
        const char* reasonHolds;  ///< a word of libcurl's reason; empty for success
    };
    const Row rows[] = {
        {"trusted, for its address", "proxytls", ""},
        {"expired", "proxyexpired", "expired"},
        {"for another name", "proxywronghost", "name"},
        {"from an untrusted CA", "proxyunknownca", "issuer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({answer(200, kCredentials)});
        Registration run;
        run.proxies = proxyFrom({{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(server().port(row.port))}});
        const auto result = run("https://stand-in.test");
        if (row.reasonHolds[0] == '\0') {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, kIssued);
            const auto proxied = server().proxyRequests();
            ASSERT_EQ(proxied.size(), 1u);
            EXPECT_EQ(text(proxied[0], "method"), "CONNECT");
            EXPECT_EQ(text(proxied[0], "target"), "stand-in.test:443");
            ASSERT_EQ(server().requests().size(), 1u);
            continue;
        }
        ASSERT_FALSE(result);
        const std::string& message = result.error().message;
        EXPECT_TRUE(message.starts_with("Post https://stand-in.test/api/v1/apps: ")) << message;
        EXPECT_NE(message.find(row.reasonHolds), std::string::npos) << message;
        EXPECT_TRUE(server().proxyRequests().empty());
        EXPECT_TRUE(server().requests().empty());
    }
}

// Each proxy setting below would make libcurl connect directly were it
// passed on; the target's name cannot be resolved here, so a direct
// attempt would fail otherwise than expected.
TEST_F(ExchangeOverTheNetwork, AProxySettingIsUsedOrTheRunFails) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string expected;  ///< the failure text; empty for success through the proxy
    };
    const std::string proxy = "127.0.0.1:" + std::to_string(server().port("proxy"));
    const std::string post = "Post https://stand-in.test/api/v1/apps: ";
    const Row rows[] = {
        {"line feed encoded in the password",
         {{"HTTPS_PROXY", "http://user:p%0Aw@" + proxy}},
         post + "invalid proxy address in HTTPS_PROXY \"http://user:***@" + proxy + "\": malformed user information"},
        {"NUL encoded in the user",
         {{"https_proxy", "http://us%00er:pw@" + proxy}},
         post + "invalid proxy address in https_proxy \"http://us%00er:***@" + proxy +
             "\": malformed user information"},
        {"unit separator encoded in lower-case hex, user without password",
         {{"HTTPS_PROXY", "us%1fer@" + proxy}},
         post + "invalid proxy address in HTTPS_PROXY \"us%1fer@" + proxy + "\": malformed user information"},
        {"blank HTTPS_PROXY leaves https_proxy in force",
         {{"HTTPS_PROXY", "  \t "}, {"https_proxy", "http://" + proxy}},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({answer(200, kCredentials)});
        Registration run;
        run.proxies = proxyFrom(row.variables);
        const auto result = run("https://stand-in.test");
        if (row.expected.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            ASSERT_EQ(server().proxyRequests().size(), 1u);
            EXPECT_EQ(text(server().proxyRequests()[0], "target"), "stand-in.test:443");
            EXPECT_EQ(server().requests().size(), 1u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.expected);
        EXPECT_TRUE(server().proxyRequests().empty());
        EXPECT_TRUE(server().requests().empty());
    }
}

// A deadline ends the exchange when it passes, not before, and names only
// its own passing: with one set, other failures keep their own reasons.
TEST_F(ExchangeOverTheNetwork, ADeadlineEndsTheExchangeOnlyOncePassed) {
    struct Row {
        const char* name;
        const char* port;
        std::string entry;  ///< the scripted answer, if the request gets one
        std::chrono::milliseconds deadlineAfter;
        std::string expected;  ///< the failure text, or a word of libcurl's; empty for success
        size_t requests;       ///< what reaches the server
        std::chrono::milliseconds atLeast;
        bool libcurlReason = false;  ///< `expected` is a word of libcurl's reason
        /// The deadline is to pass once the request is in (it is then
        /// `atLeast`), and is pushed back until it does.
        bool afterTheRequest = false;
    };
    const std::string post = "/api/v1/apps: ";
    TransportSettings shortHandshake;
    shortHandshake.tlsHandshakeTimeout = 300ms;
    const Row rows[] = {
        {"passes while the server is silent", "h1", answer(200, "", R"({"stall":"head"})"), 700ms,
         "Post " + server().url("h1") + post + "context deadline exceeded", 1, 700ms, false, true},
        {"far off: the answer is read", "main", answer(200, kCredentials), 60s, "", 1, 0ms},
        {"far off: the handshake limit names itself", "tlsstall", "", 60s,
         "Post " + server().url("tlsstall") + post + "TLS handshake timeout after 300 ms", 0, 300ms},
        {"far off: a refusal stays a refusal", "main", answer(422, R"({"error":"taken"})"), 60s,
         "bad request: 422 Unprocessable Entity: taken", 1, 0ms},
        {"far off: a certificate failure keeps libcurl's reason", "expired", "", 60s, "expired", 0, 0ms, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::chrono::milliseconds deadlineAfter = row.deadlineAfter;
        std::chrono::steady_clock::duration took{};
        const auto attempt = [&](std::chrono::milliseconds after) {
            deadlineAfter = after;
            server().reset();
            if (!row.entry.empty()) {
                script({row.entry});
            }
            Registration run;
            run.limits = shortHandshake;
            const auto started = std::chrono::steady_clock::now();
            run.context = Context(started + after);
            auto outcome = run(server().url(row.port));
            took = std::chrono::steady_clock::now() - started;
            return outcome;
        };
        const auto result =
            row.afterTheRequest ? untilTheRequestIsIn(row.deadlineAfter, attempt) : attempt(row.deadlineAfter);
        if (row.expected.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, kIssued);
        } else if (row.libcurlReason) {
            ASSERT_FALSE(result);
            const std::string& message = result.error().message;
            EXPECT_TRUE(message.starts_with("Post " + server().url(row.port) + post)) << message;
            EXPECT_NE(message.find(row.expected), std::string::npos) << message;
            EXPECT_EQ(message.find("deadline"), std::string::npos) << message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, row.expected);
        }
        EXPECT_EQ(server().requests().size(), row.requests);
        EXPECT_GE(took, row.afterTheRequest ? deadlineAfter : row.atLeast);
        EXPECT_LT(took, 10s * testing_support::slowdown() + (deadlineAfter - row.deadlineAfter));
    }
}

TEST_F(ExchangeOverTheNetwork, ConcurrentRegistrationsAreIndependent) {
    constexpr int kThreads = 8;
    std::string entries = "[";
    for (int i = 0; i < kThreads; ++i) {
        entries += (i ? "," : "") + answer(200, R"({"client_id":"same","client_secret":"s"})");
    }
    server().script(entries + "]");
    std::vector<std::string> outcomes(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([i, &outcomes] {
                const auto result = Registration{}(server().url(i % 2 ? "main" : "h1"));
                outcomes[static_cast<size_t>(i)] = result ? result->clientId : result.error().message;
            });
        }
    }
    EXPECT_EQ(std::set<std::string>(outcomes.begin(), outcomes.end()), std::set<std::string>{"same"});
    EXPECT_EQ(server().requests().size(), static_cast<size_t>(kThreads));
}

}  // namespace

// The program's curl_global_init: libcurl's own, or a failure while
// libcurlSetUpFails is set.
extern "C" CURLcode curl_global_init(long flags) {
    using Real = CURLcode (*)(long);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_global_init"));
    return libcurlSetUpFails ? CURLE_FAILED_INIT : real(flags);
}
