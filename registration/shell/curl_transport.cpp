// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/curl_transport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/failure_text.h"
#include "core/status_text.h"
#include "core/text.h"
#include "shell/curl_handles.h"
#include "shell/transfer_clock.h"

namespace registration {
namespace {

constexpr const char* kUserAgent = "createtoken/" CREATETOKEN_VERSION;

// What failed, before libcurl's reason for an option it refused.
constexpr std::string_view kLibcurlSetUp = "cannot set up libcurl";
constexpr std::string_view kRequestSetUp = "cannot set up the request";

Error outOfMemory() { return Error{"out of memory"}; }

/// Set while OpenSSL makes what it needs to report a failure at all; see
/// openSslMalloc.
std::atomic<bool> openSslCannotReport{false};

/// What a failed operator new does, for an allocation that may not fail:
/// the program's new handler, then another try; with no handler, abort.
/// (The command's handler ends the run with its line "out of memory".)
void awaitMemory() {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
        std::abort();
    }
    handler();
}

/// OpenSSL's allocator. OpenSSL (3.2 on) raises an error for every failed
/// allocation, and raising one needs its base set-up and the thread's error
/// state. A failure while either is being made cannot be reported: inside
/// the run-once of the base set-up, the report waits on that run-once for
/// ever; while the error state is first made, the report makes it again,
/// which fails again, until the stack overflows. Meanwhile an allocation
/// does not fail but as operator new's would (nothing has been sent yet);
/// at any other time OpenSSL gets NULL and fails the call with its own
/// reason.
void* openSslMalloc(size_t size, const char*, int) {
    if (size == 0) {
        return nullptr;
    }
    void* memory = std::malloc(size);
    while (memory == nullptr && openSslCannotReport.load()) {
        awaitMemory();
        memory = std::malloc(size);
    }
    return memory;
}

// A realloc that fails leaves the block where it was, to be tried again;
// GCC's use-after-free analysis takes every realloc for a free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
void* openSslRealloc(void* memory, size_t size, const char*, int) {
    if (size == 0) {
        std::free(memory);
        return nullptr;
    }
    void* moved = std::realloc(memory, size);
    while (moved == nullptr && openSslCannotReport.load()) {
        awaitMemory();
        moved = std::realloc(memory, size);
    }
    return moved;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void openSslFree(void* memory, const char*, int) { std::free(memory); }

/// The global set-up of OpenSSL and libcurl, once per process and
/// thread-safe.
///
/// libcurl initialises OpenSSL with these flags too, but ignores the
/// outcome: a failed allocation there would leave libcurl reporting success
/// and a later call crashing. Done first here and checked, the failure is
/// the run's failure instead; libcurl's own call then finds it done.
///
/// At its set-up libcurl opens the file that SSLKEYLOGFILE names, for
/// appending, and later writes every connection's TLS secrets there. The
/// exchange honours no variable but the proxy and trust-store ones and
/// writes no file, so the variable goes before libcurl can read it.
const Result<void>& globalInit() {
    static const Result<void> outcome = []() -> Result<void> {
        ::unsetenv("SSLKEYLOGFILE");
        // Only before OpenSSL's first allocation; nothing of it runs earlier.
        static_cast<void>(CRYPTO_set_mem_functions(openSslMalloc, openSslRealloc, openSslFree));
        // The base set-up and this thread's error state, which every other
        // OpenSSL call (and libcurl's) is made on.
        openSslCannotReport = true;
        ERR_clear_error();
        openSslCannotReport = false;
        // OpenSSL 3.0 reports success even when its default library context
        // could not be made; it then hands out one with no locks.
        // No clean-up at exit: the process's end frees what OpenSSL holds,
        // and a teardown costs time after the credentials are written.
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 ||
            OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1 ||
            OSSL_LIB_CTX_get0_global_default() == nullptr) {
            return Error{"cannot initialise OpenSSL"};
        }
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            return Error{std::string("cannot initialise libcurl: ") + curl_easy_strerror(code)};
        }
        return {};
    }();
    return outcome;
}

template <class Rep, class Period>
long millis(std::chrono::duration<Rep, Period> duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

struct CurlTransport::HandleState {
    TransportSettings settings;
    ProxyEnvironment proxies;
    TrustStore trust;
    std::vector<curl_socket_t> sockets;  ///< open sockets, for the handshake clock
    char errorText[CURL_ERROR_SIZE] = {};
    /// After the members above, so that it goes before them: its clean-up
    /// still reaches them through the pointers it was given.
    CurlEasy handle;
    /// Runs each transfer of the handle and keeps its idle connections.
    /// Last, so that it goes first: closing those connections still calls
    /// back into `sockets`.
    CurlMulti multi;
};

namespace {

/// The state of one transfer, seen by libcurl's callbacks. It lives on
/// perform()'s stack, and the handle points at it only while it runs.
///
/// Each limit of its clock is also told to the settings' watch as it
/// begins, with the text the exchange would end with, so that the limit
/// holds where libcurl does not return (a callback, a library it loads).
struct Transfer final : SearchWatch {
    Transfer(AnswerHandler& answerHandler, const Context& transferContext, CURL* easy,
             std::vector<curl_socket_t>& openSockets, TrustStore& trustStore, const TransportSettings& limits, bool tls,
             bool tunnelled)
        : handler(answerHandler),
          context(transferContext),
          handle(easy),
          sockets(openSockets),
          trust(trustStore),
          clock(limits, tls, transferContext.deadline()),
          throughTunnel(tunnelled) {
        watch(clock.connectEnds(), connectTimedOut(limits.connectTimeout).message);
        trust.watchSearches(this, limits.tlsHandshakeTimeout);
    }
    ~Transfer() override { trust.watchSearches(nullptr, {}); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    AnswerHandler& handler;
    const Context& context;
    CURL* handle;
    std::vector<curl_socket_t>& sockets;
    /// The sockets opened for this transfer, which alone tell whether its
    /// connection stands: the handle's list also holds the kept
    /// connections of the transfers before.
    std::vector<curl_socket_t> opened;
    TrustStore& trust;
    TransferClock clock;
    /// Through an http or https proxy's CONNECT tunnel.
    bool throughTunnel;

    std::string statusLine;
    HeadLineRules headLines;
    AnswerHead head;
    bool headDone = false;
    /// Why a callback ended the transfer, if one did: success when the
    /// answer's handler wanted no more, else our failure (the context, a
    /// limit of the clock, an exception caught in a callback). The callback
    /// that sets it tells libcurl to stop, so the first is the only one.
    std::optional<Result<void>> stopped;
    curl_off_t lastUp = 0;
    curl_off_t lastDown = 0;
    bool watchingSilence = false;

    /// Tells the watch that from now on the transfer ends at `ends` with
    /// `reason`, framed as the exchange frames it.
    void watch(LimitWatch::Clock::time_point ends, std::string_view reason) const {
        if (LimitWatch* watch = clock.limits().watch) {
            watch->limit(ends + kWatchGrace, handler.failureOf(reason));
        }
    }
    void watchSilence() {
        watchingSilence = true;
        watch(clock.silenceEnds(), serverSilent(clock.limits().stallTimeout).message);
    }
    void searching(const Error& failure) override {
        if (const auto ends = clock.handshakeEnds()) {
            watch(*ends, failure.message);
        }
    }
    void searched() override {
        if (const auto ends = clock.handshakeEnds(); ends && !clock.requestStarted()) {
            watch(*ends, handshakeTimedOut(clock.limits().tlsHandshakeTimeout).message);
        }
    }

    /// Ends the transfer for `why`; gives what the callback returns.
    bool stop(Result<void> why) {
        if (!stopped) {
            stopped = std::move(why);
        }
        return false;
    }

    // A socket stands connected once it takes data: a connect still under
    // way leaves it unwritable, a failed one raises an error. (libcurl
    // times the connection only once the handshake is done, and
    // getpeername may be refused by a system-call filter.) Through a
    // tunnel, the connection that counts is the tunnel, which stands once
    // the proxy has answered the CONNECT.
    bool connected() const {
        if (throughTunnel) {
            long proxyAnswer = 0;
            curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);
            if (proxyAnswer == 0) {
                return false;
            }
        }
        for (const curl_socket_t socket : opened) {
            if (std::find(sockets.begin(), sockets.end(), socket) == sockets.end()) {
                continue;  // closed since, and its number may be another's now
            }
            pollfd state{socket, POLLOUT, 0};
            if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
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

    /// Returns whether the transfer goes on.
    bool progress(curl_off_t downloaded, curl_off_t uploaded) {
        if (auto done = context.doneReason()) {
            return stop(std::move(*done));
        }
        if (downloaded != lastDown || uploaded != lastUp) {
            lastDown = downloaded;
            lastUp = uploaded;
            noteData();
        }
        if (!clock.requestStarted()) {
            if (requestStarted()) {
                clock.noteRequestStarted();
                watchSilence();
            } else if (!clock.tcpConnected() && connected()) {
                clock.noteTcpConnected();
                if (const auto ends = clock.handshakeEnds()) {
                    watch(*ends, handshakeTimedOut(clock.limits().tlsHandshakeTimeout).message);
                }
            }
        }
        if (const LimitReached limit = clock.check(); limit != LimitReached::None) {
            return stop(clock.describe(limit));
        }
        return true;
    }

    // One header line, status lines of interim answers included.
    bool header(std::string_view line) {
        if (headDone) {
            return true;  // trailers
        }
        noteData();
        if (auto checked = headLines.check(line); !checked) {
            return stop(std::move(checked).error());
        }
        if (line.starts_with("HTTP/")) {
            statusLine = line;
            head = AnswerHead{};
            return true;
        }
        if (trimmed(line, " \t\r\n").empty()) {
            return headEnded();
        }
        if (const auto colon = line.find(':');
            colon != std::string_view::npos && sameFieldName(line.substr(0, colon), "location") && !head.location) {
            head.location = std::string(trimmed(line.substr(colon + 1), " \t\r\n"));
        }
        return true;
    }

    bool headEnded() {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            return true;  // an interim answer; the real one follows
        }
        head.status = status;
        head.statusText = statusLine.starts_with("HTTP/1") ? statusTextFromLine(statusLine) : statusTextForCode(status);
        headDone = true;
        const bool wanted = handler.onHead(head);
        if (wanted && watchingSilence) {
            watchSilence();  // the failure's text is the body's from now on
        }
        return wanted || stop({});
    }

    bool body(std::string_view piece) {
        noteData();
        return handler.onBody(piece) || stop({});
    }

    void noteData() {
        clock.noteData();
        if (watchingSilence) {
            if (LimitWatch* watch = clock.limits().watch) {
                watch->postpone(clock.silenceEnds() + kWatchGrace);
            }
        }
    }
};

/// The failure text of an exception that a callback caught. Made inside
/// the callback, so it throws nothing: a copy of what() that cannot be
/// made is itself a lack of memory.
Error faultText(const std::exception_ptr& fault) noexcept {
    try {
        std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::exception& exception) {
        try {
            return Error{exception.what()};
        } catch (...) {
            return outOfMemory();
        }
    } catch (...) {
        return Error{"unknown failure"};
    }
}

// No exception may unwind through libcurl's frames. Each callback runs its
// work through this: an exception becomes the transfer's failure, and the
// callback gives libcurl `stop`, which ends the transfer.
template <class Answer, class Work>
Answer guarded(Transfer& transfer, Answer stop, Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        transfer.stop(faultText(std::current_exception()));
        return stop;
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    return guarded(transfer, size_t{0}, [&] { return transfer.header({data, length}) ? length : 0; });
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    return guarded(transfer, size_t{0}, [&] { return transfer.body({data, length}) ? length : 0; });
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    return guarded(transfer, 1, [&] { return transfer.progress(downloaded, uploaded) ? 0 : 1; });
}

// Non-blocking from its creation: libcurl makes a socket non-blocking
// itself with fcntl, but goes on with it blocking when that call is
// refused (a system-call filter may refuse it), and a blocking read outlasts
// every limit of the transfer's clock.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) {
        return socket;
    }
    const bool listed = guarded(transfer, false, [&] {
        transfer.sockets.reserve(transfer.sockets.size() + 1);
        transfer.opened.reserve(transfer.opened.size() + 1);
        transfer.sockets.push_back(socket);
        transfer.opened.push_back(socket);
        return true;
    });
    if (!listed) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

// Also called when the handle closes a kept connection, after every
// transfer: its data is the handle's own list of sockets.
int onCloseSocket(void* user, curl_socket_t socket) noexcept {
    std::erase(*static_cast<std::vector<curl_socket_t>*>(user), socket);
    return ::close(socket);
}

/// Whether an https request through `proxy` goes through a CONNECT tunnel:
/// through an http or https proxy, not a SOCKS one.
bool tunnels(const std::optional<std::string>& proxy) {
    return proxy && (proxy->starts_with("http://") || proxy->starts_with("https://"));
}

/// The options that hold for every request of the handle's life.
Result<void> setHandleOptions(CURL* handle, const TransportSettings& settings, char* errorText,
                              std::vector<curl_socket_t>& sockets) {
    CurlOptions options(handle);
    options.set(CURLOPT_ERRORBUFFER, errorText)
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
        // libcurl counts the TLS handshake as part of connecting, so its one
        // limit gets the sum: connect alone would cut short a handshake
        // still within its own limit. The transfer's clock enforces each of
        // the two; this one is the bound that wakes libcurl's own waits.
        .set(CURLOPT_CONNECTTIMEOUT_MS, millis(settings.connectTimeout + settings.tlsHandshakeTimeout))
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepAliveInterval.count()))
        .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepAliveInterval.count()))
        .set(CURLOPT_MAXCONNECTS, kKeptConnections)
        .set(CURLOPT_MAXAGE_CONN, static_cast<long>(kKeptConnectionMaxAge.count()))
        // One connection a run: a session kept for resumption would never be
        // used, and libcurl 7.88 double-frees in its cache after a failed
        // allocation there.
        .set(CURLOPT_SSL_SESSIONID_CACHE, 0L)
        // Nothing below TLS 1.2 (RFC 8996), whatever OpenSSL's configuration
        // allows; to the server and to an https proxy alike.
        .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket)
        .set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket)
        .set(CURLOPT_CLOSESOCKETDATA, &sockets)
        .set(CURLOPT_HEADERFUNCTION, onHeader)
        .set(CURLOPT_WRITEFUNCTION, onBody)
        .set(CURLOPT_XFERINFOFUNCTION, onProgress)
        .set(CURLOPT_NOPROGRESS, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A name lookup runs in a thread of libcurl's that getaddrinfo may hold
    // long past the connect limit; without this libcurl joins it before
    // returning. With it the thread is left behind, to end with the process.
    options.set(CURLOPT_QUICK_EXIT, 1L);
#endif
    return options.outcome(kLibcurlSetUp);
}

/// The header fields of `request`, beside libcurl's own.
Result<CurlList> headerList(const HttpRequest& request) {
    CurlList headers;
    const auto add = [&headers](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            return false;
        }
        (void)headers.release();
        headers.reset(extended);
        return true;
    };
    // libcurl's own defaults that this request does not send.
    bool made = add("Accept:") && add("Expect:");
    if (!request.address.port.empty()) {
        // libcurl would leave a default port out; the address's own stays.
        made = made && add("Host: " + request.address.host + ":" + request.address.port);
    }
    for (const auto& [name, value] : request.headers) {
        made = made && add(name + ": " + value);
    }
    if (!made) {
        return outOfMemory();
    }
    return headers;
}

/// Points the handle at one transfer (its state, header list and body) and,
/// when it ends, away again: afterwards no pointer into this transfer's
/// state, which is freed, stays in the handle. libcurl copies every string
/// option, so only these need it.
class TransferBinding {
public:
    TransferBinding(CURL* handle, Transfer& transfer, const CurlList& headers, const HttpRequest& request)
        : handle_(handle) {
        CurlOptions options(handle);
        options.set(CURLOPT_HEADERDATA, &transfer)
            .set(CURLOPT_WRITEDATA, &transfer)
            .set(CURLOPT_XFERINFODATA, &transfer)
            .set(CURLOPT_OPENSOCKETDATA, &transfer)
            .set(CURLOPT_HTTPHEADER, headers.get());
        if (request.body) {
            options.set(CURLOPT_POSTFIELDS, request.body->data())
                .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        } else {
            options.set(CURLOPT_HTTPGET, 1L);
        }
        outcome_ = options.outcome(kRequestSetUp);
    }
    ~TransferBinding() {
        for (const CURLoption option : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_XFERINFODATA,
                                        CURLOPT_OPENSOCKETDATA, CURLOPT_HTTPHEADER, CURLOPT_POSTFIELDS}) {
            curl_easy_setopt(handle_, option, nullptr);
        }
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    TransferBinding(const TransferBinding&) = delete;
    TransferBinding& operator=(const TransferBinding&) = delete;

    const Result<void>& outcome() const { return outcome_; }

private:
    CURL* handle_;
    Result<void> outcome_;
};

/// The options of one request that libcurl copies: address, proxy,
/// credentials, method and overall time limit.
Result<void> setRequestOptions(CURL* handle, const HttpRequest& request, const std::optional<std::string>& proxy,
                               const TransferClock& clock) {
    const std::string url = writeAddress(request.address, UserInfo::Omitted);
    // libcurl's own method is POST with a body and GET without; any other
    // is named.
    const bool ownMethod = request.method == (request.body ? "POST" : "GET");
    // The transfer's clock ends the transfer at the deadline; libcurl's
    // overall limit, set for the deadline alone, is a bound behind it, a
    // little later, so that the deadline is what is reported.
    const auto untilDeadline = clock.untilDeadline();
    CurlOptions options(handle);
    options
        .set(CURLOPT_URL, url.c_str())
        // Always set, so that libcurl never reads the environment itself.
        .set(CURLOPT_PROXY, proxy ? proxy->c_str() : "")
        .set(CURLOPT_NOPROXY, "")
        .set(CURLOPT_USERNAME, request.address.hasUser ? request.address.user.c_str() : nullptr)
        .set(CURLOPT_PASSWORD, request.address.hasUser ? request.address.password.c_str() : nullptr)
        .set(CURLOPT_CUSTOMREQUEST, ownMethod ? nullptr : request.method.c_str())
        .set(CURLOPT_TIMEOUT_MS, untilDeadline ? millis(*untilDeadline + kDeadlineBackstop) : 0L);
    return options.outcome(kRequestSetUp);
}

/// libcurl's code for a failure of the multi interface itself; its reason
/// goes to `errorText` where libcurl left none.
CURLcode multiFailure(CURLMcode code, char* errorText) {
    if (code == CURLM_OUT_OF_MEMORY) {
        return CURLE_OUT_OF_MEMORY;
    }
    if (errorText[0] == '\0') {
        const std::string_view reason = curl_multi_strerror(code);
        const std::size_t length = std::min(reason.size(), std::size_t{CURL_ERROR_SIZE - 1});
        reason.copy(errorText, length);
        errorText[length] = '\0';
    }
    return CURLE_FAILED_INIT;
}

/// How the transfer of `handle` ended, once `multi` runs it no more.
CURLcode finishedTransfer(CURLM* multi, CURL* handle, char* errorText) {
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            return message->data.result;
        }
    }
    return multiFailure(CURLM_INTERNAL_ERROR, errorText);
}

/// Drives `handle` through `multi` until it ends or the transfer's clock or
/// context ends it; libcurl's own reason lands in `errorText`.
CURLcode driveTransfer(CURLM* multi, CURL* handle, Transfer& transfer, char* errorText) {
    for (;;) {
        int running = 0;
        if (const CURLMcode step = curl_multi_perform(multi, &running); step != CURLM_OK) {
            return multiFailure(step, errorText);
        }
        if (running == 0) {
            return finishedTransfer(multi, handle, errorText);
        }
        const bool goesOn =
            guarded(transfer, false, [&] { return transfer.progress(transfer.lastDown, transfer.lastUp); });
        if (!goesOn) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        // libcurl calls no callback while it waits, and 8.x none at all
        // during a TLS handshake: the limits are checked between waits.
        if (const CURLMcode waited = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kClockLook.count()), nullptr);
            waited != CURLM_OK) {
            return multiFailure(waited, errorText);
        }
    }
}

/// Runs the bound transfer; libcurl's own reason lands in `errorText`.
CURLcode runTransfer(CURLM* multi, CURL* handle, Transfer& transfer, char* errorText) {
    errorText[0] = '\0';
    if (const CURLMcode added = curl_multi_add_handle(multi, handle); added != CURLM_OK) {
        return multiFailure(added, errorText);
    }
    const CURLcode code = driveTransfer(multi, handle, transfer, errorText);
    curl_multi_remove_handle(multi, handle);
    return code;
}

/// What the exchange is told of a finished transfer.
Result<void> transferOutcome(CURLcode code, const Transfer& transfer, const char* errorText) {
    if (code == CURLE_OK) {
        return {};
    }
    if (transfer.stopped) {
        return *transfer.stopped;
    }
    // libcurl's overall limit stands for the deadline; only a deadline that
    // has passed is reported as one.
    if (code == CURLE_OPERATION_TIMEDOUT && transfer.clock.check() == LimitReached::Deadline) {
        return transfer.clock.describe(LimitReached::Deadline);
    }
    return transferFailure(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
}

}  // namespace

Result<CurlTransport> CurlTransport::create(const EnvironmentLookup& environment, TransportSettings settings) {
    auto trust = TrustStore::fromEnvironment(environment);
    if (!trust) {
        return std::move(trust).error();
    }
    return create(settings, ProxyEnvironment::fromVariables(environment), std::move(*trust));
}

Result<CurlTransport> CurlTransport::create(TransportSettings settings, ProxyEnvironment proxies, TrustStore trust) {
    if (const auto& init = globalInit(); !init) {
        return init.error();
    }
    HandleStatePtr state(new HandleState{settings, std::move(proxies), std::move(trust), {}, {}, {}, {}});
    state->handle.reset(curl_easy_init());
    state->multi.reset(curl_multi_init());
    if (!state->handle || !state->multi) {
        return Error{"cannot create a libcurl handle"};
    }
    // The idle connections kept, as the handle alone would keep them.
    if (const CURLMcode set = curl_multi_setopt(state->multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
        set != CURLM_OK) {
        return Error{std::string(kLibcurlSetUp) + ": " + curl_multi_strerror(set)};
    }
    if (auto set = setHandleOptions(state->handle.get(), settings, state->errorText, state->sockets); !set) {
        return std::move(set).error();
    }
    if (auto applied = applyTrustStore(state->handle.get(), state->trust); !applied) {
        return std::move(applied).error();
    }
    return CurlTransport(std::move(state));
}

CurlTransport::CurlTransport(HandleStatePtr state) noexcept : state_(std::move(state)) {}

CurlTransport& CurlTransport::operator=(CurlTransport&&) noexcept = default;

CurlTransport::~CurlTransport() = default;

Result<void> CurlTransport::perform(const HttpRequest& request, AnswerHandler& handler, const Context& context) {
    HandleState& state = *state_;
    CURL* handle = state.handle.get();

    auto proxy = selectProxy(request.address, state.proxies);
    if (!proxy) {
        return std::move(proxy).error();
    }
    auto headers = headerList(request);
    if (!headers) {
        return std::move(headers).error();
    }
    const bool tls = request.address.scheme == "https";
    Transfer transfer(handler, context, handle, state.sockets, state.trust, state.settings, tls,
                      tls && tunnels(*proxy));
    if (auto set = setRequestOptions(handle, request, *proxy, transfer.clock); !set) {
        return set;
    }
    // Made after what it points at, so that it lets go of it first.
    const TransferBinding binding(handle, transfer, *headers, request);
    if (!binding.outcome()) {
        return binding.outcome();
    }
    const CURLcode code = runTransfer(state.multi.get(), handle, transfer, state.errorText);
    // A chain refused for want of a bundle that could not be read fails for
    // that.
    if (auto unread = state.trust.takeFailure(); unread && code != CURLE_OK) {
        return std::move(*unread);
    }
    return transferOutcome(code, transfer, state.errorText);
}

}  // namespace registration
