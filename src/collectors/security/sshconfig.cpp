#include "collectors/security/sshconfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <set>

#include "base/decimal.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trusted_open.h"
#include "collectors/security/gauges.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

constexpr auto kAuditInterval = 1h;
// A line this long (or longer) ends its file, as an over-long line ends sshd's reading.
constexpr size_t kMaxConfigLine = size_t{1} << 20;
// Directories open at once while a pattern is expanded: one per wildcard component.
constexpr size_t kMaxGlobLevels = 32;

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Opens a configuration file without letting a FIFO or device put in its place hang the audit:
// the open does not block, and the descriptor must be a regular file. Links are followed, as
// sshd does; who owns what was opened is judged from the descriptor.
base::Result<base::UniqueFd> openConfig(const std::string& path, struct stat& st) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + path + ": not a regular file");
  return fd;
}

// Reads at most budget bytes of one configuration file. When the file holds more, only its
// whole lines within the budget count and the text is marked cut; a read error is logged and
// what was read counts.
sshdText readConfig(const std::string& path, int fd, const struct stat& st, size_t budget,
                    const log::Logger& logger) {
  sshdText out;
  std::string& text = out.text;
  // The byte past the budget is read too: it tells whether the file goes on.
  text.reserve(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), budget) + 1);
  char buf[16384];
  for (;;) {
    const size_t want = std::min(sizeof buf, budget + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger.Debug("scanner error reading sshd config",
                   {{"path", path}, log::ErrAttr(base::ErrnoError("read", path, errno))});
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > budget) {
      const size_t lf = text.rfind('\n', budget - 1);
      text.resize(budget == 0 || lf == std::string::npos ? 0 : lf + 1);
      out.cut = true;
      break;
    }
  }
  return out;
}

// The keywords the audit reads: the nine of the posture, and the two that steer the reading.
bool isAuditedKeyword(std::string_view key) {
  static constexpr std::string_view kKeywords[] = {"permitrootlogin",
                                                   "passwordauthentication",
                                                   "protocol",
                                                   "x11forwarding",
                                                   "permitemptypasswords",
                                                   "port",
                                                   "kexalgorithms",
                                                   "ciphers",
                                                   "macs",
                                                   "include",
                                                   "match"};
  for (std::string_view k : kKeywords) {
    if (k == key) return true;
  }
  return false;
}

// Sets the field of one of the nine keywords, unless an earlier line set it.
void applyDirective(std::string_view key, std::string_view v, sshdPosture& result,
                    std::set<std::string, std::less<>>& seen) {
  if (seen.contains(key)) return;
  seen.emplace(key);
  if (key == "permitrootlogin") {
    result.permitRoot = isPermitRootInsecure(v);
  } else if (key == "passwordauthentication") {
    result.passwordAuth = isYes(v);
  } else if (key == "protocol") {
    result.protocolV1 = v.find('1') != std::string_view::npos;
  } else if (key == "x11forwarding") {
    result.x11Forwarding = isYes(v);
  } else if (key == "permitemptypasswords") {
    result.emptyPasswords = isYes(v);
  } else if (key == "port") {
    result.port = v;
  } else if (key == "kexalgorithms") {
    result.kexAlgorithms = v;
  } else if (key == "ciphers") {
    result.ciphers = v;
  } else if (key == "macs") {
    result.macs = v;
  }
}

// A "Match all" block applies to every connection, and what a block that matches a connection
// sets replaces the global value for it. Of the nine keywords, these five may stand in a block.
void overlayMatchAll(const sshdPosture& block, const std::set<std::string, std::less<>>& set,
                     sshdPosture& result) {
  if (set.contains("permitrootlogin")) result.permitRoot = block.permitRoot;
  if (set.contains("passwordauthentication")) result.passwordAuth = block.passwordAuth;
  if (set.contains("x11forwarding")) result.x11Forwarding = block.x11Forwarding;
  if (set.contains("permitemptypasswords")) result.emptyPasswords = block.emptyPasswords;
}

// Whether a pattern component holds a wildcard that is not escaped.
bool hasWildcard(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?' || c == '[') {
      return true;
    }
  }
  return false;
}

// A component without wildcards names one entry; its backslashes only escape.
std::string unescaped(std::string_view component) {
  std::string out;
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\' && i + 1 < component.size()) ++i;
    out += component[i];
  }
  return out;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The limit smallest texts in byte order, holding no more than that many.
class smallestTexts {
 public:
  explicit smallestTexts(size_t limit) : limit_(limit) {}
  void offer(std::string s) {
    ++offered_;
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(s));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (s < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = std::move(s);
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  includePaths take() {
    std::sort_heap(heap_.begin(), heap_.end());
    return includePaths{std::move(heap_), offered_ > limit_};
  }
  size_t offered() const { return offered_; }

 private:
  size_t limit_;
  size_t offered_ = 0;
  std::vector<std::string> heap_;  // a max-heap: the largest kept text first
};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

// Expands an absolute pattern as glob(3) does, walking its wildcard components iteratively with
// one open directory per level, and keeps the first limit matches in byte order.
includePaths globBounded(const std::string& pattern, size_t limit) {
  std::vector<std::string> parts;
  for (const auto& p : base::Split(pattern, "/")) {
    if (!p.empty()) parts.push_back(p);
  }
  smallestTexts kept(limit);
  // Appends the components from i on that hold no wildcard; the index reached is returned.
  auto literal = [&](std::string& path, size_t i) {
    for (; i < parts.size() && !hasWildcard(parts[i]); ++i) {
      path += '/';
      path += unescaped(parts[i]);
    }
    return i;
  };
  struct level {
    dirHandle dir;
    std::string path;  // the directory read, without a trailing "/"
    size_t part;       // the wildcard component matched against its entries
  };
  std::vector<level> stack;
  // Continues from path at component i: a match when nothing is left, else the next wildcard
  // level.
  auto descend = [&](std::string path, size_t i) {
    i = literal(path, i);
    if (i == parts.size()) {
      if (entryExists(path)) kept.offer(std::move(path));
      return;
    }
    if (stack.size() >= kMaxGlobLevels) return;
    dirHandle d(::opendir(path.empty() ? "/" : path.c_str()));
    if (d) stack.push_back({std::move(d), std::move(path), i});
  };
  descend("", 0);
  while (!stack.empty()) {
    level& top = stack.back();
    errno = 0;
    const dirent* e = ::readdir(top.dir.get());
    if (e == nullptr) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(parts[top.part].c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    std::string path = top.path + "/" + std::string(name);
    const size_t next = top.part + 1;
    if (next == parts.size()) {
      kept.offer(std::move(path));
    } else {
      descend(std::move(path), next);  // may grow the stack: top is not used after this
    }
  }
  return kept.take();
}

// Text of a mode's permission bits in octal with a leading 0, as %#o prints it.
std::string octalMode(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#o", mode);
  return buf;
}

// The path p with every link resolved, when it still names the file st; else p itself.
std::string realPathOf(const std::string& p, const struct stat* st) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  struct stat rs {};
  if (st != nullptr && (::stat(buf, &rs) != 0 || !base::SameFile(rs, *st))) return p;
  return buf;
}

// Who may change what sshd reads, judged once per path in one audit: whoever may write any of
// it sets sshd's configuration at its next start.
//   - Every file read, under its real path (after links): it must belong to the owner or root
//     and be writable by neither group nor others.
//   - Every directory of that path up to "/", and of the path the file was named by (a link in
//     it could be pointed elsewhere): the same, except that a sticky directory of root (/tmp) is
//     passed, since nobody else may rename or remove the owner's or root's entries in it.
//   - The directory each Include lists (or, when it is missing, the nearest one above it that
//     exists), whether or not a file matches today: nobody else may write it at all, sticky or
//     not, since whoever adds a file to it adds configuration.
class includeJudge {
 public:
  includeJudge(uid_t owner, const log::Logger& logger) : owner_(owner), logger_(logger) {}

  void fileRead(const std::string& named, const struct stat& st) {
    const std::string real = realPathOf(named, &st);
    const uint32_t mode = static_cast<uint32_t>(st.st_mode) & 07777;
    if ((st.st_uid != 0 && st.st_uid != owner_) || (mode & 022) != 0) flag(real, st);
    onPath(base::DirPath(real));
    if (real != named) onPath(realPathOf(base::DirPath(named), nullptr));
  }

  // The directory that the Include argument word (relative to dir) lists.
  void includeListed(const std::string& dir, std::string_view word) {
    const std::string pattern = word[0] == '/' ? std::string(word) : base::JoinPath({dir, word});
    std::string listed;
    bool wildcard = false;
    for (const auto& part : base::Split(pattern, "/")) {
      if (hasWildcard(part)) {
        wildcard = true;
        break;
      }
      if (!part.empty()) listed += "/" + unescaped(part);
    }
    // A name without a wildcard adds only itself; while it exists, it is judged when read.
    if (!wildcard) {
      if (entryExists(listed)) return;
      listed = base::DirPath(listed);
    }
    if (listed.empty()) listed = "/";
    while (!exists(listed) && listed != "/") listed = base::DirPath(listed);
    listed = realPathOf(listed, nullptr);
    if (!listed_.insert(listed).second) return;
    struct stat st {};
    if (::stat(listed.c_str(), &st) == 0 && !base::CheckDirOnPath(listed, st, owner_, false)) {
      flag(listed, st);
    }
    onPath(base::DirPath(listed));
  }

  std::vector<sshdWritable> take() { return std::move(writable_); }

 private:
  // dir and every directory above it; a directory met before ends the walk, since all above
  // it were judged then.
  void onPath(std::string dir) {
    for (;;) {
      if (!onPath_.insert(dir).second) return;
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && !base::CheckDirOnPath(dir, st, owner_, true)) {
        flag(dir, st);
      }
      if (dir == "/" || dir == ".") return;
      dir = base::DirPath(dir);
    }
  }

  void flag(const std::string& path, const struct stat& st) {
    if (!flagged_.insert(path).second) return;
    sshdWritable w{path, static_cast<int64_t>(st.st_uid),
                   static_cast<uint32_t>(st.st_mode) & 07777};
    logger_.Warn("sshd_config include is writable by another user",
                 {{"path", w.path}, {"owner", w.owner}, {"mode", octalMode(w.mode)}});
    writable_.push_back(std::move(w));
  }

  uid_t owner_;
  const log::Logger& logger_;
  std::set<std::string, std::less<>> onPath_, listed_, flagged_;
  std::vector<sshdWritable> writable_;
};

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> splitDirective(std::string_view line) {
  size_t sep = line.find_first_of(" \t=");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view value = line.substr(sep);
  size_t start = value.find_first_not_of(" \t=");
  value = start == std::string_view::npos ? std::string_view() : value.substr(start);
  return std::pair{line.substr(0, sep), base::TrimSpace(value)};
}

std::optional<std::vector<std::string>> sshdArguments(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\') {
        const char n = i + 1 < s.size() ? s[i + 1] : '\0';
        if (n == '\'' || n == '"' || n == '\\' || (quote == 0 && n == ' ')) ++i;
        arg += s[i];
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    if (quote != 0) return std::nullopt;
    out.push_back(std::move(arg));
  }
  return out;
}

sshdPosture applySSHDConfig(sshdText main, const sshdIncludeReader& includes,
                            const sshdAuditLimits& limits, const log::Logger& logger) {
  // The files being read, the main file first and the one read now last. Each holds its text,
  // and all texts together stay within the byte budget.
  struct file {
    std::string text;
    size_t next = 0;
    bool active = true;               // outside a Match block, or in a "Match all" block
    bool matchAll = false;            // in a "Match all" block (or included from one)
    std::deque<std::string> pending;  // paths of the Include being read, not yet read
  };
  sshdPosture result, matchAll;
  std::set<std::string, std::less<>> seen, matchAllSeen;
  std::vector<file> stack;
  size_t handled = 0;  // include paths taken for reading
  size_t bytes = main.text.size();
  bool capped = false, deep = false, spent = false;
  auto cap = [&] {
    if (!capped) {
      logger.Debug("sshd Include cap reached", {{"max", static_cast<int64_t>(limits.maxFiles)}});
    }
    capped = true;
  };
  auto spend = [&] {
    if (!spent) {
      logger.Debug("sshd config read budget reached",
                   {{"max", static_cast<int64_t>(limits.maxBytes)}});
    }
    spent = true;
  };
  if (main.cut) spend();
  // Room for the deepest nesting up front: a growing vector would copy the frames' texts.
  stack.reserve(limits.maxDepth + 1);
  stack.emplace_back().text = std::move(main.text);
  while (!stack.empty()) {
    file& f = stack.back();
    if (!f.pending.empty()) {
      const std::string path = std::move(f.pending.front());
      f.pending.pop_front();
      if (handled >= limits.maxFiles) {
        cap();
        continue;
      }
      ++handled;
      if (bytes >= limits.maxBytes) {
        spend();
        continue;
      }
      if (auto loaded = includes.load(path, limits.maxBytes - bytes)) {
        bytes += loaded->text.size();
        if (loaded->cut) spend();
        const bool inMatchAll = f.matchAll;
        file& inc = stack.emplace_back();  // f is not used after this
        inc.text = std::move(loaded->text);
        inc.matchAll = inMatchAll;
      }
      continue;
    }
    if (f.next >= f.text.size()) {
      stack.pop_back();
      continue;
    }
    const size_t lf = f.text.find('\n', f.next);
    const size_t end = lf == std::string::npos ? f.text.size() : lf;
    if (end - f.next >= kMaxConfigLine) {
      stack.pop_back();  // an over-long line ends its file
      continue;
    }
    std::string_view line = base::TrimSpace(std::string_view(f.text).substr(f.next, end - f.next));
    f.next = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto d = splitDirective(line);
    if (!d) continue;
    const std::string key = base::ToLower(d->first);
    if (!isAuditedKeyword(key)) continue;
    auto args = sshdArguments(d->second);
    if (!args || args->empty()) continue;
    if (key == "match") {
      f.active = f.matchAll = args->size() == 1 && base::ToLower((*args)[0]) == "all";
    } else if (!f.active) {
      continue;
    } else if (key == "include") {
      // The files of this Include would be read one level below this file.
      if (stack.size() > limits.maxDepth) {
        if (!deep) {
          logger.Debug("sshd Include depth limit reached",
                       {{"max", static_cast<int64_t>(limits.maxDepth)}});
        }
        deep = true;
        continue;
      }
      for (const auto& word : *args) {
        // Paths past the cap would never be read: the listing keeps no more than can be.
        const size_t taken = handled + f.pending.size();
        if (taken >= limits.maxFiles) {
          cap();
          break;
        }
        auto paths = includes.expand(word, limits.maxFiles - taken);
        for (auto& p : paths.paths) f.pending.push_back(std::move(p));
        if (paths.more) cap();
      }
    } else {
      const std::string value = base::Join(*args, " ");
      applyDirective(key, value, result, seen);
      if (f.matchAll) applyDirective(key, value, matchAll, matchAllSeen);
    }
  }
  overlayMatchAll(matchAll, matchAllSeen, result);
  return result;
}

includePaths expandInclude(const std::string& dir, std::string_view word, size_t limit) {
  if (word.empty() || limit == 0) return includePaths{{}, !word.empty()};
  std::string path = word[0] == '/' ? std::string(word) : base::JoinPath({dir, word});
  includePaths found = globBounded(path, limit);
  if (found.paths.empty() && !found.more && exists(path)) found.paths.push_back(std::move(path));
  return found;
}

bool isYes(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool isPermitRootInsecure(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return !(v == "no" || v == "without-password" || v == "prohibit-password" ||
           v == "forced-commands-only");
}

std::vector<std::string> splitAlgoList(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(value, ",")) {
    std::string_view p = base::TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::string freebsdSSHDConfigPath(const std::string& root) {
  std::string local = base::JoinPath({root, "usr/local/etc/ssh/sshd_config"});
  if (isFile(base::JoinPath({root, "usr/local/sbin/sshd"})) && isFile(local)) return local;
  return base::JoinPath({root, "etc/ssh/sshd_config"});
}

base::Result<sshdPosture> parseSSHDConfig(const std::string& path, const log::Logger& logger,
                                          const sshdAuditLimits& limits) {
  struct stat st {};
  auto main = openConfig(path, st);
  if (!main) return base::Fail(main.error());

  includeJudge judge(limits.owner, logger);
  judge.fileRead(path, st);

  // Relative includes are resolved against the main file's directory, also inside included
  // files.
  const std::string dir = base::DirPath(path);
  sshdIncludeReader includes{[&](std::string_view word, size_t limit) {
                               if (!word.empty()) judge.includeListed(dir, word);
                               return expandInclude(dir, word, limit);
                             },
                             [&](const std::string& inc, size_t budget) -> std::optional<sshdText> {
                               struct stat is {};
                               auto f = openConfig(inc, is);
                               if (!f) {
                                 logger.Debug("failed to open included sshd config",
                                              {{"path", inc}, log::ErrAttr(f.error())});
                                 return std::nullopt;
                               }
                               judge.fileRead(inc, is);
                               return readConfig(inc, f->get(), is, budget, logger);
                             }};
  sshdPosture result = applySSHDConfig(readConfig(path, main->get(), st, limits.maxBytes, logger),
                                       includes, limits, logger);
  result.sourceFile = path;
  result.writable = judge.take();
  return result;
}

metrics::Snapshot buildSSHConfigSnapshot(const sshdPosture& p) {
  base::Json payload = base::Json::object();
  payload["permit_root_login"] = p.permitRoot;
  payload["password_auth"] = p.passwordAuth;
  payload["protocol_v1"] = p.protocolV1;
  payload["x11_forwarding"] = p.x11Forwarding;
  payload["empty_passwords"] = p.emptyPasswords;
  // A whole number as Go's Atoi reads it: an optional sign, then digits.
  if (auto port =
          base::ParseDecimal<int64_t>(base::TrimSpace(p.port), {.sign = true, .maxDigits = 18});
      port && *port >= 1 && *port <= 65535) {
    payload["port"] = *port;
  }
  for (const auto& [key, value] : {std::pair{"kex_algorithms", &p.kexAlgorithms},
                                   std::pair{"ciphers", &p.ciphers}, std::pair{"macs", &p.macs}}) {
    auto list = splitAlgoList(*value);
    if (!list.empty()) payload[key] = list;
  }
  if (!p.writable.empty()) {
    base::Json list = base::Json::array();
    for (const auto& w : p.writable) {
      base::Json entry = base::Json::object();
      entry["path"] = w.path;
      entry["owner"] = w.owner;
      entry["mode"] = octalMode(w.mode);
      list.push_back(std::move(entry));
    }
    payload["writable_includes"] = std::move(list);
  }
  return metrics::Snapshot{"ssh_config", std::move(payload)};
}

SSHConfigCollector::SSHConfigCollector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now) {}

std::shared_ptr<SSHConfigCollector> NewSSHConfigCollector(
    std::string hostname, const std::vector<SSHConfigOption>& opts) {
  std::shared_ptr<SSHConfigCollector> c(new SSHConfigCollector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

SSHConfigOption WithSSHConfigLogger(log::Logger logger) {
  return [logger = std::move(logger)](SSHConfigCollector& c) { c.logger_ = logger; };
}

SSHConfigOption WithSSHConfigRoot(std::string root) {
  return [root = std::move(root)](SSHConfigCollector& c) { c.root_ = root; };
}

SSHConfigOption WithSSHConfigLimits(sshdAuditLimits limits) {
  return [limits](SSHConfigCollector& c) { c.limits_ = limits; };
}

SSHConfigOption WithSSHConfigClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](SSHConfigCollector& c) {
    if (clock) c.clock_ = clock;
  };
}

base::Status SSHConfigCollector::Close() {
  logger_.Debug("ssh config collector closed");
  return base::Ok();
}

std::vector<metrics::Metric> SSHConfigCollector::emitMetrics(base::Time now, const sshdPosture& p) {
  std::vector<metrics::Metric> out;
  auto flag = [&](const char* name, bool v) { addGauge(builder_, out, name, now, v ? 1 : 0); };
  flag("security_ssh_permit_root_login", p.permitRoot);
  flag("security_ssh_password_auth", p.passwordAuth);
  flag("security_ssh_protocol_v1", p.protocolV1);
  flag("security_ssh_x11_forwarding", p.x11Forwarding);
  flag("security_ssh_empty_passwords", p.emptyPasswords);
  metrics::Labels labels{{"port", p.port}, {"source_file", p.sourceFile}};
  if (!p.kexAlgorithms.empty()) labels["kex_algorithms"] = p.kexAlgorithms;
  if (!p.ciphers.empty()) labels["ciphers"] = p.ciphers;
  if (!p.macs.empty()) labels["macs"] = p.macs;
  addGaugeWithLabels(builder_, out, "security_ssh_posture_info", std::move(labels), now, 1);
  return out;
}

base::Result<std::vector<metrics::Metric>> SSHConfigCollector::Collect(const base::Context& ctx) {
  const base::Time now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    if (lastCollected_ && now - *lastCollected_ < kAuditInterval && !lastMetrics_.empty()) {
      std::vector<metrics::Metric> copy = lastMetrics_;
      for (auto& m : copy) m.Timestamp = now;
      return copy;
    }
  }
  if (auto err = ctx.Err()) return base::Fail(*err);

  const std::string path = freebsdSSHDConfigPath(root_);
  auto posture = parseSSHDConfig(path, logger_, limits_);
  if (!posture) {
    if (!missingLogOnce_.exchange(true)) {
      logger_.Info("sshd_config not readable; SSH posture metrics will be skipped",
                   {{"path", path},
                    log::ErrAttr(posture.error()),
                    {"hint", "this is normal on hosts without an SSH server installed"}});
    }
    return std::vector<metrics::Metric>{};
  }
  auto out = emitMetrics(now, *posture);
  auto snapshot = buildSSHConfigSnapshot(*posture);
  {
    std::lock_guard lock(mu_);
    lastCollected_ = now;
    lastMetrics_ = out;
    pending_ = std::move(snapshot);
  }
  logger_.Debug("ssh config audited", {{"permit_root", posture->permitRoot},
                                       {"password_auth", posture->passwordAuth},
                                       {"protocol_v1", posture->protocolV1},
                                       {"x11", posture->x11Forwarding},
                                       {"empty_pw", posture->emptyPasswords},
                                       {"port", posture->port}});
  return out;
}

std::vector<metrics::Snapshot> SSHConfigCollector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  if (pending_) {
    out.push_back(std::move(*pending_));
    pending_.reset();
  }
  return out;
}

}  // namespace stelvarin::collectors::security
