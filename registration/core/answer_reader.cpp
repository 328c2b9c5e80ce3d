// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/answer_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/error_code.hpp>

#include "core/failure_text.h"
#include "core/text.h"

namespace registration {
namespace {

namespace json = boost::json;
// Boost.JSON's own alias of this type is gone from Boost 1.92 on.
using error_code = boost::system::error_code;

/// How a member's value is taken.
enum class Rule {
    Text,     ///< a string, or null for no change
    Id,       ///< the id rule: string, 64-bit integer or null
    Dropped,  ///< checked as Text, then thrown away
};

/// One entry of a reader's table; `target` is null for Rule::Dropped.
struct Field {
    std::string_view name;  ///< lower-case ASCII, as the server spells it
    Rule rule;
    std::string* target;
};

using Kind = JsonKind;

/// Compares a member name with a table name under simple case folding.
/// For names made of ASCII letters and "_" only ASCII case, U+017F (long s)
/// and U+212A (Kelvin sign) fold into them; any other non-ASCII byte never
/// matches.
bool foldEquals(std::string_view key, std::string_view name) {
    std::size_t at = 0;
    for (const char expected : name) {
        if (at == key.size()) {
            return false;
        }
        char folded = key[at];
        if (static_cast<unsigned char>(folded) < 0x80) {
            folded = asciiLowerCase(folded);
            at += 1;
        } else if (key.substr(at, 2) == "\xC5\xBF") {
            folded = 's';
            at += 2;
        } else if (key.substr(at, 3) == "\xE2\x84\xAA") {
            folded = 'k';
            at += 3;
        } else {
            return false;
        }
        if (folded != expected) {
            return false;
        }
    }
    return at == key.size();
}

bool hasFractionOrExponent(std::string_view number) { return number.find_first_of(".eE") != std::string_view::npos; }

/// Receives the parser's events and applies a field table to the members
/// of the top-level object; everything nested deeper is only counted.
/// It never stops the parser: a wrong kind is noted and the value is still
/// read to its end, so that a syntax failure later on takes precedence.
class FieldTableHandler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit FieldTableHandler(std::span<const Field> fields) : fields_(fields) {}

    /// The kind of the first value, once it has begun.
    std::optional<Kind> top() const { return top_; }
    /// Fails with the first failure of the id rule, if any.
    const Result<void>& idRule() const { return idRule_; }
    /// Fails with the first text field that held another kind, if any.
    const Result<void>& textRule() const { return textRule_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        openContainer(Kind::Object);
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        openContainer(Kind::Array);
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(json::string_view piece, std::size_t total, error_code&) {
        collectKey(piece, total);
        return true;
    }
    bool on_key(json::string_view piece, std::size_t total, error_code&) {
        collectKey(piece, total);
        if (depth_ == 1) {
            pending_ = keyOverflow_ ? nullptr : match(key());
        }
        return true;
    }

    bool on_string_part(json::string_view piece, std::size_t total, error_code&) {
        takeStringPiece(piece, total);
        return true;
    }
    bool on_string(json::string_view piece, std::size_t total, error_code&) {
        takeStringPiece(piece, total);
        if (depth_ == 1) {
            pending_ = nullptr;
        }
        return true;
    }

    bool on_number_part(json::string_view piece, error_code&) {
        if (depth_ == 1 && pending_ != nullptr && hasFractionOrExponent(piece)) {
            numberHasFraction_ = true;
        }
        return true;
    }
    bool on_int64(std::int64_t value, json::string_view last, error_code&) {
        takeNumber(last, value);
        return true;
    }
    bool on_uint64(std::uint64_t value, json::string_view last, error_code&) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            takeNumber(last, static_cast<std::int64_t>(value));
        } else {
            takeNumber(last, std::nullopt);
        }
        return true;
    }
    bool on_double(double, json::string_view last, error_code&) {
        takeNumber(last, std::nullopt);
        return true;
    }

    bool on_bool(bool, error_code&) {
        takeValueStart(Kind::Boolean);
        return true;
    }
    bool on_null(error_code&) {
        takeValueStart(Kind::Null);
        return true;
    }

    // Comments are not enabled; these only complete the handler.
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    // A longer name cannot fold to any table name: every folded character
    // stems from at most three bytes.
    static constexpr std::size_t kKeyBytes = 64;

    std::string_view key() const { return {key_.data(), keyLength_}; }

    const Field* match(std::string_view name) const {
        for (const Field& field : fields_) {
            if (field.name == name) {
                return &field;
            }
        }
        for (const Field& field : fields_) {
            if (foldEquals(name, field.name)) {
                return &field;
            }
        }
        return nullptr;
    }

    void collectKey(std::string_view piece, std::size_t total) {
        if (depth_ != 1) {
            return;
        }
        if (total == piece.size()) {  // the first piece of a new name
            keyLength_ = 0;
            keyOverflow_ = false;
        }
        if (keyOverflow_ || piece.size() > kKeyBytes - keyLength_) {
            keyOverflow_ = true;
            return;
        }
        piece.copy(key_.data() + keyLength_, piece.size());
        keyLength_ += piece.size();
    }

    void noteTextFailure(Kind kind) {
        if (textRule_) {
            textRule_ = memberNotText(key(), kind);
        }
    }

    void noteIdFailure(Error failure) {
        if (idRule_) {
            idRule_ = std::move(failure);
        }
    }

    // A non-string value: a container's start, a boolean or null.
    void takeValueStart(Kind kind) {
        if (depth_ == 0) {
            top_ = kind;
            return;
        }
        if (depth_ != 1 || pending_ == nullptr) {
            return;
        }
        const Field& field = *std::exchange(pending_, nullptr);
        if (field.rule == Rule::Id) {
            if (kind == Kind::Null) {
                *field.target = "0";
            } else {
                noteIdFailure(idNotTextOrInteger(key(), kind));
            }
        } else if (kind != Kind::Null) {
            noteTextFailure(kind);
        }
    }

    void openContainer(Kind kind) {
        takeValueStart(kind);
        ++depth_;
    }

    void takeStringPiece(std::string_view piece, std::size_t total) {
        if (depth_ == 0) {
            top_ = Kind::String;
            return;
        }
        if (depth_ != 1 || pending_ == nullptr || pending_->target == nullptr) {
            return;
        }
        std::string& target = *pending_->target;
        if (total == piece.size()) {  // the first piece replaces what was there
            target.clear();
        }
        target.append(piece);
    }

    void takeNumber(std::string_view last, std::optional<std::int64_t> value) {
        const bool fraction = std::exchange(numberHasFraction_, false) || hasFractionOrExponent(last);
        if (depth_ == 0) {
            top_ = Kind::Number;
            return;
        }
        if (depth_ != 1 || pending_ == nullptr) {
            return;
        }
        const Field& field = *std::exchange(pending_, nullptr);
        if (field.rule != Rule::Id) {
            noteTextFailure(Kind::Number);
        } else if (fraction) {
            noteIdFailure(idWithFractionOrExponent(key()));
        } else if (!value) {
            noteIdFailure(idOutOfRange(key()));
        } else {
            std::array<char, 24> digits{};
            const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *value);
            field.target->assign(digits.data(), written.ptr);
        }
    }

    std::span<const Field> fields_;
    std::size_t depth_ = 0;  // containers open around the current event
    std::optional<Kind> top_;
    const Field* pending_ = nullptr;  // field of the member whose value comes next
    std::array<char, kKeyBytes> key_{};
    std::size_t keyLength_ = 0;
    bool keyOverflow_ = false;
    bool numberHasFraction_ = false;
    Result<void> idRule_;
    Result<void> textRule_;
};

/// `byte` is the one the parser stopped at, when known.
Error syntaxFailure(const error_code& code, std::size_t offset, std::optional<unsigned char> byte) {
    if (code == json::error::too_deep) {
        return jsonNestedTooDeep(offset, kMaxAnswerDepth);
    }
    if (code == json::error::exponent_overflow) {
        return invalidJson(offset, JsonFault::ExponentOutOfRange);
    }
    if (code == json::error::expected_hex_digit || code == json::error::illegal_leading_surrogate ||
        code == json::error::illegal_trailing_surrogate || code == json::error::expected_utf16_escape) {
        return invalidJson(offset, JsonFault::BadUnicodeEscape);
    }
    if (code == json::error::syntax) {
        return invalidJson(offset, byte && *byte >= 0x80 ? JsonFault::StrayNonAsciiByte : JsonFault::Syntax);
    }
    return invalidJson(offset, code.message());
}

json::parse_options readerOptions() {
    json::parse_options options;
    options.max_depth = kMaxAnswerDepth;
    return options;
}

/// Bytes after which what has been taken goes to the parser at once: every
/// byte that can end a first value (blanks for a bare number), so its end
/// is seen the moment it arrives.
bool endsChunk(char c) {
    switch (c) {
        case '}':
        case ']':
        case '"':
        case 'l':
        case 'e':
        case ' ':
        case '\t':
        case '\n':
        case '\r': return true;
        default: return false;
    }
}

/// Drives the parser over the body, enforcing the byte cap, and ranks the
/// failures: the syntax of the first value first, then the id rule, then
/// the first text field of another kind.
///
/// The parser's failure codes and positions depend on where its input was
/// cut (it has fast paths for input at hand), so it is never given the
/// caller's pieces: it gets chunks cut only after the bytes above and at
/// every kChunkBytes of the body, which makes the outcome the same however
/// the body arrived. At most one chunk waits here, and only bytes inside
/// the first value ever wait.
class JsonReader {
public:
    JsonReader(std::span<const Field> fields, std::size_t maxBytes)
        : parser_(readerOptions(), fields), maxBytes_(maxBytes) {}

    bool feed(std::string_view piece) {
        while (!ended_ && !piece.empty()) {
            if (taken_ == maxBytes_) {
                parsePending();  // a fault within the cap outranks the cap
                if (!ended_) {
                    outcome_ = answerTooLarge(maxBytes_);
                    ended_ = true;
                }
                break;
            }
            const std::size_t room = std::min({piece.size(), maxBytes_ - taken_, kChunkBytes - taken_ % kChunkBytes});
            std::size_t length = room;
            bool cut = false;
            for (std::size_t at = 0; at < room; ++at) {
                if (endsChunk(piece[at])) {
                    length = at + 1;
                    cut = true;
                    break;
                }
            }
            take(piece.substr(0, length), cut);
            piece.remove_prefix(length);
        }
        return !ended_;
    }

    /// Ends the body; succeeds when the first value was read by the rules.
    Result<void> finish() {
        if (!ended_) {
            parsePending();
        }
        if (!ended_) {
            ended_ = true;
            static constexpr char kNothing[1] = {};
            error_code code;
            parser_.write_some(false, kNothing, 0, code);
            if (code == json::error::incomplete) {
                outcome_ = endOfAnswer(sawValue_);
            } else if (code) {
                outcome_ = syntaxFailure(code, taken_, std::nullopt);
            }
        }
        if (!outcome_) {
            return outcome_;
        }
        const FieldTableHandler& handler = parser_.handler();
        const Kind top = handler.top().value_or(Kind::Null);
        if (top != Kind::Object && top != Kind::Null) {
            return answerNotAnObject(top);
        }
        if (!handler.idRule()) {
            return handler.idRule();
        }
        return handler.textRule();
    }

private:
    static constexpr std::size_t kChunkBytes = 4096;

    // Takes bytes that lie within one chunk; `cut` when they end it.
    void take(std::string_view bytes, bool cut) {
        if (!sawValue_) {
            sawValue_ = bytes.find_first_not_of(" \t\n\r") != std::string_view::npos;
        }
        taken_ += bytes.size();
        const bool complete = cut || taken_ % kChunkBytes == 0;
        if (complete && pendingLength_ == 0) {
            parse(bytes);  // the common case: straight from the caller's piece
            return;
        }
        bytes.copy(pending_.data() + pendingLength_, bytes.size());
        pendingLength_ += bytes.size();
        if (complete) {
            parsePending();
        }
    }

    void parsePending() {
        if (pendingLength_ != 0) {
            const std::size_t length = std::exchange(pendingLength_, 0);
            parse({pending_.data(), length});
        }
    }

    // `chunk` is always the last bytes taken.
    void parse(std::string_view chunk) {
        error_code code;
        const std::size_t used = parser_.write_some(true, chunk.data(), chunk.size(), code);
        if (code) {
            std::optional<unsigned char> byte;
            if (used < chunk.size()) {
                byte = static_cast<unsigned char>(chunk[used]);
            }
            outcome_ = syntaxFailure(code, taken_ - chunk.size() + used, byte);
            ended_ = true;
        } else if (parser_.done()) {
            ended_ = true;
        }
    }

    json::basic_parser<FieldTableHandler> parser_;
    std::size_t maxBytes_;
    std::size_t taken_ = 0;                    // bytes of the body taken so far
    bool sawValue_ = false;                    // a byte other than a blank has been taken
    bool ended_ = false;                       // no more input is wanted
    Result<void> outcome_;                     // fails on syntax, the cap or the end of the body
    std::array<char, kChunkBytes> pending_{};  // the unfinished chunk
    std::size_t pendingLength_ = 0;
};

}  // namespace

struct AnswerReader::State {
    explicit State(std::size_t maxBytes)
        : fields{{
              {"id", Rule::Id, &application.id},
              {"redirect_uri", Rule::Text, &application.redirectUri},
              {"client_id", Rule::Text, &application.clientId},
              {"client_secret", Rule::Text, &application.clientSecret},
              {"auth_uri", Rule::Dropped, nullptr},
          }},
          reader(fields, maxBytes) {}

    RegisteredApplication application;
    std::array<Field, 5> fields;
    JsonReader reader;
};

AnswerReader::AnswerReader(std::size_t maxBytes) : state_(std::make_unique<State>(maxBytes)) {}
AnswerReader::~AnswerReader() = default;

bool AnswerReader::feed(std::string_view piece) { return state_->reader.feed(piece); }

Result<RegisteredApplication> AnswerReader::finish() {
    if (auto read = state_->reader.finish(); !read) {
        return std::move(read).error();
    }
    return state_->application;
}

struct ErrorBodyReader::State {
    explicit State(std::size_t maxBytes) : fields{{{"error", Rule::Text, &text}}}, reader(fields, maxBytes) {}

    std::string text;
    std::array<Field, 1> fields;
    JsonReader reader;
};

ErrorBodyReader::ErrorBodyReader(std::size_t maxBytes) : state_(std::make_unique<State>(maxBytes)) {}
ErrorBodyReader::~ErrorBodyReader() = default;

bool ErrorBodyReader::feed(std::string_view piece) { return state_->reader.feed(piece); }

std::string ErrorBodyReader::finish() {
    if (!state_->reader.finish()) {
        return {};
    }
    return state_->text;
}

}  // namespace registration
