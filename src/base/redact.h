#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

// What a redacted password reads as.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// RedactURL returns text with the password of every URL in it written as "xxxxx":
// "https://user:pw@host/x" reads "https://user:xxxxx@host/x". A URL and a text that holds URLs
// (an error message, a quoted request) are treated alike, so every URL or error text that is
// logged, stored or returned passes through this one function. URLs are found the way a URL
// parser reads them, in any letter case and with any number of slashes (or backslashes) after
// the scheme's colon: the user info is what stands between them and the last "@" before the
// first "/", "?", "#" or white space, and the password is what follows its first ":". A user
// name without a password is kept as it is. A password written with an unencoded "/", "?" or
// "#" ("user:pa/ss@host") ends that authority early; the "@" later in the same token still
// shows it for user info, and everything from the ":" to that "@" is hidden.
std::string RedactURL(std::string_view text);

// RedactError is err with RedactURL applied to its text. The original stays its cause, so its
// kind and details are still recognised (Is, As).
Error RedactError(const Error& err);

}  // namespace stelvarin::base
