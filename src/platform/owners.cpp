/*
 * Finds which processes and users stand behind a listening socket or a program name, on FreeBSD by
 * running procstat and sockstat and parsing what they print. ProgramOwnersImpl runs the programs
 * under a timeout and hands their text to the Parse functions, which touch no process themselves
 * and skip rows they cannot read. TCP rows are then matched against a target address with
 * MayAccept. Around that sit helpers that are not tied to FreeBSD: address parsing and comparison,
 * a bounded host lookup on a detached thread, and a check of who can write to the directories
 * above an executable. DefaultOwners picks the implementation by platform.
 */
#include "platform/owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/decimal.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/runner.h"

namespace stelvarin::platform {

namespace {

using base::Fail;
using base::Result;

// A line this long ends the parse of its whole text, so a table with one yields only the rows
// before it.
constexpr size_t kMaxLine = size_t{64} << 10;
// What a program's output or login.defs may be; more is not read.
constexpr size_t kMaxTableBytes = size_t{16} << 20;
constexpr size_t kMaxLoginDefsBytes = size_t{1} << 20;
// The Unix socket paths a sockstat table may make the parse keep.
constexpr size_t kMaxUnixPaths = 65536;

// Calls f for each line of s, up to the first line of kMaxLine bytes or more.
template <class F>
void forEachLine(std::string_view s, F&& f) {
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Stops rather than skips: nothing after an overlong line reaches f. A last line without a
    // newline is still passed on.
    if (line.size() >= kMaxLine) return;
    f(line);
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks into views.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into s, so they live only as long as its bytes. ParseProcstatBinaries also
  // relies on this to turn a field back into its offset in the line.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isWildcard(const TCPAddress& a) {
  // Only the first 4 bytes of an IPv4 address count; the array has room for the 16 of IPv6.
  const size_t n = a.Family == AF_INET ? 4 : 16;
  return std::all_of(a.Bytes.begin(), a.Bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

// to (IPv4) in its IPv4-mapped IPv6 form.
TCPAddress mapped(const TCPAddress& to) {
  TCPAddress m;
  m.Family = AF_INET6;
  m.Port = to.Port;
  m.Bytes[10] = 0xff;
  m.Bytes[11] = 0xff;
  std::memcpy(m.Bytes.data() + 12, to.Bytes.data(), 4);
  return m;
}

// Ports are left to the caller. All of Bytes is compared, for IPv4 too, so the bytes past the
// fourth have to stay zero in an IPv4 address.
bool sameIP(const TCPAddress& a, const TCPAddress& b) {
  return a.Family == b.Family && a.Bytes == b.Bytes;
}

std::optional<uint32_t> passwdUid(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result for a name it does not know, and an error number when
  // the lookup fails. Both give none here, and the sockstat parser then tries to read the name as
  // a number.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->pw_uid);
}

Output runProgram(const base::Context& parent, const std::string& name,
                  std::vector<std::string> args) {
  // The timeout hangs off the parent context, so the program ends at whichever comes first, the
  // caller's end or kOwnersProgramTimeout.
  auto [ctx, cancel] = base::WithTimeout(parent, kOwnersProgramTimeout);
  base::CancelOnDestroy release(cancel);
  Command cmd;
  cmd.Name = name;
  cmd.Args = std::move(args);
  cmd.MaxOutput = kMaxTableBytes;
  return Run(ctx, cmd);
}

Result<std::string> runTable(const base::Context& ctx, const std::string& name,
                             std::vector<std::string> args) {
  // Any error of the run discards the output, so a partial table is not taken for a full one. A
  // caller that can use partial output calls runProgram itself.
  auto out = runProgram(ctx, name, std::move(args));
  if (out.Err) return Fail(out.Err->Wrap(name));
  return std::move(out.Stdout);
}

// FreeBSD's tables through its programs.
class ProgramOwnersImpl final : public Owners {
 public:
  explicit ProgramOwnersImpl(UidLookup uid_of) : uidOf_(std::move(uid_of)) {
    if (!uidOf_) uidOf_ = passwdUid;
  }

  // sockstat names the holders of each listener itself, so no socket inodes are needed.
  Result<std::vector<ProcessIdentity>> ProcessesNamed(const base::Context& ctx,
                                                      const std::vector<std::string>& names,
                                                      const std::vector<uint64_t>&) override {
    // Two runs of procstat: the first lists the credentials of every process, from which those
    // with a wanted name are picked, and the second asks for the executables of just those pids.
    auto creds = runTable(ctx, "procstat", {"-h", "-s", "-a"});
    if (!creds) return Fail(creds.error());
    std::vector<ProcessIdentity> out;
    std::map<int32_t, std::string> comms;
    std::vector<std::string> args = {"-h", "-b"};
    for (const auto& c : ParseProcstatCredentials(*creds)) {
      // The whole command name has to match; a prefix or a different case does not.
      if (std::find(names.begin(), names.end(), c.Comm) == names.end()) continue;
      // Too many matches are an error and not a shortened list, so a caller cannot mistake part of
      // the processes for all of them.
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      ProcessIdentity p;
      p.Pid = c.Pid;
      p.Name = c.Comm;
      p.Uids = {c.Ruid, c.Euid, c.Svuid};
      p.Euid = c.Euid;
      p.Egid = c.Egid;
      // Kept so that the second run can be checked against the first: a pid that by then carries
      // another command name is not given that program's path.
      comms[c.Pid] = c.Comm;
      args.push_back(std::to_string(c.Pid));
      out.push_back(std::move(p));
    }
    // Without this the second procstat would be started with no pid to ask about.
    if (out.empty()) return out;
    // A process that ended meanwhile makes procstat exit with a failure, yet the others are
    // still listed.
    const auto bins = runProgram(ctx, "procstat", std::move(args));
    const auto paths = ParseProcstatBinaries(bins.Stdout, comms);
    // A process whose path or file cannot be had stays in the result with ExeError set, so one
    // that ended between the runs does not fail the others.
    for (auto& p : out) {
      auto it = paths.find(p.Pid);
      if (it == paths.end()) {
        p.ExeError = "procstat shows no executable";
        continue;
      }
      p.ExePath = it->second;
      // The path the kernel recorded: a link put there since is not the executable.
      struct stat st {};
      if (::lstat(p.ExePath.c_str(), &st) != 0) {
        p.ExeError = base::ErrnoError("lstat", p.ExePath, errno).Text();
        continue;
      }
      p.Exe = ExecutableStatus{S_ISREG(st.st_mode), static_cast<uint32_t>(st.st_uid),
                               static_cast<uint32_t>(st.st_mode & 07777)};
      p.ExeDirProblem = ExecutableDirProblem(p.ExePath);
    }
    return out;
  }

  Result<std::optional<UnixListener>> UnixListenerAt(const base::Context& ctx,
                                                     const std::string& path, uint64_t,
                                                     uint64_t) override {
    // The device and inode arguments go unused here: the socket is found by its path as text, so
    // path must be spelled as the socket was bound. A path that is not in the table gives an empty
    // optional, which is distinct from the error of a failed run.
    auto text = runTable(ctx, "sockstat", {"-lu"});
    if (!text) return Fail(text.error());
    auto all = ParseSockstatUnixListeners(*text);
    auto it = all.find(path);
    if (it == all.end()) return std::optional<UnixListener>();
    return std::optional<UnixListener>(UnixListener{0, std::move(it->second)});
  }

  Result<std::vector<TCPListener>> ListenersFor(const base::Context& ctx,
                                                const TCPAddress& to) override {
    auto text = runTable(ctx, "sockstat", {"-46l", "-P", "tcp"});
    if (!text) return Fail(text.error());
    std::vector<TCPListener> out;
    for (auto& l : ParseSockstatListeners(*text, uidOf_)) {
      // Filtered before the bound is checked, so kMaxListeners counts the listeners that can take
      // a connection to this address and not all of the host's.
      if (!MayAccept(l, to)) continue;
      if (out.size() >= kMaxListeners) {
        return Fail("more than " + std::to_string(kMaxListeners) + " listeners on " + to.String());
      }
      out.push_back(std::move(l));
    }
    return out;
  }

 private:
  UidLookup uidOf_;
};

}  // namespace

// ----- the interface's defaults -----

Result<std::vector<int32_t>> Owners::PidsNamed(const base::Context& ctx,
                                               const std::vector<std::string>& names) {
  // Built on ProcessesNamed with no socket inodes, so an implementation gets this for free but
  // pays for the executable checks too; one that can list pids more cheaply may override it.
  auto procs = ProcessesNamed(ctx, names, {});
  if (!procs) return Fail(procs.error());
  std::vector<int32_t> pids;
  for (const auto& p : *procs) pids.push_back(p.Pid);
  return pids;
}

std::optional<std::string> Owners::NameOf(int32_t) { return std::nullopt; }

// ----- addresses -----

std::string TCPAddress::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(Family, Bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

std::string TCPAddress::String() const {
  const std::string ip = IP();
  const std::string port = std::to_string(Port);
  return Family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port;
}

std::optional<TCPAddress> ParseTCPAddress(std::string_view ip, uint16_t port) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(ip);
  TCPAddress a;
  a.Port = port;
  if (::inet_pton(AF_INET, text.c_str(), a.Bytes.data()) == 1) {
    a.Family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.Bytes.data()) != 1) return std::nullopt;
  a.Family = AF_INET6;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.Bytes.data(), kMappedPrefix, 12) == 0) {
    TCPAddress v4;
    v4.Family = AF_INET;
    v4.Port = port;
    std::memcpy(v4.Bytes.data(), a.Bytes.data() + 12, 4);
    return v4;
  }
  return a;
}

bool MayAccept(const TCPListener& l, const TCPAddress& to) {
  if (l.Local.Port != to.Port) return false;
  if (l.Local.Family == to.Family) return sameIP(l.Local, to) || isWildcard(l.Local);
  if (to.Family != AF_INET || l.Local.Family != AF_INET6) return false;
  return (!l.V6Only && isWildcard(l.Local)) || sameIP(l.Local, mapped(to));
}

bool IsOwnAddress(const TCPAddress& addr) {
  if (isWildcard(addr)) return true;
  if (addr.Family == AF_INET && addr.Bytes[0] == 127) return true;
  if (addr.Family == AF_INET6) {
    static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    if (addr.Bytes == kLoopback6) return true;
  }
  struct ifaddrs* list = nullptr;
  // When the interfaces cannot be listed the address counts as not the host's own.
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const struct ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    // An interface entry may come without an address, so the null check has to precede the look at
    // the family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != addr.Family) continue;
    if (addr.Family == AF_INET) {
      own = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                        addr.Bytes.data(), 4) == 0;
    } else {
      own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                        addr.Bytes.data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return own;
}

namespace {

// One lookup, shared by the caller and the task that runs it.
struct lookup {
  // mu guards the fields below. The lookup and its caller each hold a shared_ptr to this, so it
  // outlives whichever of them finishes first.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::vector<TCPAddress> found;
};

// Lookups whose thread has not finished, including those whose caller has given up waiting. A
// resolver that hangs therefore uses up the slots instead of piling up threads without end.
std::atomic<int> g_lookups{0};

}  // namespace

// getaddrinfo blocks and cannot be cancelled, so it runs on a detached thread while the caller
// waits with a time limit. A caller that gives up leaves the thread running; its answer goes into
// the shared job and is dropped with it.
Result<std::vector<TCPAddress>> ResolveTCP(const base::Context& ctx, const std::string& host,
                                           uint16_t port) {
  if (host.empty() || host.size() > 253) return Fail("invalid host name " + base::Quote(host));
  // The slot is taken first and given back if there was none, so two callers cannot both take the
  // last one. With the counter already at kMaxLookupsInFlight, fetch_add returns that value and
  // the call is refused.
  if (g_lookups.fetch_add(1) >= kMaxLookupsInFlight) {
    g_lookups.fetch_sub(1);
    return Fail("resolve " + host + ": too many lookups in flight");
  }
  auto job = std::make_shared<lookup>();
  try {
    // Captures copies of host and port, since the thread may outlive the caller's arguments.
    std::thread([job, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<TCPAddress> found;
      for (const addrinfo* a = res; a != nullptr && found.size() < kMaxListeners; a = a->ai_next) {
        char ip[INET6_ADDRSTRLEN] = {};
        const void* bytes =
            a->ai_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        if (::inet_ntop(a->ai_family, bytes, ip, sizeof ip) == nullptr) continue;
        if (auto t = ParseTCPAddress(ip, port);
            t && std::find(found.begin(), found.end(), *t) == found.end()) {
          found.push_back(*t);
        }
      }
      if (res != nullptr) ::freeaddrinfo(res);
      {
        // The result is published in one step under the lock: a caller that sees done also sees
        // the status and the addresses.
        std::lock_guard lock(job->mu);
        job->done = true;
        job->status = status;
        job->found = std::move(found);
      }
      job->cv.notify_all();
      g_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread did not start, so nothing else will give the slot back.
    g_lookups.fetch_sub(1);
    return Fail("resolve " + host + ": cannot start the lookup");
  }
  auto until = std::chrono::steady_clock::now() + kResolveTimeout;
  // The earlier of the context's deadline and kResolveTimeout ends the wait.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(job->mu);
  while (!job->done) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Cancelling the context does not wake cv, so the wait is cut into steps of 50 ms and the
    // context is looked at between them. An answer that is already there wins over a context that
    // has ended, as done is tested first.
    const auto step =
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    job->cv.wait_until(lock, step);
    if (!job->done && std::chrono::steady_clock::now() >= until) {
      return Fail("resolve " + host + ": no answer within the time allowed");
    }
  }
  if (job->status != 0) return Fail("resolve " + host + ": " + ::gai_strerror(job->status));
  if (job->found.empty()) return Fail("resolve " + host + ": no address");
  return std::move(job->found);
}

std::vector<TCPListener> Receivers(std::vector<TCPListener> candidates, const TCPAddress& to) {
  std::vector<TCPListener> exact;
  for (auto& l : candidates) {
    if (!MayAccept(l, to)) continue;
    if (sameIP(l.Local, to) || (to.Family == AF_INET && sameIP(l.Local, mapped(to)))) {
      exact.push_back(l);
    }
  }
  if (!exact.empty()) return exact;
  std::erase_if(candidates, [&](const TCPListener& l) { return !MayAccept(l, to); });
  return candidates;
}

// ----- executables -----

std::string ExecutableName(std::string_view exe_path) {
  // Linux adds this to the link of a running program whose file was removed, so "/usr/sbin/foo
  // (deleted)" still gives "foo".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe_path.ends_with(kDeleted)) exe_path.remove_suffix(kDeleted.size());
  const size_t slash = exe_path.rfind('/');
  return std::string(slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1));
}

// Returns "" when each directory from / down to the executable's own belongs to root and is
// writable by root alone or by group 0; otherwise it tells the first problem met. For
// /usr/local/bin/x it looks at /, /usr, /usr/local and /usr/local/bin. The executable itself is
// not examined.
std::string ExecutableDirProblem(std::string_view exe_path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe_path.ends_with(kDeleted)) exe_path.remove_suffix(kDeleted.size());
  if (exe_path.empty() || exe_path.front() != '/') {
    return "its path " + std::string(exe_path) + " is not absolute";
  }
#if defined(O_PATH)
  // O_PATH opens a directory without needing permission to read it, which is enough for fstat and
  // for the next openat.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  const std::string_view dir = exe_path.substr(0, exe_path.rfind('/'));
  // Each directory is examined through its descriptor and the next one opened relative to it, so a
  // rename on the way cannot swap in a directory that was not checked.
  base::UniqueFd fd(::open("/", kFlags));
  std::string at = "/";
  std::string_view rest = dir;
  for (;;) {
    if (!fd) return "cannot open " + at + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return "cannot examine " + at + ": " + std::strerror(errno);
    if (st.st_uid != 0) return at + " belongs to uid " + std::to_string(st.st_uid) + ", not root";
    // Write permission for the group is accepted only where that group is gid 0: 0775 passes with
    // root's group and is reported with any other.
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return at + " may be written by others (" + mode + ")";
    }
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return "";
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (at != "/") at += '/';
    at += part;
    // A link on the way could lead anywhere its owner likes: the open fails on it.
    fd = base::UniqueFd(::openat(fd.get(), part.c_str(), kFlags));
  }
}

// ----- login.defs -----

std::optional<uint32_t> ParseLoginDefsUIDMin(std::string_view text) {
  std::optional<uint32_t> found;
  // A later valid line replaces an earlier one, and a line whose number does not parse leaves the
  // value found before it. "UID_MIN 1000 # first user" gives 1000, as the comment is cut off
  // before the fields are counted.
  forEachLine(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    auto f = fields(line);
    if (f.size() != 2 || f[0] != "UID_MIN") return;
    if (auto v = base::ParseDecimal<uint32_t>(f[1])) found = v;
  });
  return found;
}

uint32_t FirstUserUID(const std::string& path) {
  auto text = base::ReadFile(path, kMaxLoginDefsBytes);
  if (!text) return kDefaultFirstUserUID;
  return ParseLoginDefsUIDMin(*text).value_or(kDefaultFirstUserUID);
}

// ----- FreeBSD tables -----

std::vector<ProcstatCredentials> ParseProcstatCredentials(std::string_view text) {
  std::vector<ProcstatCredentials> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    // PID, a command of one word or more, then nine columns.
    if (f.size() < 11) return;
    // The columns are counted from the right, because a command of several words shifts them from
    // the left. With 12 fields the command is fields 1 and 2 and the effective uid is field 3. The
    // words are joined by one blank each, whatever stood between them.
    const size_t n = f.size();
    auto pid = base::ParseDecimal<int32_t>(f[0]);
    auto euid = base::ParseDecimal<uint32_t>(f[n - 9]);
    auto ruid = base::ParseDecimal<uint32_t>(f[n - 8]);
    auto svuid = base::ParseDecimal<uint32_t>(f[n - 7]);
    auto egid = base::ParseDecimal<uint32_t>(f[n - 6]);
    // Also drops a heading, whose first field is no number.
    if (!pid || *pid <= 0 || !euid || !ruid || !svuid || !egid) return;
    ProcstatCredentials c{*pid, "", *euid, *ruid, *svuid, *egid};
    for (size_t i = 1; i < n - 9; ++i) {
      if (i > 1) c.Comm += ' ';
      c.Comm.append(f[i]);
    }
    out.push_back(std::move(c));
  });
  return out;
}

std::map<int32_t, std::string> ParseProcstatBinaries(std::string_view text,
                                                     const std::map<int32_t, std::string>& comms) {
  std::map<int32_t, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4) return;
    auto pid = base::ParseDecimal<int32_t>(f[0]);
    if (!pid) return;
    auto comm = comms.find(*pid);
    // The command as one word: the processes asked about carry a name without blanks.
    if (comm == comms.end() || f[1] != comm->second) return;
    // OSREL is a number or "-"; anything else means the columns are not where they are expected.
    if (f[2] != "-" && !base::ParseDecimal<uint64_t>(f[2])) return;
    // The path is all that follows OSREL, blanks inside it included.
    const size_t start = static_cast<size_t>(f[3].data() - line.data());
    std::string_view path = base::TrimSpace(line.substr(start));
    if (path.empty() || path.front() != '/') return;
    out[*pid] = std::string(path);
  });
  return out;
}

std::vector<TCPListener> ParseSockstatListeners(std::string_view text, const UidLookup& uid_of) {
  std::vector<TCPListener> out;
  // Each user name is looked up once; a table has few of them.
  std::map<std::string, std::optional<uint32_t>, std::less<>> uids;
  // Failed lookups are remembered too, so an unknown name costs one lookup however many rows carry
  // it. "?" is a socket without a known owner.
  auto owner = [&](std::string_view user) -> std::optional<uint32_t> {
    if (user == "?") return std::nullopt;
    auto it = uids.find(user);
    if (it == uids.end()) {
      std::optional<uint32_t> uid = uid_of ? uid_of(std::string(user)) : std::nullopt;
      // sockstat prints the number of an account without a name.
      if (!uid) uid = base::ParseDecimal<uint32_t>(user);
      it = uids.emplace(std::string(user), uid).first;
    }
    return it->second;
  };
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    const size_t n = f.size();
    // Columns are counted from the right again, as the command may hold blanks: the foreign
    // address is last, then the local one, the protocol, the descriptor and the pid.
    if (n < 7 || f[0] == "USER") return;
    const std::string_view proto = f[n - 3];
    TCPListener l;
    int family;
    if (proto == "tcp4") {
      family = AF_INET;
    } else if (proto == "tcp6") {
      family = AF_INET6;
      // tcp6 is a socket for IPv6 only, while tcp46 takes both families and leaves V6Only false.
      l.V6Only = true;
    } else if (proto == "tcp46") {
      family = AF_INET6;
    } else {
      return;
    }
    const std::string_view local = f[n - 2];
    // The last colon, since an IPv6 address has colons of its own: "fe80::1%em0:22" gives port 22
    // and, once the zone is cut off, fe80::1. A port of "*" does not parse and drops the row.
    const size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) return;
    auto port = base::ParseDecimal<uint16_t>(local.substr(colon + 1));
    if (!port || *port == 0) return;
    std::string_view ip = local.substr(0, colon);
    ip = ip.substr(0, ip.find('%'));
    if (ip == "*") ip = family == AF_INET ? "0.0.0.0" : "::";
    auto addr = ParseTCPAddress(ip, *port);
    // An IPv6 row may turn out as IPv4, because ParseTCPAddress folds mapped addresses; the
    // reverse, an IPv6 address in a tcp4 row, is dropped.
    if (!addr || (addr->Family != family && !(family == AF_INET6 && addr->Family == AF_INET))) {
      return;
    }
    l.Local = *addr;
    if (l.Local.Family == AF_INET) l.V6Only = false;
    l.Uid = owner(f[0]);
    // A pid that does not parse, such as "?", still leaves a listener, only one without that
    // holder.
    auto pid = base::ParseDecimal<int32_t>(f[n - 5]);
    // One row per holder: a row of a socket seen before adds its holder.
    for (auto& seen : out) {
      if (seen.Local == l.Local && seen.V6Only == l.V6Only && seen.Uid == l.Uid) {
        if (pid &&
            std::find(seen.Holders.begin(), seen.Holders.end(), *pid) == seen.Holders.end()) {
          if (seen.Holders.size() < kMaxListeners) seen.Holders.push_back(*pid);
        }
        return;
      }
    }
    if (pid) l.Holders.push_back(*pid);
    out.push_back(l);
  });
  return out;
}

std::map<std::string, std::vector<int32_t>, std::less<>> ParseSockstatUnixListeners(
    std::string_view text) {
  std::map<std::string, std::vector<int32_t>, std::less<>> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    // USER COMMAND PID FD PROTO LOCAL [FOREIGN]: a command name may hold blanks, so the
    // protocol is the first "stream" or "seqpac" that follows two numbers (PID and FD), and the
    // path the field after it.
    for (size_t i = 4; i + 1 < f.size(); ++i) {
      if (f[i] != "stream" && f[i] != "seqpac") continue;
      if (!base::ParseDecimal<int32_t>(f[i - 2]) || !base::ParseDecimal<uint32_t>(f[i - 1]))
        continue;
      const std::string_view path = f[i + 1];
      if (path.empty() || path.front() != '/') return;
      auto pid = base::ParseDecimal<int32_t>(f[i - 2]);
      // Once the table is full new paths are dropped, but those already kept go on gaining
      // holders.
      if (out.size() >= kMaxUnixPaths && out.find(path) == out.end()) return;
      auto& holders = out[std::string(path)];
      if (holders.size() < kMaxListeners &&
          std::find(holders.begin(), holders.end(), *pid) == holders.end()) {
        holders.push_back(*pid);
      }
      return;
    }
  });
  return out;
}

base::Error TooManyProcesses(const std::vector<std::string>& names) {
  return base::MakeError("more than " + std::to_string(kMaxNamedProcesses) + " processes named " +
                         base::Join(names, " or "));
}

// With an empty uid_of the user names are looked up in the passwd database.
std::shared_ptr<Owners> ProgramOwners(UidLookup uid_of) {
  return std::make_shared<ProgramOwnersImpl>(std::move(uid_of));
}

// One instance is shared by all callers; it is made at the first call, and the language makes that
// safe when several threads call at once.
std::shared_ptr<Owners> DefaultOwners() {
#if defined(__FreeBSD__)
  static const std::shared_ptr<Owners> owners = ProgramOwners();
#else
  static const std::shared_ptr<Owners> owners = ProcfsOwners();
#endif
  return owners;
}

}  // namespace stelvarin::platform
