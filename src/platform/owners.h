#pragma once

// Who runs a program and who holds a listening socket: what the database collectors check
// before a login goes to a local server. DefaultOwners() reads the machine's own tables (procfs
// on Linux, procstat and sockstat on FreeBSD); tests point an implementation at a tree of their
// own or at fake programs. The parsers of the tables are pure functions over the text.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace stelvarin::platform {

// The status of a process's executable file.
struct ExecutableStatus {
  bool Regular = false;
  uint32_t Uid = 0;
  uint32_t Mode = 0;  // the permission bits (07777)
};

// One process as its credentials and its executable show it.
struct ProcessIdentity {
  int32_t Pid = 0;
  std::string Name;  // the kernel's short command name
  // Real, effective, saved and (on Linux) filesystem uid.
  std::vector<uint32_t> Uids;
  // The effective ids: the account whose files and sockets the process makes.
  uint32_t Euid = 0;
  uint32_t Egid = 0;
  // Where the executable is, for messages ("" when unknown).
  std::string ExePath;
  // The executable itself (not a link to it); none, with the reason in ExeError, when its
  // status could not be taken.
  std::optional<ExecutableStatus> Exe;
  std::string ExeError;
  // Why a directory on the way to ExePath could let someone other than root put a file there
  // (ExecutableDirProblem), "" when none could.
  std::string ExeDirProblem;
  // The owner of the process's working directory: the data directory a database server runs
  // in. None, with the reason in DataError, when the platform does not tell or it could not be
  // read.
  std::optional<uint32_t> DataUid;
  std::string DataError;
  // The socket inodes, of those asked about, that the process holds open.
  std::vector<uint64_t> HeldSockets;
};

// The file name of an executable path, without the " (deleted)" Linux adds to a path whose file
// was replaced since the process started: "/usr/sbin/mariadbd" gives "mariadbd".
std::string ExecutableName(std::string_view exe_path);

// Why the directories of the absolute path exe_path could let another than root replace the
// file: a directory on the way that is a symbolic link, is not owned by root, or may be written
// by others or by a group other than root's. "" when none could. Each directory is opened from
// the one before without following links.
std::string ExecutableDirProblem(std::string_view exe_path);

// An IP address and a TCP port.
struct TCPAddress {
  int Family = 0;                   // AF_INET or AF_INET6
  std::array<uint8_t, 16> Bytes{};  // network byte order; the first 4 for IPv4
  uint16_t Port = 0;

  // The address alone: "127.0.0.1", "::1".
  std::string IP() const;
  // "127.0.0.1:3306", "[::1]:3306".
  std::string String() const;
  bool operator==(const TCPAddress&) const = default;
};

// An IP literal (no brackets, no zone) and a port; none when ip is not one. An IPv4 address in
// its IPv4-mapped IPv6 form gives the IPv4 address.
std::optional<TCPAddress> ParseTCPAddress(std::string_view ip, uint16_t port);

// One listening TCP socket.
struct TCPListener {
  TCPAddress Local;
  // The socket's owner; none when the table does not tell.
  std::optional<uint32_t> Uid;
  // An IPv6 socket known to take IPv6 connections only. Where the table does not tell (Linux's
  // /proc/net/tcp6), an IPv6 socket counts as one that may take IPv4 connections too.
  bool V6Only = false;
  // The socket's inode, as a process's descriptors name it; 0 where the table does not tell.
  uint64_t Inode = 0;
  // The processes that the table names as holding the socket open (FreeBSD's sockstat).
  std::vector<int32_t> Holders;
  bool operator==(const TCPListener&) const = default;
};

// The listening Unix socket bound to a file.
struct UnixListener {
  // As TCPListener's.
  uint64_t Inode = 0;
  std::vector<int32_t> Holders;
  bool operator==(const UnixListener&) const = default;
};

// Whether the kernel may hand a connection to `to` to listener l: the same port, and l bound to
// to's address, to the wildcard address of to's family, or, for an IPv4 `to`, to the IPv6
// wildcard (unless V6Only) or to to's address in its IPv4-mapped form.
bool MayAccept(const TCPListener& l, const TCPAddress& to);

// Whether addr is an address of this host: loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0,
// ::; a connection to it reaches this host), or an address of one of its interfaces.
bool IsOwnAddress(const TCPAddress& addr);

// The addresses host resolves to, each with port, within ctx and at most kResolveTimeout. The
// lookup runs on a task of its own, so a resolver that does not answer holds up no caller;
// at most kMaxLookupsInFlight such tasks exist at once.
base::Result<std::vector<TCPAddress>> ResolveTCP(const base::Context& ctx, const std::string& host,
                                                 uint16_t port);
inline constexpr auto kResolveTimeout = std::chrono::seconds(5);
inline constexpr int kMaxLookupsInFlight = 4;

// Of the listeners that MayAccept `to`, those the kernel hands the connection to: a socket
// bound to to's own address (or its IPv4-mapped form) is chosen before any wildcard one, so the
// wildcard listeners decide only when no socket is bound to the address itself.
std::vector<TCPListener> Receivers(std::vector<TCPListener> candidates, const TCPAddress& to);

// More listeners than this that may take one connection is an error: nothing the checks need
// comes near it, and what a table holds beyond it is not kept.
inline constexpr size_t kMaxListeners = 64;

// More processes of the names asked for than this is an error: a host runs a few servers, and
// what a user starts beyond it is not kept.
inline constexpr size_t kMaxNamedProcesses = 4096;

class Owners {
 public:
  virtual ~Owners() = default;
  // The processes whose short command name is exactly one of names (at most
  // kMaxNamedProcesses), each with the inodes of sockets that it holds open (HeldSockets). A
  // process that ends while the table is read is left out.
  virtual base::Result<std::vector<ProcessIdentity>> ProcessesNamed(
      const base::Context& ctx, const std::vector<std::string>& names,
      const std::vector<uint64_t>& sockets) = 0;
  // The listening TCP sockets that may take a connection to `to` (MayAccept).
  virtual base::Result<std::vector<TCPListener>> ListenersFor(const base::Context& ctx,
                                                              const TCPAddress& to) = 0;
  // The pids of the processes whose short command name is exactly one of names: the search
  // that `pgrep -x` makes, without what else ProcessesNamed reads of each.
  virtual base::Result<std::vector<int32_t>> PidsNamed(const base::Context& ctx,
                                                       const std::vector<std::string>& names);
  // The short command name of process pid; none when it has ended or the platform cannot tell
  // cheaply (then callers search again).
  virtual std::optional<std::string> NameOf(int32_t pid);
  // The listening Unix socket bound to the file at path, whose device and inode are dev and
  // ino; none when no socket listens on that file.
  virtual base::Result<std::optional<UnixListener>> UnixListenerAt(const base::Context& ctx,
                                                                   const std::string& path,
                                                                   uint64_t dev, uint64_t ino) = 0;
};

// The tables of this machine, one shared instance.
std::shared_ptr<Owners> DefaultOwners();

// The error of a table with more than kMaxNamedProcesses processes of names.
base::Error TooManyProcesses(const std::vector<std::string>& names);

// Linux: <proc>/<pid>/comm, status, exe, cwd and fd/. The listeners come from sock_diag
// netlink when the kernel answers it (use_sock_diag) and from <proc>/net/tcp, tcp6 and unix
// otherwise.
std::shared_ptr<Owners> ProcfsOwners(std::string proc_root = "/proc", bool use_sock_diag = true);

// FreeBSD: `procstat -h -s -a` for the credentials, `procstat -h -b PID...` for the executables
// of the processes named, `sockstat -46l -P tcp` for the TCP listeners and `sockstat -lu` for
// the Unix ones (each with the processes that hold it), each run by name within
// kOwnersProgramTimeout. The data directory's owner is not read there (DataUid stays none). uid_of
// turns a user name of sockstat into its uid (the password database when empty).
using UidLookup = std::function<std::optional<uint32_t>(const std::string& name)>;
std::shared_ptr<Owners> ProgramOwners(UidLookup uid_of = {});
inline constexpr auto kOwnersProgramTimeout = std::chrono::seconds(5);

// The first uid of an ordinary user: UID_MIN of the login.defs file at path, or
// kDefaultFirstUserUID when the file does not set it or cannot be read (FreeBSD has none).
inline constexpr uint32_t kDefaultFirstUserUID = 1000;
uint32_t FirstUserUID(const std::string& path = "/etc/login.defs");

// Pure parts, exposed for tests and fuzzing.

// The value of the last valid "UID_MIN n" line of login.defs text ('#' starts a comment).
std::optional<uint32_t> ParseLoginDefsUIDMin(std::string_view text);

// One row of `procstat -h -s`: PID, COMM, EUID, RUID, SVUID, EGID, RGID, SVGID, UMASK, FLAGS,
// GROUPS. Read from both ends, since the command name may hold blanks.
struct ProcstatCredentials {
  int32_t Pid = 0;
  std::string Comm;
  uint32_t Euid = 0, Ruid = 0, Svuid = 0, Egid = 0;
  bool operator==(const ProcstatCredentials&) const = default;
};
std::vector<ProcstatCredentials> ParseProcstatCredentials(std::string_view text);

// The executables of `procstat -h -b` rows (PID, COMM, OSREL, PATH), by pid, for the processes
// of comms (pid to command name): a row counts only when it names the process's own command,
// and the path is the rest of the row after OSREL.
std::map<int32_t, std::string> ParseProcstatBinaries(std::string_view text,
                                                     const std::map<int32_t, std::string>& comms);

// The TCP rows of `sockstat -46l` (USER, COMMAND, PID, FD, PROTO, LOCAL ADDRESS, FOREIGN
// ADDRESS; read from the right, since the command may hold blanks): tcp4, tcp6 (V6Only) and
// tcp46, "*" as the wildcard of the family, the IPv6 zone dropped. USER is a name for uid_of,
// or else the number sockstat prints for an account without one; "?" or an unknown name leaves
// the owner unknown. A socket that several processes hold has a row for each: one listener with
// every PID as a holder. Lines of 64 KiB or more end the parse.
std::vector<TCPListener> ParseSockstatListeners(std::string_view text, const UidLookup& uid_of);

// The rows of `sockstat -lu` for stream and seqpacket sockets bound to an absolute path: the
// processes that hold each path's listener, by path.
std::map<std::string, std::vector<int32_t>, std::less<>> ParseSockstatUnixListeners(
    std::string_view text);

}  // namespace stelvarin::platform
