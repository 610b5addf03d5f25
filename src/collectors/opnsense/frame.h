#pragma once

// Helpers the firewall collector's sources share: the command runner, the trusted file reader,
// the process test and the ranking of top lists.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::opnsense {

// How long one command may run.
inline constexpr std::chrono::seconds kCommandTimeout{3};
// Bytes of a command's standard error kept for its error text.
inline constexpr size_t kStderrKept = 512;

// A fixed platform path below root: "/" gives the path itself.
std::string underRoot(const std::string& root, std::string_view path);

// Runs program with args for at most kCommandTimeout (less when ctx ends sooner) and returns
// its standard output. A failure reads "<program> [<args>]: <cause>: <stderr>", with the first
// 512 bytes of standard error and each run of invalid UTF-8 in them as "?". Output beyond the
// runner's cap fails rather than being cut.
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args);

// The text of an argument list in brackets with single blanks: "[interface gateways status]".
std::string argList(const std::vector<std::string>& args);
// s with every run of bytes that is not valid UTF-8 replaced by "?".
std::string replaceInvalidUTF8(std::string_view s);

struct trustedFile {
  std::string bytes;
  struct stat st {};
};

// Reads a file whose content decides what is reported: opened without following a final
// symbolic link and without blocking on a FIFO, then it must be a regular file owned by uid,
// not writable by group or others, and at most max bytes long. Open, status and read errors
// are returned unchanged (a missing file stays recognisable as base::kNotExist).
base::Result<trustedFile> readTrustedFile(const std::string& path, uint32_t uid, size_t max);

// Whether a process with the pid exists; a process this one may not signal counts as alive.
base::Result<bool> processAlive(int64_t pid);

// One entry of a top list.
struct ranked {
  std::string Key;
  int64_t Count = 0;
  bool operator==(const ranked&) const = default;
};

// Counts by key; found by a view of the key, so counting a key seen before does not allocate.
using countMap = std::map<std::string, int64_t, std::less<>>;
// Adds one under key.
void bump(countMap& counts, std::string_view key);

// The n highest counts, ties in ascending byte order of the key.
std::vector<ranked> topN(const countMap& counts, size_t n);
// The labels "<prefix>_1", "count_1", "<prefix>_2", "count_2", ... of a top list.
metrics::Labels snapshotLabels(const std::string& prefix, const std::vector<ranked>& list);
// text cut to n bytes on a character boundary, followed by "…", when longer than n.
std::string truncate(std::string_view text, size_t n);
inline double b2f(bool flag) { return flag ? 1 : 0; }

// The canonical text of an IP address: IPv4 as a dotted quad, IPv6 as RFC 5952 writes it (lower
// case, the longest run of two or more zero groups as "::", the first of equal runs, a mapped
// IPv4 address as ::ffff:a.b.c.d). Held in place, so making it does not allocate.
struct ipText {
  char buf[48];
  size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};
// Whether s is an IPv4 or IPv6 address (no zone); out then holds its canonical text.
bool canonicalIP(std::string_view s, ipText& out);

// Opens a file for reading, following symbolic links; O_NONBLOCK keeps a FIFO put in its place
// from holding the open.
base::Result<base::UniqueFd> openPlain(const std::string& path);

// Sets out to the string member of obj named key, matched as base::MemberFold matches it. An
// absent or null member leaves out as it is; a member of another type is an error.
base::Status stringMember(const base::Json& obj, std::string_view key, std::string& out);

}  // namespace stelvarin::collectors::opnsense
