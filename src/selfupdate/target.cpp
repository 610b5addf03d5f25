/*
 * Settles what an offered release would be downloaded from and checked against, and compares
 * version numbers. resolveTarget runs the checks in a fixed order: the version first, because
 * expandTemplate puts it into the URL without escaping, then the chosen URL through parseURL, then
 * the digest. The first failure ends the work with an error. Nothing is fetched here, and the
 * signature and certificate are passed on unread.
 */
#include "selfupdate/target.h"

#include "base/decimal.h"
#include "base/strings.h"

namespace stelvarin::selfupdate {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Upper-case digits are refused, so the caller has to lower the text first.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Every "%" must start an escape of two hex digits.
base::Status checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the "%". In "ab%4", i is 2 and 2 + 2 reaches the size 4, so it
    // fails, and substr shortens the quoted part to "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
    }
    // Steps over both digits, so "%2541" is one escape, "%25", followed by plain "41".
    i += 2;
  }
  return base::Ok();
}

// An empty port, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

base::Status checkHost(std::string_view host) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for behind the last
    // bracket: "[::1]:8443" gives ":8443". Other text there, as in "[::1]x", fails the port check.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!validOptionalPort(colon_port)) {
    return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
  }
  return checkEscapes(host);
}

}  // namespace

// The version may end up in a URL, so "/", "%" and ".." are kept out and it cannot add a path
// segment or an escape. "3.9.0~rc1" passes; "latest" fails for want of a digit.
bool safeVersion(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  bool digit = false;
  for (char c : version) {
    if (isDigit(c)) {
      digit = true;
    } else if (!isLetter(c) && c != '.' && c != '-' && c != '~') {
      return false;
    }
  }
  return digit && version.find("..") == std::string_view::npos;
}

// Goes through the template once, from left to right, and does not scan inserted values again. An
// unknown name such as "{foo}" is copied as it stands.
std::string expandTemplate(std::string_view tmpl, std::string_view version) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"{version}", {}}, {"{os}", "freebsd"}, {"{arch}", "amd64"}};
  std::string out;
  out.reserve(tmpl.size() + version.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : kNames) {
        if (tmpl.substr(i, name.size()) == name) {
          // The table holds an empty value for "{version}", as the real one is known only at the
          // call.
          out += name == "{version}" ? version : value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

base::Result<URLParts> parseURL(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = text;

  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":". Text that
  // breaks off earlier has no scheme and is a relative reference.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      parts.Scheme = base::ToLower(rest.substr(0, i));
      // Shortening rest inside the loop works only because the break below follows at once; i no
      // longer fits the shortened view.
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // The fragment has to be cut off before the query, since a "?" behind "#" belongs to the
  // fragment: "/a#b?c" has the fragment "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.Fragment = std::string(rest.substr(hash + 1));
    if (auto st = checkEscapes(parts.Fragment); !st) return base::Fail(st.error());
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view host = authority;
    // The last "@" separates, so "a@b@host" has the user info "a@b". The flag is kept apart
    // because "@host" has user info that is empty.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.HasUserInfo = true;
      parts.UserInfo = std::string(authority.substr(0, at));
      if (auto st = checkEscapes(parts.UserInfo); !st) return base::Fail(st.error());
      host = authority.substr(at + 1);
    }
    if (auto st = checkHost(host); !st) return base::Fail(st.error());
    parts.Host = std::string(host);
  }
  if (auto st = checkEscapes(rest); !st) return base::Fail(st.error());
  parts.Path = std::string(rest);
  return parts;
}

base::Status validateDownloadURL(std::string_view url) {
  auto parts = parseURL(url);
  if (!parts) return base::Fail(base::Wrap(parts.error(), "download URL is not parseable"));
  // The scheme is already in lower case here. A relative reference parses with an empty scheme and
  // is refused at this point.
  if (parts->Scheme != "https") {
    return base::Fail("download URL must be https, got " + base::Quote(parts->Scheme));
  }
  if (parts->Host.empty()) return base::Fail("download URL has no host");
  return base::Ok();
}

base::Result<Target> resolveTarget(std::string_view version, std::string_view url,
                                   std::string_view sha256, std::string_view signature,
                                   std::string_view certificate, std::string_view current,
                                   std::string_view url_template) {
  if (!safeVersion(version)) {
    return base::Fail("refusing unsafe version string " + base::Quote(version));
  }
  // A local template wins, and the offered URL is then not looked at.
  std::string chosen =
      url_template.empty() ? std::string(url) : expandTemplate(url_template, version);
  if (chosen.empty()) return base::Fail("no download URL offered and none configured locally");
  if (auto st = validateDownloadURL(chosen); !st) return base::Fail(st.error());

  Target target{std::string(version),   std::string(current),    std::move(chosen), "",
                std::string(signature), std::string(certificate)};
  // A local template names where the same signed release lies, so the offered digest holds for
  // it as much as for the offered URL.
  std::string digest = base::ToLower(base::TrimSpace(sha256));
  // A missing digest is no error: the target goes back with an empty SHA256, which the caller has
  // to expect.
  if (digest.empty()) return target;
  if (!isLowerHex64(digest)) return base::Fail("offered sha256 is not a 64-character hex digest");
  target.SHA256 = std::move(digest);
  return target;
}

// "v3.9.0-rc1" gives the numbers 3, 9, 0 and the suffix "rc1". Parsed is set at the very end, so a
// text that breaks off earlier comes back unparsed and empty.
ParsedVersion parseVersion(std::string_view text) {
  ParsedVersion v;
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.empty()) return v;
  std::string_view core = s;
  if (size_t sep = s.find_first_of("-~"); sep != std::string_view::npos) {
    core = s.substr(0, sep);
    v.Suffix = std::string(s.substr(sep + 1));
  }
  if (core.empty()) return {};
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    std::string_view piece = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The standard integer reading accepts one leading sign.
    auto n = base::ParseDecimal<int64_t>(piece, {.sign = true});
    if (!n || *n < 0) return {};
    v.Numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  v.Parsed = true;
  return v;
}

// Returns -1, 0 or 1. Zero also stands for "cannot tell", when either text does not parse.
int CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion va = parseVersion(a);
  ParsedVersion vb = parseVersion(b);
  if (!va.Parsed || !vb.Parsed) return 0;
  size_t n = std::max(va.Numbers.size(), vb.Numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing numbers count as 0, so "1.2" equals "1.2.0".
    int64_t x = i < va.Numbers.size() ? va.Numbers[i] : 0;
    int64_t y = i < vb.Numbers.size() ? vb.Numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.Suffix == vb.Suffix) return 0;
  // With equal numbers, the version without a suffix is the newer one: "3.9.0" ranks above
  // "3.9.0-rc1".
  if (va.Suffix.empty()) return 1;
  if (vb.Suffix.empty()) return -1;
  // Suffixes compare as text, character by character, so "rc10" sorts before "rc9".
  return std::string_view(va.Suffix).compare(vb.Suffix) < 0 ? -1 : 1;
}

}  // namespace stelvarin::selfupdate
