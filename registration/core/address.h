// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace registration {

/// One parsed address (URL), absolute or relative. Components hold their
/// decoded text except the query, which stays exactly as parsed. Every
/// member has an initialiser, so designated initialisers may name a few.
struct Address {
    std::string scheme{};  ///< lower-cased; empty for a relative reference
    bool hasUser = false;  ///< user information present (even if empty)
    std::string user{};    ///< decoded
    bool hasPassword = false;
    std::string password{};     ///< decoded
    bool hasAuthority = false;  ///< "//" present
    /// Decoded; an IPv6 literal keeps its brackets, and its zone, if any,
    /// follows a single "%" decoded ("[fe80::1%en0]").
    std::string host{};
    std::string port{};     ///< digits after the colon; may be empty
    std::string path{};     ///< decoded
    bool hasQuery = false;  ///< "?" present, even with an empty query
    std::string query{};    ///< raw, as parsed
    bool hasFragment = false;
    std::string fragment{};  ///< decoded

    friend bool operator==(const Address&, const Address&) = default;
};

/// Parses `text` as an absolute address or a relative reference. The error
/// holds only the reason ("invalid port \":abc\" after host", ...), for the
/// caller to place in its own message form.
Result<Address> parseAddress(std::string_view text);

/// The part of `text`, an address that did not parse, that its parse
/// failure shows: the address less any "#" part, or the whole address when
/// only that part is at fault.
std::string_view shownOnParseFailure(std::string_view text);

/// How writeAddress shows the user information.
enum class UserInfo {
    Masked,   ///< the password, if any, as "***": for what people read
    Written,  ///< as it is, percent-encoded
    Omitted,  ///< not at all: for a Referer or an address handed to a client
};

/// Writes the address back out. The path is percent-encoded but for
/// letters, digits and -._~$&+,/:;=@; the fragment is never written. A path
/// that would read back as an authority or a scheme gets a "/." or "./"
/// before it.
std::string writeAddress(const Address& address, UserInfo shown = UserInfo::Masked);

/// The address of the registration call under `base`: its own path and
/// "/api/v1/apps" joined by a slash, then normalised (runs of slashes to
/// one, "." dropped, ".." dropped with its parent, trailing slash
/// dropped). Everything else of `base` stays.
Address registrationAddress(const Address& base);

/// Resolves `reference` against the absolute address `base` (RFC 3986,
/// section 5.2), as for a "Location" header. The result's path holds no "."
/// or ".." segment; the reference's fragment is kept (though never written).
Address resolveReference(const Address& base, const Address& reference);

}  // namespace registration
