// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/openssl_config.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include "core/failure_text.h"
#include "core/text.h"

namespace registration {

namespace {

constexpr std::size_t kLargestConfigFile = std::size_t{1} << 20;
constexpr std::size_t kMostIncludedFiles = 64;

// The character classes of OpenSSL's configuration files (its default
// syntax), as far as finding the includes needs them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool isNameCharacter(char c, bool dollarInNames) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return letterOrDigit || c == '_' || std::string_view("!%&*+,-./;?@^|~").find(c) != std::string_view::npos ||
           (dollarInNames && c == '$');
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

std::string_view trimmedEnd(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// Past a backslash and the byte it escapes (the backslash alone at the end).
std::size_t pastEscape(std::string_view text, std::size_t at) { return at + 1 < text.size() ? at + 2 : at + 1; }

/// Past the quoted text that starts at `at`, its closing quote included.
std::size_t pastQuoted(std::string_view text, std::size_t at) {
    const char quote = text[at++];
    while (at < text.size() && text[at] != quote) {
        at = text[at] == '\\' ? pastEscape(text, at) : at + 1;
    }
    return at < text.size() ? at + 1 : at;
}

/// The lines as OpenSSL reads them: line ends dropped, a line that ends
/// in one backslash continued by the next. A NUL byte, which ends what
/// OpenSSL reads of a line, ends one here too, so that nothing it might
/// read goes unscanned.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
        std::string_view physical = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!physical.empty() && physical.back() == '\r') {
            physical.remove_suffix(1);
        }
        line += physical;
        if (!line.empty() && line.back() == '\\' && (line.size() < 2 || line[line.size() - 2] != '\\')) {
            line.pop_back();
            continue;
        }
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

/// `line` without its comment: from a '#' outside quotes and escapes.
std::string_view withoutComment(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '#') {
            return line.substr(0, at);
        }
        at = isQuote(line[at]) ? pastQuoted(line, at) : line[at] == '\\' ? pastEscape(line, at) : at + 1;
    }
    return line;
}

/// A file's name as OpenSSL's value rules give it (quotes taken off,
/// escapes resolved); none when it refers to a variable, whose value the
/// scan does not know.
std::optional<std::string> includedName(std::string_view text, bool dollarInNames) {
    std::string name;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (isQuote(c)) {
            for (++at; at < text.size() && text[at] != c; ++at) {
                if (text[at] == '\\') {
                    ++at;
                    if (at == text.size()) {
                        break;
                    }
                }
                name += text[at];
            }
            if (at < text.size()) {
                ++at;  // the closing quote
            }
        } else if (c == '\\') {
            if (++at == text.size()) {
                break;
            }
            const char escaped = text[at++];
            name += escaped == 'r'   ? '\r'
                    : escaped == 'n' ? '\n'
                    : escaped == 'b' ? '\b'
                    : escaped == 't' ? '\t'
                                     : escaped;
        } else if (c == '$' &&
                   (!dollarInNames || (at + 1 < text.size() && (text[at + 1] == '{' || text[at + 1] == '(')))) {
            return std::nullopt;
        } else {
            name += c;
            ++at;
        }
    }
    return name;
}

/// OpenSSL's yes or no of a pragma; none for anything else, which stops
/// its reading of the configuration.
std::optional<bool> pragmaFlag(std::string_view value) {
    // OpenSSL compares these words exactly.
    if (value == "on" || value == "true") {
        return true;
    }
    if (value == "off" || value == "false") {
        return false;
    }
    return std::nullopt;
}

/// Closes a directory stream.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

/// The text of a regular configuration file; a reason when it is refused;
/// neither when OpenSSL could not open or read it either.
struct ConfigFile {
    std::optional<std::string> text;
    std::optional<std::string> refusal;
};

/// Reads `fd` into `text` from `size` on, until its end or until `text`
/// is full; false on a read error.
bool readInto(int fd, std::string& text, std::size_t& size) {
    while (size < text.size()) {
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return true;
}

ConfigFile readConfigFile(const std::string& path) {
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        return {std::nullopt, configNotRegularFileReason()};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return {};
    }
    ConfigFile read;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        read.refusal = configNotRegularFileReason();
    } else {
        // A byte more than the file holds shows one that has grown since.
        std::string text(std::min(static_cast<std::size_t>(status.st_size), kLargestConfigFile) + 1, '\0');
        std::size_t size = 0;
        bool whole = readInto(fd, text, size);
        if (whole && size == text.size() && size <= kLargestConfigFile) {
            text.resize(kLargestConfigFile + 1);
            whole = readInto(fd, text, size);
        }
        text.resize(size);
        if (size > kLargestConfigFile) {
            read.refusal = configTooLargeReason(kLargestConfigFile);
        } else if (whole) {
            read.text = std::move(text);
        }
    }
    ::close(fd);
    return read;
}

/// One reading of a configuration as OpenSSL's parser goes through it: the
/// pragmas in force, and the count of included files.
class ConfigScan {
public:
    explicit ConfigScan(const EnvironmentLookup& environment) : environment_(environment) {}

    /// The configuration's first file; the reason it is refused, if it is.
    std::optional<std::string> scanFirst(const std::string& path) { return scanFile(path, false); }

private:
    /// A file of the configuration, its includes scanned where they stand.
    std::optional<std::string> scanFile(const std::string& path, bool included) {
        ConfigFile file = readConfigFile(path);
        if (file.refusal) {
            return included ? includedConfigReason(path, *file.refusal) : *file.refusal;
        }
        if (!file.text) {
            return std::nullopt;
        }
        std::string_view text = *file.text;
        if (!included && text.starts_with("\xEF\xBB\xBF")) {
            text.remove_prefix(3);  // a byte-order mark, which OpenSSL skips there only
        }
        for (const std::string& line : logicalLines(text)) {
            if (auto refusal = scanLine(withoutComment(line)); refusal || stopped_) {
                return refusal;
            }
        }
        return std::nullopt;
    }

    /// A directive of a line without its comment: `.pragma` or `.include`,
    /// as OpenSSL tells them, after a `section::` the name may begin with.
    std::optional<std::string> scanLine(std::string_view line) {
        std::size_t name = skipBlanks(line, 0);
        if (name == line.size() || line[name] == '[') {
            return std::nullopt;
        }
        std::size_t end = pastName(line, name);
        if (line.substr(end).starts_with("::")) {
            name = end + 2;
            end = pastName(line, name);
        }
        const std::size_t rest = skipBlanks(line, end);
        const auto directive = [&](std::string_view word) {
            return line.substr(name).starts_with(word) &&
                   (rest != name + word.size() || (rest < line.size() && line[rest] == '='));
        };
        if (directive(".pragma")) {
            pragma(afterEqualsSign(line.substr(rest)));
            return std::nullopt;
        }
        if (directive(".include")) {
            return include(afterEqualsSign(line.substr(rest)));
        }
        return std::nullopt;
    }

    std::size_t pastName(std::string_view line, std::size_t at) const {
        while (at < line.size() && (line[at] == '\\' || isNameCharacter(line[at], dollarInNames_))) {
            at = line[at] == '\\' ? pastEscape(line, at) : at + 1;
        }
        return at;
    }

    static std::string_view afterEqualsSign(std::string_view text) {
        if (text.starts_with('=')) {
            text.remove_prefix(skipBlanks(text, 1));
        }
        return trimmedEnd(text);
    }

    /// `keyword:value`; one that OpenSSL cannot take ends its reading.
    void pragma(std::string_view text) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
            stopped_ = true;
            return;
        }
        const std::string_view keyword = trimmedEnd(text.substr(0, colon));
        const std::string_view value = text.substr(skipBlanks(text, colon + 1));
        if (keyword == "includedir") {
            includeDirectory_ = std::string(value);
        } else if (keyword == "dollarid" || keyword == "abspath") {
            const std::optional<bool> flag = pragmaFlag(value);
            stopped_ = !flag;
            (keyword == "dollarid" ? dollarInNames_ : absolutePathsOnly_) = flag.value_or(false);
        }
    }

    /// An included file, or directory of them, found as OpenSSL finds it.
    std::optional<std::string> include(std::string_view text) {
        const std::optional<std::string> name = includedName(text, dollarInNames_);
        if (!name) {
            return includedConfigReason(text, includeNamedByVariableReason());
        }
        std::string path = *name;
        const char* prefixVariable = environment_("OPENSSL_CONF_INCLUDE");
        const std::optional<std::string> prefix =
            prefixVariable != nullptr ? std::optional<std::string>(prefixVariable) : includeDirectory_;
        if (prefix && !path.starts_with('/')) {
            path = *prefix + (prefix->ends_with('/') ? "" : "/") + path;
        }
        if (absolutePathsOnly_ && !path.starts_with('/')) {
            stopped_ = true;  // OpenSSL refuses the name and reads no further
            return std::nullopt;
        }
        struct stat status = {};
        if (::stat(path.c_str(), &status) != 0) {
            return std::nullopt;  // passed over by OpenSSL
        }
        if (S_ISDIR(status.st_mode)) {
            return inDirectory_ ? std::nullopt : includeDirectory(path);
        }
        return includeFile(path);
    }

    /// The `*.cnf` and `*.conf` files of `path`; OpenSSL passes over a
    /// directory that one of them includes.
    std::optional<std::string> includeDirectory(const std::string& path) {
        const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(path.c_str()));
        if (!directory) {
            return std::nullopt;
        }
        inDirectory_ = true;
        std::optional<std::string> refusal;
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string_view name = entry->d_name;
            // OpenSSL compares the suffix as ASCII, either case.
            const auto endsWith = [name](std::string_view suffix) {
                return name.size() > suffix.size() && sameFieldName(name.substr(name.size() - suffix.size()), suffix);
            };
            if (!endsWith(".cnf") && !endsWith(".conf")) {
                continue;
            }
            refusal = includeFile(path + "/" + std::string(name));
            if (refusal || stopped_) {
                break;
            }
        }
        inDirectory_ = false;
        return refusal;
    }

    std::optional<std::string> includeFile(const std::string& path) {
        if (++includedFiles_ > kMostIncludedFiles) {
            return configTooManyIncludesReason(kMostIncludedFiles);
        }
        return scanFile(path, true);
    }

    const EnvironmentLookup& environment_;
    std::optional<std::string> includeDirectory_;
    bool dollarInNames_ = false;
    bool absolutePathsOnly_ = false;
    bool inDirectory_ = false;
    bool stopped_ = false;
    std::size_t includedFiles_ = 0;
};

}  // namespace

std::string systemOpensslConfig() { return std::string(X509_get_default_cert_area()) + "/openssl.cnf"; }

Result<void> checkOpensslConfig(const EnvironmentLookup& environment, const std::string& systemFile) {
    const char* setting = environment("OPENSSL_CONF");
    const std::string file = setting != nullptr ? std::string(setting) : systemFile;
    if (file.empty()) {
        return {};
    }
    ConfigScan scan(environment);
    const std::optional<std::string> refusal = scan.scanFirst(file);
    if (!refusal) {
        return {};
    }
    return setting != nullptr ? refusedOpensslConfig(file, *refusal) : refusedSystemOpensslConfig(file, *refusal);
}

}  // namespace registration
