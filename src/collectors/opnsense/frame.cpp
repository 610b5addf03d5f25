/*
 * Helpers that the collector's sources share, for reaching the firewall's files and commands and
 * for turning raw values into metric labels. Counting runs in three steps: bump fills a countMap,
 * topN ranks it, and snapshotLabels spreads the ranking over numbered labels. Nothing here keeps
 * state between calls, and failures of commands and files come back as error values for the caller
 * to pass on.
 */
#include "collectors/opnsense/frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"
#include "base/trusted_open.h"
#include "platform/runner.h"

namespace stelvarin::collectors::opnsense {

// An empty root, or one made only of slashes, returns path unchanged. Otherwise exactly one slash
// is ensured at the joint when path has at most one: "/r//" with "conf" or "/conf" gives
// "/r/conf".
std::string underRoot(const std::string& root, std::string_view path) {
  std::string_view r = root;
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) return std::string(path);
  std::string out(r);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

std::string argList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

// A run of invalid bytes becomes a single '?', so the bytes FF FE 41 give "?A".
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeRune(s, i, cp);
    // A decoded U+FFFD of one byte is an invalid byte; a real U+FFFD takes three.
    if (n == 1 && cp == 0xFFFD) {
      if (!in_bad_run) out += '?';
      in_bad_run = true;
    } else {
      out.append(s.substr(i, n));
      in_bad_run = false;
    }
    i += n;
  }
  return out;
}

base::Result<std::string> runCommand(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  auto [cmd_ctx, cancel] = base::WithTimeout(ctx, kCommandTimeout);
  base::CancelOnDestroy guard(cancel);

  platform::Command cmd;
  cmd.Name = program;
  cmd.Args = args;
  cmd.MaxStderr = kStderrKept;
  platform::Output out = platform::Run(cmd_ctx, cmd);

  std::optional<base::Error> cause = out.Err;
  // Cut output is an error, since a caller could not tell it from a complete answer. An error of
  // the run itself takes precedence.
  if (!cause && out.StdoutTruncated) {
    cause = base::MakeError("standard output exceeds " +
                            std::to_string(platform::kDefaultMaxOutput) + " bytes");
  }
  if (!cause) return std::move(out.Stdout);
  return base::Fail(base::Error(
      program + " " + argList(args) + ": " + cause->Text() + ": " + replaceInvalidUTF8(out.Stderr),
      *cause));
}

// All checks use the open descriptor, not the path, so the file that was checked is the file that
// is read even if the path is replaced meanwhile.
base::Result<trustedFile> readTrustedFile(const std::string& path, uint32_t uid, size_t max) {
  auto fd = base::OpenNoFollowAt(AT_FDCWD, path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  auto st = base::StatFd(fd->get());
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(path + " is not a regular file");
  if (st->st_uid != static_cast<uid_t>(uid)) {
    return base::Fail(path + " is not owned by uid " + std::to_string(uid));
  }
  // Mode 0644 passes; 0664 leaves 020 under this mask and is refused.
  if ((st->st_mode & 022) != 0) return base::Fail(path + " is writable by group or others");
  // One byte beyond max is asked for so that an oversized file shows itself: with max 10, reading
  // 11 bytes fails below. SIZE_MAX is kept as it is, since adding one would wrap to 0.
  const size_t limit = max == SIZE_MAX ? max : max + 1;
  auto bytes = base::ReadAll(fd->get(), limit, path);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() > max) {
    return base::Fail(path + " is larger than " + std::to_string(max) + " bytes");
  }
  return trustedFile{std::move(*bytes), *st};
}

base::Result<bool> processAlive(int64_t pid) {
  // Only a single positive process id is probed: 0 and negative values would address process
  // groups.
  if (pid <= 0 || pid > INT_MAX) return base::Fail("invalid process id " + std::to_string(pid));
  // Signal 0 delivers nothing and only checks the target. EPERM still means that the process
  // exists.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  int e = errno;
  if (e == EPERM) return true;
  if (e == ESRCH) return false;
  return base::Fail(base::ErrnoError("kill", "", e));
}

void bump(countMap& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(key), 1);
  }
}

namespace {

// Collects the digits from the last to the first, then writes them in reverse. The do-while makes
// 0 come out as "0". tmp holds four digits, enough for the bytes passed here.
char* appendDecimal(char* p, unsigned v) {
  char tmp[4];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* appendDottedQuad(char* p, const unsigned char* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = appendDecimal(p, b[i]);
  }
  return p;
}

}  // namespace

// Brings different spellings of an address to one text, so that they count as one key. On failure
// out is left untouched; on success buf is not terminated and len gives its length.
bool canonicalIP(std::string_view s, ipText& out) {
  // The longest IPv6 text with an embedded dotted quad is 45 bytes.
  if (s.empty() || s.size() > 45) return false;
  char text[46];
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  unsigned char b[16];
  char* p = out.buf;
  if (s.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, text, b) != 1) return false;
    p = appendDottedQuad(p, b);
    out.len = static_cast<size_t>(p - out.buf);
    return true;
  }
  if (::inet_pton(AF_INET6, text, b) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    std::memcpy(p, "::ffff:", 7);
    p = appendDottedQuad(p + 7, b + 12);
    out.len = static_cast<size_t>(p - out.buf);
    return true;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // Finds the longest run of zero groups. The strict comparison keeps the first of equal runs, and
  // a single zero group is not shortened. Groups 1 0 0 2 0 0 0 3 give "1:0:0:2::3".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xf;
      // Skips leading zeros but always writes the last digit, so 00a0 gives "a0" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        *p++ = kHex[digit];
        started = true;
      }
    }
  }
  out.len = static_cast<size_t>(p - out.buf);
  return true;
}

std::vector<ranked> topN(const countMap& counts, size_t n) {
  std::vector<ranked> list;
  list.reserve(counts.size());
  for (const auto& [k, v] : counts) list.push_back({k, v});
  // Ties are broken by key, so equal counts always rank in the same order.
  const auto better = [](const ranked& a, const ranked& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  };
  if (list.size() > n) {
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(),
                      better);
    list.resize(n);
  } else {
    std::sort(list.begin(), list.end(), better);
  }
  return list;
}

// With prefix "src", a first entry of key "a" and count 5 gives src_1="a" and count_1="5". A
// prefix of "count" would make the two collide.
metrics::Labels snapshotLabels(const std::string& prefix, const std::vector<ranked>& list) {
  metrics::Labels labels;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    std::string key = prefix;
    key.append("_").append(n);
    labels[std::move(key)] = list[i].Key;
    labels["count_" + n] = std::to_string(list[i].Count);
  }
  return labels;
}

// n counts bytes, and the three-byte ellipsis is added on top. A character split by the cut is
// dropped whole, as are other invalid bytes in the kept part; text that fits is returned as it is.
std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view head = text.substr(0, n);
  std::string out;
  out.reserve(n + 3);
  for (size_t i = 0; i < head.size();) {
    char32_t cp;
    size_t len = base::DecodeRune(head, i, cp);
    if (!(len == 1 && cp == 0xFFFD)) out.append(head.substr(i, len));
    i += len;
  }
  out += "\xE2\x80\xA6";
  return out;
}

base::Result<base::UniqueFd> openPlain(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return base::UniqueFd(fd);
}

base::Status stringMember(const base::Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key, base::KeyMatch::kFold);
  if (!v) return base::Fail(v.error());
  // Without a value out keeps what it held, so a caller can set a default first.
  if (*v) out = std::move(**v);
  return base::Ok();
}

}  // namespace stelvarin::collectors::opnsense
