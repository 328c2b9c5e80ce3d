// SPDX-License-Identifier: Apache-2.0
// createtoken: registers the "pelk" client application on the built-in
// server and prints the client id and client secret it was issued.
//
// Takes no input of any kind. Success: two lines on standard output and
// status 0. Failure: one dated line on standard error and status 1.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "build_settings.h"
#include "shell/register_application.h"

namespace {

/// A write to a pipe whose reader is gone ends the process by SIGPIPE,
/// whatever the disposition the command was started with.
[[noreturn]] void dieOfBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // not reached
}

/// Waits until `fd` takes more bytes; false when it never will.
bool waitUntilWritable(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&writable, 1, -1);
        if (ready > 0) {
            return (writable.revents & POLLNVAL) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

/// Writes `text` in one write request, continuing a partial write with the
/// rest, and waiting where a non-blocking descriptor is full. Any failure
/// but a broken pipe is ignored. Allocates nothing.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) {
            continue;
        }
        if (errno == EPIPE) {
            dieOfBrokenPipe();
        }
        return;
    }
}

/// The date and time that begin a failure line, "YYYY/MM/DD HH:MM:SS ", in
/// local time (TZ, else the system's zone), formatted into a fixed buffer
/// so that a failure line can be made when no memory is left.
class Timestamp {
public:
    /// Reads the clock once.
    static Timestamp now() {
        Timestamp stamp;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr) {
            stamp.append("0000/00/00 00:00:00 ");
            return stamp;
        }
        stamp.appendNumber(static_cast<long>(local.tm_year) + 1900, 4);
        stamp.append("/");
        stamp.appendNumber(local.tm_mon + 1, 2);
        stamp.append("/");
        stamp.appendNumber(local.tm_mday, 2);
        stamp.append(" ");
        stamp.appendNumber(local.tm_hour, 2);
        stamp.append(":");
        stamp.appendNumber(local.tm_min, 2);
        stamp.append(":");
        stamp.appendNumber(local.tm_sec, 2);
        stamp.append(" ");
        return stamp;
    }

    [[nodiscard]] std::string_view text() const { return {text_.data(), size_}; }

private:
    void append(std::string_view piece) {
        piece.copy(text_.data() + size_, piece.size());
        size_ += piece.size();
    }

    /// As printf's "%0*d": at least `width` characters, a minus sign
    /// counted among them, the rest leading zeros.
    void appendNumber(long value, size_t width) {
        std::array<char, 24> digits{};
        size_t count = 0;
        unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (value < 0) {
            text_[size_++] = '-';
            width = width > 0 ? width - 1 : 0;
        }
        for (size_t fill = count; fill < width; ++fill) {
            text_[size_++] = '0';
        }
        while (count > 0) {
            text_[size_++] = digits[--count];
        }
    }

    std::array<char, 96> text_{};
    size_t size_ = 0;
};

/// The failure line for a failed allocation, which must not allocate. Its
/// buffer lives from the start; the clock is read when it is reported.
class OutOfMemoryLine {
public:
    [[noreturn]] void report() {
        const Timestamp stamp = Timestamp::now();
        const std::string_view date = stamp.text();
        date.copy(line_.data(), date.size());
        kMessage.copy(line_.data() + date.size(), kMessage.size());
        writeAll(STDERR_FILENO, std::string_view(line_.data(), date.size() + kMessage.size()));
        std::_Exit(1);
    }

private:
    static constexpr std::string_view kMessage = "out of memory\n";
    std::array<char, 128> line_{};
};

OutOfMemoryLine outOfMemory;

/// Called by operator new when no memory is left: the failure is reported
/// here, in place of a std::bad_alloc that could not even be thrown once
/// the runtime's own reserve for exceptions is gone, and that must never
/// unwind through the C libraries' frames.
[[noreturn]] void reportOutOfMemory() { outOfMemory.report(); }

/// Made ready before any other static object of the program is built and
/// before main: the handler above, and the time zone, loaded while memory
/// can be had so that the clock reading of a failure line needs none.
struct BeforeEverything {
    BeforeEverything() {
        std::set_new_handler(reportOutOfMemory);
        tzset();
    }
};
[[maybe_unused]] __attribute__((init_priority(101))) const BeforeEverything beforeEverything;

/// The dated failure line, written in one request. Should composing it
/// find no memory, operator new's handler reports that instead.
[[noreturn]] void reportFailure(const registration::Error& error) {
    const Timestamp stamp = Timestamp::now();
    std::string line;
    line.reserve(stamp.text().size() + error.message.size() + 1);
    line += stamp.text();
    line += error.message;
    if (!line.ends_with('\n')) {
        line += '\n';
    }
    writeAll(STDERR_FILENO, line);
    std::_Exit(1);
}

/// Both lines, composed before the first is written.
void printCredentials(const registration::RegisteredApplication& application) {
    constexpr std::string_view kIdLabel = "client-id    : ";
    constexpr std::string_view kSecretLabel = "client-secret: ";
    std::string lines;
    lines.reserve(kIdLabel.size() + application.clientId.size() + kSecretLabel.size() +
                  application.clientSecret.size() + 2);
    lines += kIdLabel;
    lines += application.clientId;
    lines += '\n';
    const size_t firstLine = lines.size();
    lines += kSecretLabel;
    lines += application.clientSecret;
    lines += '\n';
    const std::string_view both = lines;
    writeAll(STDOUT_FILENO, both.substr(0, firstLine));
    writeAll(STDOUT_FILENO, both.substr(firstLine));
}

/// SIGPIPE and SIGTERM take their default action even if the command was
/// started with them ignored or blocked; interrupt and hang-up are left as
/// they were given. A write past the file size limit fails like any other
/// write instead of ending the command.
void setUpSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGPIPE, SIGTERM}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main() {
    setUpSignals();
    try {
        const registration::RegistrationSettings settings{
            .server = createtoken::kServer,
            .clientName = "pelk",
            .redirectUris = "",
            .scopes = "read write follow",
            .website = createtoken::kWebsite,
        };
        const auto application = registration::registerApplication(registration::Context{}, settings);
        if (!application) {
            reportFailure(application.error());
        }
        printCredentials(*application);
    } catch (const std::bad_alloc&) {
        outOfMemory.report();
    }
    return 0;
}
