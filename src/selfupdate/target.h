#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvarin::selfupdate {

// The resolved update: what an offer becomes once its version, URL and digest were screened.
struct Target {
  std::string Version;      // the offered version; passed safeVersion
  std::string Current;      // the running agent's version
  std::string URL;          // where the release package is downloaded from
  std::string SHA256;       // 64 lower-case hex characters, or empty for none offered
  std::string Signature;    // the offer's signature text, unchanged
  std::string Certificate;  // the offer's certificate text, unchanged

  bool operator==(const Target&) const = default;
};

// True when the version is 1 to 32 letters, digits, ".", "-" or "~", holds a digit and no "..",
// so it can become part of a file name, a URL and a command line.
bool safeVersion(std::string_view version);

// Replaces "{version}", "{os}" and "{arch}" in one pass from left to right; inserted text is not
// scanned again.
std::string expandTemplate(std::string_view tmpl, std::string_view version);

// The parts of a URL as RFC 3986 splits it. Scheme is lower-cased; Host keeps its port.
struct URLParts {
  std::string Scheme;
  std::string UserInfo;
  bool HasUserInfo = false;
  std::string Host;
  std::string Path;
  std::string Query;
  std::string Fragment;
};

// Splits a URL; fails on control characters, bad percent escapes and a port that is not a number.
base::Result<URLParts> parseURL(std::string_view text);

// Empty when the URL parses, is https and names a host.
base::Status validateDownloadURL(std::string_view url);

// Screens an offer into a target. A non-empty URL template wins over the offered URL; the
// offered digest is screened either way.
base::Result<Target> resolveTarget(std::string_view version, std::string_view url,
                                   std::string_view sha256, std::string_view signature,
                                   std::string_view certificate, std::string_view current,
                                   std::string_view url_template);

struct ParsedVersion {
  std::vector<int64_t> Numbers;
  std::string Suffix;
  bool Parsed = false;
};

// Reads "[v]N(.N)*[(-|~)suffix]"; Parsed is false for anything else.
ParsedVersion parseVersion(std::string_view text);

// -1 when a is older than b, 0 when they rank equal (or either does not parse), 1 when newer.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace stelvarin::selfupdate
