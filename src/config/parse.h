#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

// Helpers of the loader, exposed for their tests.
namespace stelvarin::config::detail {

// parseValue turns the raw text after a key's colon into the value: blanks trimmed, a quoted
// value taken between its quotes verbatim, otherwise a trailing " #" comment removed.
std::string parseValue(std::string_view raw);

// isTruthy: "1", "on", "yes", "true" in any letter case, blanks ignored.
bool isTruthy(std::string_view text);

// splitList splits at commas, trims every piece and drops empty ones.
std::vector<std::string> splitList(std::string_view text);

// splitInterfaces splits at commas and trims every piece, keeping empty ones.
std::vector<std::string> splitInterfaces(std::string_view text);

// parseInt accepts a decimal integer with an optional sign and nothing else, within int range.
std::optional<int> parseInt(std::string_view text);

// parseSeconds: parseInt's rule, as a duration of that many seconds (a count too large for a
// duration is not a number).
std::optional<base::Duration> parseSeconds(std::string_view text);

// defaultSpoolDir gives the spool directory a platform uses unless the file names one.
std::string defaultSpoolDir(std::string_view os, std::string_view program_data);

// checkConfigPermissions looks at the open configuration file and returns the warnings about
// who could read or change it (none, one or two); it never fails.
std::vector<std::string> checkConfigPermissions(int fd, const std::string& path, uid_t euid);

}  // namespace stelvarin::config::detail
