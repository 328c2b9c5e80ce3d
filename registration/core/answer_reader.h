// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/registered_application.h"

namespace registration {

/// The most bytes of body the readers take before the first JSON value
/// must have ended (leading blanks included). Every text a reader keeps is
/// shorter than what it has taken, so this also bounds its memory.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

/// The deepest nesting of arrays and objects the readers accept, the
/// answer's own object counting as one level. The parser keeps its own
/// stack, so depth costs no recursion; but each piece that ends deep inside
/// a value costs time in proportion to the depth, which is why the bound
/// stays far below what the byte cap would allow.
inline constexpr std::size_t kMaxAnswerDepth = 1000;

/// Reads a registration answer as it arrives, piece by piece, up to the end
/// of its first JSON value; nothing after that value is looked at or kept.
/// The value must be an object or null, well-formed as a whole, and its
/// strings valid UTF-8. Member names match exactly, else under simple case
/// folding. Feeding the body whole or in any split gives the same result.
///
/// Failures rank: the first value's syntax (and the bounds above) first,
/// then the "id" rule, then the first text member of another kind.
class AnswerReader {
public:
    explicit AnswerReader(std::size_t maxBytes = kMaxAnswerBytes);
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    /// Takes the next piece of the body. Returns false once no more input
    /// is wanted: the first value has ended, or reading has failed.
    bool feed(std::string_view piece);

    /// The outcome once the body has ended or feed() returned false:
    /// the record, or the reader's failure ("EOF" for an empty or
    /// all-blank body, "unexpected EOF" for one cut inside the value).
    Result<RegisteredApplication> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Reads the body of a refused registration for its "error" member by the
/// same rules. Any failure is swallowed: the result is the member's text
/// when the first value is an object holding it as a non-empty string, and
/// empty otherwise.
class ErrorBodyReader {
public:
    explicit ErrorBodyReader(std::size_t maxBytes = kMaxAnswerBytes);
    ~ErrorBodyReader();
    ErrorBodyReader(const ErrorBodyReader&) = delete;
    ErrorBodyReader& operator=(const ErrorBodyReader&) = delete;

    /// As AnswerReader::feed.
    bool feed(std::string_view piece);
    /// The non-empty "error" text, or empty.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace registration
