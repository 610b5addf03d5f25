#include "collectors/security/sshconfig.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "collectors/security/auth_scan.h"
#include "collectors/security/gauges.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

constexpr auto kAuditInterval = 1h;
// A configuration file is a few kilobytes; a file this large is read no further.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;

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
// sshd does; the files belong to root.
base::Result<base::UniqueFd> openConfig(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + path + ": not a regular file");
  return fd;
}

// Reads one configuration file (at most kMaxConfigBytes; a read error or a larger file is logged
// and what was read counts) into its directives.
std::vector<sshdDirective> readConfig(const std::string& path, int fd, const log::Logger& logger) {
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger.Debug("scanner error reading sshd config",
                   {{"path", path}, log::ErrAttr(base::ErrnoError("read", path, errno))});
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      text.append(buf, kMaxConfigBytes - text.size());
      // The last line may be cut: only whole lines count.
      text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      logger.Debug("scanner error reading sshd config",
                   {{"path", path},
                    {"error", "file larger than " + std::to_string(kMaxConfigBytes) + " bytes"}});
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return parseSSHDLines(text);
}

// Sets the field of one of the nine keywords, unless an earlier line set it.
void applyDirective(const sshdDirective& d, sshdPosture& result, std::set<std::string>& seen) {
  if (!seen.insert(d.keyword).second) return;
  const std::string_view v = d.value;
  const std::string& key = d.keyword;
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
    result.port = d.value;
  } else if (key == "kexalgorithms") {
    result.kexAlgorithms = d.value;
  } else if (key == "ciphers") {
    result.ciphers = d.value;
  } else if (key == "macs") {
    result.macs = d.value;
  }
}

// A "Match all" block applies to every connection, and what a block that matches a connection
// sets replaces the global value for it. Of the nine keywords, these five may stand in a block.
void overlayMatchAll(const sshdPosture& block, const std::set<std::string>& set,
                     sshdPosture& result) {
  if (set.contains("permitrootlogin")) result.permitRoot = block.permitRoot;
  if (set.contains("passwordauthentication")) result.passwordAuth = block.passwordAuth;
  if (set.contains("x11forwarding")) result.x11Forwarding = block.x11Forwarding;
  if (set.contains("permitemptypasswords")) result.emptyPasswords = block.emptyPasswords;
}

// Whether a Match line's criteria are the single word "all".
bool matchesAll(std::string_view criteria) {
  return base::ToLower(base::TrimSpace(criteria)) == "all";
}

// A whole decimal number as Go's Atoi reads it (an optional sign, then digits).
std::optional<int64_t> sshInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> splitDirective(std::string_view line) {
  size_t sep = line.find_first_of(" \t=");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view value = line.substr(sep);
  size_t start = value.find_first_not_of(" \t=");
  value = start == std::string_view::npos ? std::string_view() : value.substr(start);
  return std::pair{line.substr(0, sep), base::TrimSpace(value)};
}

std::vector<sshdDirective> parseSSHDLines(std::string_view text) {
  static const std::set<std::string, std::less<>> kKeywords = {"permitrootlogin",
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
  std::vector<sshdDirective> out;
  LineSplitter lines(kMaxAuthLine, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') return;
    if (size_t c = line.find(" #"); c != std::string_view::npos) {
      line = base::TrimSpace(line.substr(0, c));
    }
    auto d = splitDirective(line);
    if (!d) return;
    std::string key = base::ToLower(d->first);
    if (!kKeywords.contains(key)) return;
    out.push_back({std::move(key), std::string(d->second)});
  });
  lines.Feed(text);
  lines.Finish();
  return out;
}

sshdPosture applySSHDConfig(const std::vector<sshdDirective>& main,
                            const sshdIncludeReader& includes, const log::Logger& logger) {
  // The files being read, the main file first and the one read now last.
  struct file {
    std::vector<sshdDirective> lines;
    size_t next = 0;
    bool active = true;               // outside a Match block, or in a "Match all" block
    bool matchAll = false;            // in a "Match all" block (or included from one)
    std::deque<std::string> pending;  // paths of the Include being read, not yet read
  };
  sshdPosture result, matchAll;
  std::set<std::string> seen, matchAllSeen;
  std::vector<file> stack;
  stack.emplace_back().lines = main;
  size_t handled = 0;
  bool capped = false;
  while (!stack.empty()) {
    file& f = stack.back();
    if (!f.pending.empty()) {
      const std::string path = std::move(f.pending.front());
      f.pending.pop_front();
      if (handled >= kMaxSSHDIncludes) {
        if (!capped) {
          logger.Debug("sshd Include cap reached",
                       {{"max", static_cast<int64_t>(kMaxSSHDIncludes)}});
        }
        capped = true;
        continue;
      }
      ++handled;
      if (auto lines = includes.load(path)) {
        const bool inMatchAll = f.matchAll;
        file& inc = stack.emplace_back();  // f is not used after this
        inc.lines = std::move(*lines);
        inc.matchAll = inMatchAll;
      }
      continue;
    }
    if (f.next == f.lines.size()) {
      stack.pop_back();
      continue;
    }
    const sshdDirective& d = f.lines[f.next++];
    if (d.keyword == "match") {
      f.active = f.matchAll = matchesAll(d.value);
    } else if (!f.active) {
      continue;
    } else if (d.keyword == "include") {
      for (auto& p : includes.expand(d.value)) f.pending.push_back(std::move(p));
    } else {
      applyDirective(d, result, seen);
      if (f.matchAll) applyDirective(d, matchAll, matchAllSeen);
    }
  }
  overlayMatchAll(matchAll, matchAllSeen, result);
  return result;
}

std::vector<std::string> expandIncludes(const std::string& dir, std::string_view value) {
  std::vector<std::string> out;
  for (const auto& field : base::Fields(value)) {
    std::string_view w = field;
    while (!w.empty() && w.front() == '"') w.remove_prefix(1);
    while (!w.empty() && w.back() == '"') w.remove_suffix(1);
    if (w.empty()) continue;
    std::string word = w[0] == '/' ? std::string(w) : base::JoinPath({dir, w});
    // glob(3) as sshd uses it: a wildcard does not match a leading dot. The matches are sorted
    // here, in byte order, whatever the locale's collation.
    glob_t g{};
    int rc = ::glob(word.c_str(), GLOB_NOSORT, nullptr, &g);
    std::vector<std::string> matches;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    if (!matches.empty()) {
      std::sort(matches.begin(), matches.end());
      for (auto& m : matches) out.push_back(std::move(m));
    } else if (exists(word)) {
      out.push_back(std::move(word));
    }
  }
  return out;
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
  const std::string local = base::JoinPath({root, "usr/local/etc/ssh/sshd_config"});
  if (isFile(base::JoinPath({root, "usr/local/sbin/sshd"})) && isFile(local)) return local;
  return base::JoinPath({root, "etc/ssh/sshd_config"});
}

base::Result<sshdPosture> parseSSHDConfig(const std::string& path, const log::Logger& logger) {
  auto main = openConfig(path);
  if (!main) return base::Fail(main.error());
  // Relative includes are resolved against the main file's directory, also inside included
  // files.
  const std::string dir = base::DirPath(path);
  sshdIncludeReader includes{
      [&dir](std::string_view value) { return expandIncludes(dir, value); },
      [&logger](const std::string& inc) -> std::optional<std::vector<sshdDirective>> {
        auto f = openConfig(inc);
        if (!f) {
          logger.Debug("failed to open included sshd config",
                       {{"path", inc}, log::ErrAttr(f.error())});
          return std::nullopt;
        }
        return readConfig(inc, f->get(), logger);
      }};
  sshdPosture result = applySSHDConfig(readConfig(path, main->get(), logger), includes, logger);
  result.sourceFile = path;
  return result;
}

metrics::Snapshot buildSSHConfigSnapshot(const sshdPosture& p) {
  base::Json payload = base::Json::object();
  payload["permit_root_login"] = p.permitRoot;
  payload["password_auth"] = p.passwordAuth;
  payload["protocol_v1"] = p.protocolV1;
  payload["x11_forwarding"] = p.x11Forwarding;
  payload["empty_passwords"] = p.emptyPasswords;
  if (auto port = sshInt64(base::TrimSpace(p.port)); port && *port >= 1 && *port <= 65535) {
    payload["port"] = *port;
  }
  for (const auto& [key, value] : {std::pair{"kex_algorithms", &p.kexAlgorithms},
                                   std::pair{"ciphers", &p.ciphers}, std::pair{"macs", &p.macs}}) {
    auto list = splitAlgoList(*value);
    if (!list.empty()) payload[key] = list;
  }
  return metrics::Snapshot{"ssh_config", std::move(payload)};
}

SSHConfigCollector::SSHConfigCollector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now), clock_([] { return base::Now(); }) {}

std::shared_ptr<SSHConfigCollector> NewSSHConfigCollector(std::string hostname,
                                                          std::vector<SSHConfigOption> opts) {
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

SSHConfigOption WithSSHConfigClock(std::function<base::Time()> clock) {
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
  auto flag = [&](const char* name, bool v) {
    addGauge(builder_, logger_, out, name, now, v ? 1 : 0);
  };
  flag("security_ssh_permit_root_login", p.permitRoot);
  flag("security_ssh_password_auth", p.passwordAuth);
  flag("security_ssh_protocol_v1", p.protocolV1);
  flag("security_ssh_x11_forwarding", p.x11Forwarding);
  flag("security_ssh_empty_passwords", p.emptyPasswords);
  metrics::Labels labels{{"port", p.port}, {"source_file", p.sourceFile}};
  if (!p.kexAlgorithms.empty()) labels["kex_algorithms"] = p.kexAlgorithms;
  if (!p.ciphers.empty()) labels["ciphers"] = p.ciphers;
  if (!p.macs.empty()) labels["macs"] = p.macs;
  addGaugeWithLabels(builder_, logger_, out, "security_ssh_posture_info", std::move(labels), now,
                     1);
  return out;
}

base::Result<std::vector<metrics::Metric>> SSHConfigCollector::Collect(const base::Context& ctx) {
  const base::Time now = clock_();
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
  auto posture = parseSSHDConfig(path, logger_);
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
