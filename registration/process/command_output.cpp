// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/command_output.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "process/watchdog.h"

namespace registration {

namespace {

/// Waits until `fd` takes more bytes; false when it never will.
bool waitUntilWritable(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    for (;;) {
        // The timeout of -1 sets no limit of its own on the wait.
        const int ready = ::poll(&writable, 1, -1);
        if (ready > 0) {
            // poll also returns for an error or hang-up on the descriptor. That counts as writable
            // here, so that the next write fails and supplies the errno; only a descriptor that is
            // not open gives false.
            return (writable.revents & POLLNVAL) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

/// The failure line for a failed allocation. Constant-initialised, so it
/// is ready before any code of the program runs.
class OutOfMemoryLine {
public:
    [[noreturn]] void report() {
        // The deadline is handed over before anything is written, because the write below may wait
        // without a limit.
        Watchdog::process().ending(Watchdog::Clock::now() + kWriteLimit, 1);
        const Timestamp stamp = Timestamp::now();
        const std::string_view date = stamp.text();
        // The copies are not bounds-checked but fit: a stamp holds at most 96 bytes, the message
        // 13 and the line feed 1, which makes 110 of the 128.
        date.copy(line_.data(), date.size());
        kOutOfMemory.copy(line_.data() + date.size(), kOutOfMemory.size());
        line_[date.size() + kOutOfMemory.size()] = '\n';
        // Status 1 whether or not the line could be written.
        static_cast<void>(
            writeAll(STDERR_FILENO, std::string_view(line_.data(), date.size() + kOutOfMemory.size() + 1)));
        // Unlike exit, _Exit runs no atexit handlers and no static destructors, which might
        // themselves need memory.
        std::_Exit(1);
    }

private:
    std::array<char, 128> line_{};
};

OutOfMemoryLine outOfMemoryLine;

}  // namespace

int writeAll(int fd, std::string_view text) {
    // An empty text never reaches write, so it succeeds whatever the descriptor is.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            // After a partial write only the rest is sent again: if 4 of 10 bytes were taken, the
            // next round offers the last 6.
            text.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (written == 0) {
            // Nothing taken and no reason given: trying again could go on
            // for ever.
            return EIO;
        }
        if (errno == EINTR) {
            continue;
        }
        // When the wait says the descriptor will never take more, control falls through to the
        // error return instead of looping.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) {
            continue;
        }
        if (errno == EPIPE) {
            dieOfBrokenPipe();
        }
        return errno;
    }
    return 0;
}

Timestamp Timestamp::now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r gives null when the time cannot be broken down. The zero stamp has the same
    // 20-character layout as an ordinary one, so the failure line keeps its shape.
    if (localtime_r(&now, &local) == nullptr) {
        Timestamp unknown;
        unknown.append("0000/00/00 00:00:00 ");
        return unknown;
    }
    return of(local);
}

Timestamp Timestamp::of(const std::tm& local) {
    Timestamp stamp;
    // tm_year counts from 1900 and tm_mon from 0: the values 126 and 0 become "2026" and "01".
    // Widening to long before the addition keeps a huge tm_year from overflowing int where long is
    // wider.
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

// Nothing checks for room here; the callers must stay within the 96 bytes. Six numbers of at most
// 11 characters and six separators need 72 at worst.
void Timestamp::append(std::string_view piece) {
    piece.copy(text_.data() + size_, piece.size());
    size_ += piece.size();
}

void Timestamp::appendNumber(long value, std::size_t width) {
    std::array<char, 24> digits{};
    std::size_t count = 0;
    // The negation is done in unsigned arithmetic, because negating the smallest long would
    // overflow.
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // The digits come out last first. The body runs at least once, so that 0 still gives one
    // digit.
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    // The sign uses up one place of the width: -5 at width 4 writes the minus, then two zeros,
    // then the digit, "-005".
    if (value < 0) {
        text_[size_++] = '-';
        width = width > 0 ? width - 1 : 0;
    }
    // A number with as many digits as the width or more gets no zeros and is never cut.
    for (std::size_t fill = count; fill < width; ++fill) {
        text_[size_++] = '0';
    }
    while (count > 0) {
        text_[size_++] = digits[--count];
    }
}

void writeFailureLine(int fd, const Timestamp& stamp, std::string_view message) {
    std::string line;
    // Room for the stamp, the message and a possible line feed is taken at once, so the appends
    // need no further allocation.
    line.reserve(stamp.text().size() + message.size() + 1);
    line += stamp.text();
    line += message;
    if (!line.ends_with('\n')) {
        line += '\n';
    }
    static_cast<void>(writeAll(fd, line));
}

int writeCredentialLines(int fd, const RegisteredApplication& application) {
    constexpr std::string_view kIdLabel = "client-id    : ";
    constexpr std::string_view kSecretLabel = "client-secret: ";
    std::string lines;
    lines.reserve(kIdLabel.size() + application.clientId.size() + kSecretLabel.size() +
                  application.clientSecret.size() + 2);
    lines += kIdLabel;
    lines += application.clientId;
    lines += '\n';
    // The offset is taken after the line feed, so the first request ends with a complete line and
    // the second begins at its label.
    const std::size_t firstLine = lines.size();
    lines += kSecretLabel;
    lines += application.clientSecret;
    lines += '\n';
    // Taking substr of a view copies nothing, so no allocation can fail between the two writes.
    // `lines` must not change from here on.
    const std::string_view both = lines;
    const int first = writeAll(fd, both.substr(0, firstLine));
    const int second = writeAll(fd, both.substr(firstLine));
    // When both writes fail, the errno of the first is the one returned.
    return first != 0 ? first : second;
}

Error credentialsNotWritten(std::string_view reason) {
    std::string text = "credentials not written: ";
    text.append(reason);
    text.append("; the application stays registered on the server");
    return Error{std::move(text)};
}

void reportOutOfMemory() { outOfMemoryLine.report(); }

int runReportingOutOfMemory(int (*work)()) {
    try {
        // Only std::bad_alloc and types derived from it are caught; another exception passes on to
        // the caller.
        return work();
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
    }
}

}  // namespace registration
