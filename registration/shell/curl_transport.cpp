#include "shell/curl_transport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/status_text.h"
#include "shell/curl_handles.h"
#include "shell/process_environment.h"

#ifndef CREATETOKEN_VERSION
#define CREATETOKEN_VERSION "0"
#endif

namespace registration {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "createtoken/" CREATETOKEN_VERSION;

/// libcurl's global set-up, once per process and thread-safe.
///
/// At this set-up libcurl opens the file that SSLKEYLOGFILE names, for
/// appending, and later writes every connection's TLS secrets there. The
/// exchange honours no variable but the proxy and trust-store ones and
/// writes no file, so the variable goes before libcurl can read it.
const std::optional<Error>& globalInit() {
    static const std::optional<Error> failure = []() -> std::optional<Error> {
        ::unsetenv("SSLKEYLOGFILE");
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            return Error{std::string("cannot initialise libcurl: ") + curl_easy_strerror(code)};
        }
        return std::nullopt;
    }();
    return failure;
}

/// Keeps SIGPIPE from this thread while it talks to the network.
///
/// OpenSSL writes to its socket without MSG_NOSIGNAL, so a peer that has
/// gone away would raise SIGPIPE and end the process. Blocking the signal
/// in this thread only (not ignoring it process-wide) leaves other threads
/// and the command's own writes alone; a SIGPIPE raised meanwhile is taken
/// off the thread's pending set before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlock() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{};
                sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

template <class Rep, class Period>
long millis(std::chrono::duration<Rep, Period> duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

/// The easy handle and what must outlive each of its transfers.
struct CurlTransport::Connection {
    TransportSettings settings;
    ProxyEnvironment proxies;
    TrustStoreLocations trust;
    std::vector<curl_socket_t> sockets;  ///< open sockets, for the handshake clock
    char errorText[CURL_ERROR_SIZE] = {};
    std::optional<Error> setupFailure;
    /// Last, so that it goes first: its clean-up still reaches the members
    /// above through the pointers it was given.
    CurlEasy handle;
};

namespace {

/// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
    AnswerHandler* handler = nullptr;
    const Context* context = nullptr;
    const TransportSettings* settings = nullptr;
    const std::vector<curl_socket_t>* sockets = nullptr;
    CURL* handle = nullptr;
    bool tls = false;

    std::string statusLine;
    AnswerHead head;
    bool headDone = false;
    bool stoppedByHandler = false;
    std::optional<std::string> abortReason;

    Clock::time_point started = Clock::now();
    Clock::time_point lastActivity = started;
    std::optional<Clock::time_point> tcpConnectedAt;
    bool connectionReady = false;
    curl_off_t lastUp = 0;
    curl_off_t lastDown = 0;

    bool socketConnected() const {
        for (const curl_socket_t socket : *sockets) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
                return true;
            }
        }
        return false;
    }

    // The connection is ready for the request once libcurl has started to
    // send it: for a new connection and a reused one alike.
    bool requestStarted() const {
        curl_off_t appConnect = 0;
        curl_off_t preTransfer = 0;
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
        return appConnect > 0 || preTransfer > 0 || lastUp > 0 || lastDown > 0;
    }

    int abort(std::string reason) {
        abortReason = std::move(reason);
        return 1;
    }

    int progress(curl_off_t downloaded, curl_off_t uploaded) {
        const auto now = Clock::now();
        if (auto done = context->doneReason()) {
            return abort(std::move(*done));
        }
        if (downloaded != lastDown || uploaded != lastUp) {
            lastDown = downloaded;
            lastUp = uploaded;
            lastActivity = now;
        }
        if (!connectionReady) {
            connectionReady = requestStarted();
        }
        if (!connectionReady) {
            if (!tcpConnectedAt && socketConnected()) {
                tcpConnectedAt = now;
            }
            if (!tcpConnectedAt && now - started >= settings->connectTimeout) {
                return abort("connection timed out after " + std::to_string(millis(settings->connectTimeout)) + " ms");
            }
            if (tls && tcpConnectedAt && now - *tcpConnectedAt >= settings->tlsHandshakeTimeout) {
                return abort("TLS handshake timeout after " + std::to_string(millis(settings->tlsHandshakeTimeout)) +
                             " ms");
            }
            return 0;
        }
        if (now - lastActivity >= settings->stallTimeout) {
            return abort("no data from the server for " + std::to_string(millis(settings->stallTimeout)) + " ms");
        }
        return 0;
    }

    // One header line, status lines of interim answers included.
    bool header(std::string_view line) {
        if (headDone) {
            return true;  // trailers
        }
        lastActivity = Clock::now();
        if (line.starts_with("HTTP/")) {
            statusLine = line;
            head = AnswerHead{};
            return true;
        }
        if (trimmed(line).empty()) {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) {
                return true;  // an interim answer; the real one follows
            }
            head.status = status;
            head.statusText =
                statusLine.starts_with("HTTP/1") ? statusTextFromLine(statusLine) : statusTextForCode(status);
            headDone = true;
            if (!handler->onHead(head)) {
                stoppedByHandler = true;
                return false;
            }
            return true;
        }
        if (startsWithNoCase(line, "location:") && !head.location) {
            head.location = std::string(trimmed(line.substr(9)));
        }
        return true;
    }

    bool body(std::string_view piece) {
        lastActivity = Clock::now();
        if (!handler->onBody(piece)) {
            stoppedByHandler = true;
            return false;
        }
        return true;
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    return static_cast<Transfer*>(user)->header({data, length}) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    return static_cast<Transfer*>(user)->body({data, length}) ? length : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    return static_cast<Transfer*>(user)->progress(downloaded, uploaded);
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* sockets = static_cast<std::vector<curl_socket_t>*>(user);
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        sockets->push_back(socket);
    }
    return socket;
}

int onCloseSocket(void* user, curl_socket_t socket) {
    auto* sockets = static_cast<std::vector<curl_socket_t>*>(user);
    std::erase(*sockets, socket);
    return ::close(socket);
}

/// Applies options, stopping at the first that libcurl refuses.
class Options {
public:
    explicit Options(CURL* handle) : handle_(handle) {}

    template <class Value>
    Options& set(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(handle_, option, value);
        }
        return *this;
    }

    std::optional<Error> failure(std::string_view what) const {
        if (code_ == CURLE_OK) {
            return std::nullopt;
        }
        return Error{std::string(what) + ": " + curl_easy_strerror(code_)};
    }

private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
};

}  // namespace

CurlTransport::CurlTransport(TransportSettings settings) : connection_(std::make_unique<Connection>()) {
    auto trust = TrustStoreLocations::fromProcess();
    if (!trust) {
        connection_->setupFailure = std::move(trust).error();
        return;
    }
    setUp(settings, proxyEnvironmentFromProcess(), std::move(*trust));
}

CurlTransport::CurlTransport(TransportSettings settings, ProxyEnvironment proxies, TrustStoreLocations trust)
    : connection_(std::make_unique<Connection>()) {
    setUp(settings, std::move(proxies), std::move(trust));
}

void CurlTransport::setUp(TransportSettings settings, ProxyEnvironment proxies, TrustStoreLocations trust) {
    Connection& c = *connection_;
    c.settings = settings;
    c.proxies = std::move(proxies);
    c.trust = std::move(trust);
    if (globalInit()) {
        c.setupFailure = globalInit();
        return;
    }
    c.handle.reset(curl_easy_init());
    if (!c.handle) {
        c.setupFailure = Error{"cannot create a libcurl handle"};
        return;
    }
    CURL* h = c.handle.get();
    // Options that hold for every request of the exchange.
    Options options(h);
    options.set(CURLOPT_ERRORBUFFER, c.errorText)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_PATH_AS_IS, 1L)
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
        .set(CURLOPT_ACCEPT_ENCODING, "gzip")
        .set(CURLOPT_USERAGENT, kUserAgent)
        .set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_CONNECTTIMEOUT_MS, millis(settings.connectTimeout + settings.tlsHandshakeTimeout))
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepAliveInterval.count()))
        .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepAliveInterval.count()))
        .set(CURLOPT_MAXCONNECTS, 2L)
        .set(CURLOPT_MAXAGE_CONN, 90L)
        .set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket)
        .set(CURLOPT_OPENSOCKETDATA, &c.sockets)
        .set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket)
        .set(CURLOPT_CLOSESOCKETDATA, &c.sockets)
        .set(CURLOPT_HEADERFUNCTION, onHeader)
        .set(CURLOPT_WRITEFUNCTION, onBody)
        .set(CURLOPT_XFERINFOFUNCTION, onProgress)
        .set(CURLOPT_NOPROGRESS, 0L);
    c.setupFailure = options.failure("cannot set up libcurl");
    if (!c.setupFailure) {
        c.setupFailure = applyTrustStore(h, c.trust);
    }
}

CurlTransport::~CurlTransport() {
    // Closing a kept connection may still write (a TLS close notice).
    const SigpipeBlock noSigpipe;
    connection_.reset();
}

std::optional<Error> CurlTransport::perform(const HttpRequest& request, AnswerHandler& handler,
                                            const Context& context) {
    Connection& c = *connection_;
    if (c.setupFailure) {
        return c.setupFailure;
    }
    CURL* h = c.handle.get();

    auto proxy = selectProxy(request.address, c.proxies);
    if (!proxy) {
        return std::move(proxy).error();
    }

    CurlList headers;
    const auto addHeader = [&headers](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            return false;
        }
        (void)headers.release();
        headers.reset(extended);
        return true;
    };
    bool headersMade = true;
    // libcurl's own defaults that this request does not send.
    headersMade = headersMade && addHeader("Accept:") && addHeader("Expect:");
    if (!request.address.port.empty()) {
        // libcurl would leave a default port out; the address's own stays.
        headersMade = headersMade && addHeader("Host: " + request.address.host + ":" + request.address.port);
    }
    for (const auto& [name, value] : request.headers) {
        headersMade = headersMade && addHeader(name + ": " + value);
    }
    if (!headersMade) {
        return Error{"out of memory"};
    }

    Transfer transfer;
    transfer.handler = &handler;
    transfer.context = &context;
    transfer.settings = &c.settings;
    transfer.sockets = &c.sockets;
    transfer.handle = h;
    transfer.tls = request.address.scheme == "https";

    const std::string url = writeAddress(request.address, UserInfo::Omitted);
    Options options(h);
    options
        .set(CURLOPT_URL, url.c_str())
        // Always set, so that libcurl never reads the environment itself.
        .set(CURLOPT_PROXY, proxy->has_value() ? (*proxy)->c_str() : "")
        .set(CURLOPT_NOPROXY, "")
        .set(CURLOPT_HTTPHEADER, headers.get())
        .set(CURLOPT_HEADERDATA, &transfer)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_XFERINFODATA, &transfer)
        .set(CURLOPT_USERNAME, request.address.hasUser ? request.address.user.c_str() : nullptr)
        .set(CURLOPT_PASSWORD, request.address.hasUser ? request.address.password.c_str() : nullptr);
    if (request.body) {
        options.set(CURLOPT_POSTFIELDS, request.body->data())
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
        options.set(CURLOPT_HTTPGET, 1L);
    }
    // libcurl's own method is POST with a body and GET without; any other
    // is named.
    const bool ownMethod = request.method == (request.body ? "POST" : "GET");
    options.set(CURLOPT_CUSTOMREQUEST, ownMethod ? nullptr : request.method.c_str());
    std::optional<std::chrono::milliseconds> untilDeadline;
    if (const auto deadline = context.deadline()) {
        untilDeadline = std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    options.set(CURLOPT_TIMEOUT_MS, untilDeadline ? millis(*untilDeadline) : 0L);
    if (auto failure = options.failure("cannot set up the request")) {
        return failure;
    }

    c.errorText[0] = '\0';
    CURLcode code;
    {
        const SigpipeBlock noSigpipe;
        code = curl_easy_perform(h);
    }
    // Nothing of this transfer may be reached through the handle later.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (code == CURLE_OK || transfer.stoppedByHandler) {
        return std::nullopt;
    }
    if (transfer.abortReason) {
        return Error{*transfer.abortReason};
    }
    if (code == CURLE_OPERATION_TIMEDOUT && untilDeadline) {
        // The overall time limit is set for the deadline alone.
        return Error{"context deadline exceeded"};
    }
    std::string reason = c.errorText[0] != '\0' ? c.errorText : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return Error{std::move(reason)};
}

}  // namespace registration
