/*
 * Starts private MariaDB and PostgreSQL servers for tests and runs SQL on them through the
 * installed command-line clients. Starting one finds the programs and the account to run as, gets
 * a prepared data directory from templateDir, copies it into a temporary directory and launches
 * the server there, waiting for its ready line. Templates live under the build tree and are shared
 * between test programs under a file lock, so the slow initialisation is done once per stamp. A
 * replica is built from a running primary instead of a template. Failures return null, false or an
 * empty optional, with the reason in the caller's string.
 */
#include "tests/support/db_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace stelvarin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Raise when the way a template is made changes, so that build trees make theirs anew.
constexpr const char* kMariaDBRecipe = "mariadb-3";
constexpr const char* kPostgresRecipe = "postgres-3";
// Created in the template, so any copied instance can serve as the primary that ReplicateFrom logs
// in to.
constexpr const char* kMariaDBReplUser = "stv_repl";
constexpr const char* kMariaDBReplPassword = "stv-repl-pw";
// Server start-up under a loaded CI machine can take a while.
constexpr auto kStartTimeout = 60s;

// The account the servers run as: their system user when the tests run as root (both refuse
// to run as root), else the tests' own.
struct RunAs {
  // chownTree, asUser and mariadbCommon change accounts only when this is set.
  bool root = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// Without root, system_user is ignored and the current user's own entry is taken. The fields are
// copied out because the record that getpwnam and getpwuid return may be overwritten by the next
// lookup.
std::optional<RunAs> runAs(const char* system_user, std::string* why) {
  RunAs r;
  r.root = ::geteuid() == 0;
  const passwd* pw = r.root ? ::getpwnam(system_user) : ::getpwuid(::geteuid());
  if (pw == nullptr) {
    *why = r.root ? std::string("no system user \"") + system_user + "\" to run the server as"
                  : "the current user has no passwd entry";
    return std::nullopt;
  }
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  r.name = pw->pw_name;
  return r;
}

// The name of the tests' own account (the MariaDB administrator that logs in over the socket).
std::string selfName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// Does nothing without root. The path may also be a single file, such as the password file: it
// gets its chown, then the directory iterator fails with ec set and the loop ends at once. lchown
// changes a symbolic link itself, not what it points to.
void chownTree(const std::string& path, const RunAs& as) {
  if (!as.root) return;
  std::error_code ec;
  ::chown(path.c_str(), as.uid, as.gid);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ::lchown(it->path().c_str(), as.uid, as.gid);
  }
}

// The program's path: the search path, then the system directories a non-root PATH may lack.
std::string findProgram(const std::string& name, const std::vector<std::string>& extra = {}) {
  // Order decides which installation wins: PATH first, then extra, then the system directories. An
  // empty PATH element stands for the current directory. An empty result means that nothing
  // executable was found.
  std::vector<std::string> dirs;
  if (const char* p = std::getenv("PATH")) {
    std::stringstream ss(p);
    std::string d;
    while (std::getline(ss, d, ':')) dirs.push_back(d.empty() ? "." : d);
  }
  for (const auto& d : extra) dirs.push_back(d);
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string path = d;
    path += '/';
    path += name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Prefix that runs a program as the server's account.
std::vector<std::string> asUser(const RunAs& as, std::vector<std::string> argv) {
  if (!as.root) return argv;
  // setpriv replaces itself with the program instead of staying as its parent, so the pid does not
  // change. SignalAll depends on this when it looks for the postmaster's children by parent pid.
  std::vector<std::string> out = {findProgram("setpriv"), "--reuid=" + std::to_string(as.uid),
                                  "--regid=" + std::to_string(as.gid), "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Steps back one newline per wanted line, after skipping a final one. For "a\nb\nc\n" and 2 lines,
// pos goes from 5 to 3 to 1 and "b\nc\n" is returned. A text with fewer lines comes back whole.
std::string tail(const std::string& text, size_t lines = 15) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (size_t n = 0; n < lines; ++n) {
    // At pos 0 the subtraction would wrap round and rfind would search from the end again.
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos + 1);
}

std::string resultText(const ProcessResult& r) {
  if (!r.start_error.empty()) return r.start_error;
  std::string s = r.timed_out ? "timed out; " : "";
  s += "exit status " + std::to_string(r.exit_code);
  if (!r.err.empty()) s += ": " + tail(r.err);
  return s;
}

// The result names directories that other programs and later runs must find, so it has to be the
// same everywhere; std::hash promises that only within one run. The multiplication wraps modulo
// 2^64 by design.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// What identifies a template: the recipe and the server program it was made with.
std::string stampOf(const std::string& recipe, const std::string& program) {
  // Size and modification time change when the server program is replaced, which gives a new stamp
  // and so a new template. The user id keeps templates made as root apart from those of a normal
  // user, whose files have another owner. A failed stat leaves zeros in the key.
  struct stat st {};
  ::stat(program.c_str(), &st);
  std::string key = recipe + "|" + program + "|" + std::to_string(st.st_size) + "|" +
                    std::to_string(st.st_mtim.tv_sec) + "|" + std::to_string(::geteuid());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
  return buf;
}

// The template data directory named kind-stamp under the build tree, made by build (into the
// directory it is given) the first time any test program asks for it. Test programs run in
// parallel: one builds while the others wait on the lock.
std::optional<std::string> templateDir(
    const std::string& kind, const std::string& stamp,
    const std::function<bool(const std::string&, std::string*)>& build, std::string* why) {
  std::string root = std::string(STELVARIN_BINARY_DIR) + "/test-servers";
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string final_dir = root + "/" + kind + "-" + stamp;
  std::string lock_path = root + "/" + kind + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot open " + lock_path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Only a wait interrupted by a signal is repeated. The lock file is per kind, so a MariaDB and a
  // PostgreSQL template can be built at the same time.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor releases the lock, on every return path below.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};
  // Tested under the lock, so a program that had to wait finds the template that the one before it
  // finished.
  if (fs::is_directory(final_dir + "/data")) return final_dir + "/data";

  // Earlier templates of this kind are stale now.
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The dash in the prefix spares the lock file, named kind.lock, while a .partial directory
    // left by an interrupted build matches and is removed too.
    if (name.starts_with(kind + "-")) fs::remove_all(it->path(), ec);
  }
  // The build goes to a .partial name and is renamed once complete. A build cut short therefore
  // never leaves a directory that the check above would accept.
  std::string work = final_dir + ".partial";
  fs::remove_all(work, ec);
  if (!build(work, why)) {
    fs::remove_all(work, ec);
    return std::nullopt;
  }
  fs::rename(work, final_dir, ec);
  if (ec) {
    *why = "cannot keep the template: " + ec.message();
    return std::nullopt;
  }
  return final_dir + "/data";
}

bool copyTree(const std::string& from, const std::string& to, std::string* why) {
  // With -a, cp keeps modes and, when run as root, owners, so a copied data directory still
  // belongs to the server's account. The target must not exist yet, or cp would place the copy
  // inside it.
  auto r = RunProcess({"cp", "-a", from, to});
  if (r.Exited() && r.exit_code == 0) return true;
  *why = "cannot copy " + from + ": " + resultText(r);
  return false;
}

// A temporary directory the server's account owns.
std::unique_ptr<TempDir> serverDir(const RunAs& as) {
  auto dir = std::make_unique<TempDir>();
  chownTree(dir->path(), as);
  return dir;
}

// On failure, Running() tells a server that is merely slow from one that gave up, and the end of
// its log goes into why. MariaDB::Start and launch then search the same log for a port conflict.
bool waitReady(ChildProcess& child, const std::string& text, std::string* why) {
  if (child.WaitForOutput(text, kStartTimeout)) return true;
  *why = child.Running() ? "the server did not become ready" : "the server exited at start";
  *why += "; its log ends with:\n" + tail(child.Stderr());
  return false;
}

// SQL text literal of a fixed test constant.
std::string sqlString(const std::string& s, bool backslash_escapes) {
  // The value a'b\c becomes 'a''b\\c' with backslash_escapes and 'a''b\c' without. MariaDB treats
  // a backslash in a literal as an escape by default, PostgreSQL takes it as it is.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else if (c == '\\' && backslash_escapes)
      out += "\\\\";
    else
      out += c;
  }
  return out + "'";
}

// ----- MariaDB -----

struct MariaDBPrograms {
  std::string server, install, client;
};

std::optional<MariaDBPrograms> mariadbPrograms(std::string* why) {
  MariaDBPrograms p{findProgram("mariadbd"), findProgram("mariadb-install-db"),
                    findProgram("mariadb")};
  if (p.server.empty() || p.install.empty() || p.client.empty()) {
    *why =
        "MariaDB is not installed (mariadbd, mariadb-install-db and mariadb are needed; "
        "scripts/install-deps installs mariadb-server)";
    return std::nullopt;
  }
  return p;
}

// Options every instance and the template server share: a small redo log and buffer pool keep
// copies cheap and many instances light.
std::vector<std::string> mariadbCommon(const MariaDBPrograms& p, const RunAs& as,
                                       const std::string& data) {
  // --no-defaults has to be the first option; it keeps the machine's own configuration files out.
  // The redo log size is the one that mariadb-install-db is given in buildMariaDBTemplate. Commits
  // need not reach the disk, since the data is thrown away.
  std::vector<std::string> argv = {p.server,
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--innodb-log-file-size=4M",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-flush-log-at-trx-commit=0"};
  // mariadbd drops from root to this account by itself, so its command line does not go through
  // asUser as PostgreSQL's does.
  if (as.root) argv.push_back("--user=" + as.name);
  return argv;
}

std::optional<std::string> mariadbClient(const MariaDBPrograms& p, const std::string& socket,
                                         const std::string& sql, std::string* err) {
  ProcessOptions po;
  // The SQL goes in on standard input, so one call can carry several statements. Batch mode
  // without column names prints bare rows with tabs between the fields, which Scalar relies on. No
  // password is given: the server checks the system user at the other end of the socket, so --user
  // must be the tests' own account.
  po.stdin_data = sql;
  po.timeout = 60s;
  auto r = RunProcess({p.client, "--no-defaults", "--batch", "--skip-column-names",
                       "--socket=" + socket, "--user=" + selfName()},
                      po);
  if (r.Exited() && r.exit_code == 0) return r.out;
  if (err) *err = resultText(r);
  return std::nullopt;
}

std::string mariadbUsersSQL() {
  std::string s;
  auto user = [&](const char* name, const char* password, const char* grant) {
    // An account is a name and host pair: a client on the socket matches localhost, one over TCP
    // matches 127.0.0.1. Both get the same password and grant; a null grant leaves the account
    // without privileges.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      std::string who = std::string("'") + name + "'@'" + host + "'";
      s += "CREATE USER " + who + " IDENTIFIED BY " + sqlString(password, true) + ";\n";
      if (grant) s += std::string("GRANT ") + grant + " ON *.* TO " + who + ";\n";
    }
  };
  user(kDbAgentUser, kDbAgentPassword, "SLAVE MONITOR");
  user(kDbPlainUser, kDbPlainPassword, nullptr);
  user(kMariaDBReplUser, kMariaDBReplPassword, "REPLICATION SLAVE");
  return s;
}

bool buildMariaDBTemplate(const MariaDBPrograms& p, const RunAs& as, const std::string& work,
                          std::string* why) {
  // The data directory is made in a scratch directory that the server's account owns, and only the
  // finished result is copied to work. The steps build on each other: initialise, start, create
  // the users, stop, copy.
  TempDir scratch;
  chownTree(scratch.path(), as);
  std::string data = scratch.Path("data");
  auto init = RunProcess(
      {p.install, "--no-defaults", "--datadir=" + data, "--user=" + as.name,
       "--auth-root-authentication-method=socket", "--skip-test-db", "--innodb-log-file-size=4M"},
      ProcessOptions{.timeout = 120s});
  if (!init.Exited() || init.exit_code != 0) {
    *why = "mariadb-install-db failed: " + resultText(init) + "\n" + tail(init.out);
    return false;
  }
  std::string socket = scratch.Path("t.sock");
  auto argv = mariadbCommon(p, as, data);
  // Without networking the template server needs no port and cannot collide with another server.
  // Without a binary log the user creation is not recorded, so it is never replayed on a replica,
  // which has these accounts from its own copy.
  argv.insert(argv.end(), {"--skip-networking", "--socket=" + socket, "--skip-log-bin"});
  ChildProcess server(argv);
  std::string err;
  if (!server.Start(&err)) {
    *why = "cannot start mariadbd: " + err;
    return false;
  }
  if (!waitReady(server, "ready for connections", why)) return false;
  if (!mariadbClient(p, socket, mariadbUsersSQL(), &err)) {
    *why = "cannot create the test users: " + err;
    return false;
  }
  // A clean shutdown leaves a data directory that starts without recovery.
  server.Signal(SIGTERM);
  // The copy must wait for the exit: files copied while the server still writes them would not fit
  // together.
  if (!server.Wait(60s)) {
    *why = "the template server did not stop";
    return false;
  }
  std::error_code ec;
  // cp creates data itself but needs its parent directory to exist.
  fs::create_directories(work, ec);
  return copyTree(data, work + "/data", why);
}

// ----- PostgreSQL -----

struct PgPrograms {
  std::string bindir;
  std::string bin(const char* name) const { return bindir + "/" + name; }
};

std::optional<PgPrograms> pgPrograms(std::string* why) {
  // pg_config runs once per process and its answer is kept, also when it failed: bindir then stays
  // empty and each later call reports PostgreSQL as not installed.
  static std::once_flag once;
  static std::string bindir;
  std::call_once(once, [] {
    std::string pg_config = findProgram("pg_config");
    if (pg_config.empty()) return;
    auto r = RunProcess({pg_config, "--bindir"});
    if (r.Exited() && r.exit_code == 0) {
      std::string d = r.out;
      while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
      bindir = d;
    }
  });
  PgPrograms p{bindir};
  if (bindir.empty() || ::access(p.bin("postgres").c_str(), X_OK) != 0 ||
      ::access(p.bin("initdb").c_str(), X_OK) != 0 || ::access(p.bin("psql").c_str(), X_OK) != 0) {
    *why =
        "PostgreSQL is not installed (pg_config --bindir must hold postgres, initdb and psql; "
        "scripts/install-deps installs postgresql and libpq-dev)";
    return std::nullopt;
  }
  return p;
}

ProcessOptions pgClientEnv(std::string stdin_data = "") {
  ProcessOptions po;
  po.stdin_data = std::move(stdin_data);
  po.timeout = 60s;
  // libpq takes the password from here, so psql and pg_basebackup do not prompt. The variables
  // unset below could otherwise point the client at another server, user or database, or change
  // its session options.
  po.env["PGPASSWORD"] = kPgSuperPassword;
  po.env["PGCONNECT_TIMEOUT"] = "20";
  for (const char* v : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGSERVICE",
                        "PGSERVICEFILE", "PGPASSFILE", "PGOPTIONS", "PGSSLMODE", "PGAPPNAME"}) {
    po.unset_env.emplace_back(v);
  }
  return po;
}

std::optional<std::string> psql(const PgPrograms& p, const std::string& socket_dir, int port,
                                const std::string& db, const std::string& sql, std::string* err) {
  // -X skips the user's psqlrc, and -A with -t prints bare rows with | between the fields, as
  // Scalar expects. Without ON_ERROR_STOP, psql would run on past a failed statement and still
  // exit with 0. A directory as host means the Unix socket in it, and the port is part of that
  // socket's file name, so it is needed even without TCP.
  auto r = RunProcess({p.bin("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                       socket_dir, "-p", std::to_string(port), "-U", "postgres", "-d", db},
                      pgClientEnv(sql));
  if (r.Exited() && r.exit_code == 0) return r.out;
  if (err) *err = resultText(r);
  return std::nullopt;
}

std::vector<std::string> pgServerArgs(const PgPrograms& p, const std::string& data,
                                      const std::string& socket_dir, int port, bool tcp) {
  // Empty listen_addresses leave only the Unix socket. pg_stat_statements works only when loaded
  // at server start, so it belongs here as well as in pgRolesSQL. The WAL senders serve
  // pg_basebackup, which takes two connections when it streams the log, and the replicas. A
  // standby may not have fewer of them than its primary, which holds because both get these
  // arguments.
  return {p.bin("postgres"),
          "-D",
          data,
          "-k",
          socket_dir,
          "-p",
          std::to_string(port),
          "-c",
          std::string("listen_addresses=") + (tcp ? "127.0.0.1" : ""),
          "-c",
          "shared_preload_libraries=pg_stat_statements",
          "-c",
          "fsync=off",
          "-c",
          "shared_buffers=16MB",
          "-c",
          "max_wal_senders=4"};
}

// A primary is "ready to accept connections", a standby "ready to accept read-only connections".
constexpr const char* kPgReady = "database system is ready to accept";

std::string pgRolesSQL() {
  std::string s;
  s += std::string("CREATE ROLE ") + kDbAgentUser + " LOGIN PASSWORD " +
       sqlString(kDbAgentPassword, false) + ";\n";
  s += std::string("GRANT pg_monitor TO ") + kDbAgentUser + ";\n";
  // Roles hold for the whole cluster, an extension for one database: this one exists only in the
  // database the script runs in, postgres.
  s += "CREATE EXTENSION pg_stat_statements;\n";
  return s;
}

bool buildPostgresTemplate(const PgPrograms& p, const RunAs& as, const std::string& work,
                           std::string* why) {
  TempDir scratch;
  chownTree(scratch.path(), as);
  // initdb reads this file as the server's account, hence the change of owner that follows.
  std::string pwfile = scratch.WriteFile("pw", std::string(kPgSuperPassword) + "\n");
  chownTree(pwfile, as);
  std::string data = scratch.Path("data");
  auto init = RunProcess(
      asUser(as, {p.bin("initdb"), "-D", data, "-A", "scram-sha-256", "--pwfile=" + pwfile, "-U",
                  "postgres", "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"}),
      ProcessOptions{.timeout = 120s});
  if (!init.Exited() || init.exit_code != 0) {
    *why = "initdb failed: " + resultText(init) + "\n" + tail(init.out);
    return false;
  }
  // The port only names the socket file inside the scratch directory, as TCP is off, so a fixed
  // number cannot clash with another server.
  ChildProcess server(asUser(as, pgServerArgs(p, data, scratch.path(), 5432, false)));
  std::string err;
  if (!server.Start(&err)) {
    *why = "cannot start postgres: " + err;
    return false;
  }
  if (!waitReady(server, kPgReady, why)) return false;
  if (!psql(p, scratch.path(), 5432, "postgres", pgRolesSQL(), &err)) {
    *why = "cannot create the test roles: " + err;
    return false;
  }
  // SIGINT asks for a fast shutdown: sessions are cut off and a shutdown checkpoint is written, so
  // copies of the template start without crash recovery.
  server.Signal(SIGINT);
  if (!server.Wait(60s)) {
    *why = "the template server did not stop";
    return false;
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  return copyTree(data, work + "/data", why);
}

// The state letter of a /proc/<pid>[/task/<tid>]/stat file, 0 when it cannot be read.
char procState(const fs::path& stat_file) {
  const std::string stat = ReadFileOrEmpty(stat_file);
  // "pid (comm) state ...": the command name may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  // The state letter stands two places after the last parenthesis. In "42 (a b) S 1" that
  // parenthesis is at index 7 and the S at index 9.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// A stop signal takes effect when the process's threads next run, which on a loaded machine
// can be after a request of the test has already been answered: wait until every thread shows
// as stopped.
bool waitStopped(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + 10s;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  while (std::chrono::steady_clock::now() < until) {
    bool all = true, any = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::end(it); it.increment(ec)) {
      any = true;
      char state = procState(it->path() / "stat");
      // T means stopped by a signal, t stopped by a tracer. A state of 0 is a thread that ended
      // between the listing and the read, which must not hold up the wait.
      if (state != 'T' && state != 't' && state != 0) all = false;
    }
    if (!any) return false;  // gone
    if (all) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved and another process may take it
// first. Returns 0 on failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ----- MariaDB -----

std::unique_ptr<MariaDB> MariaDB::Start(const Options& opts, std::string* why) {
  // Gives the helpers somewhere to write, since they set *why without testing it.
  std::string dummy;
  if (why == nullptr) why = &dummy;
  auto progs = mariadbPrograms(why);
  if (!progs) return nullptr;
  auto as = runAs("mysql", why);
  if (!as) return nullptr;
  auto tmpl = templateDir(
      "mariadb", stampOf(kMariaDBRecipe, progs->server),
      [&](const std::string& work, std::string* w) {
        return buildMariaDBTemplate(*progs, *as, work, w);
      },
      why);
  if (!tmpl) return nullptr;

  // A port taken by someone else between choosing and binding it fails the start: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<MariaDB> db(new MariaDB);
    // Each attempt has its own directory, copy and port, so nothing of a failed start carries
    // over. After a retry that works, why may still hold the text of the earlier attempt: the
    // returned pointer tells success.
    db->dir_ = serverDir(*as);
    std::string data = db->dir_->Path("data");
    if (!copyTree(*tmpl, data, why)) return nullptr;
    db->port_ = FreeLoopbackPort();
    db->socket_ = db->dir_->Path("mysqld.sock");
    auto argv = mariadbCommon(*progs, *as, data);
    argv.insert(argv.end(),
                {"--socket=" + db->socket_, "--port=" + std::to_string(db->port_),
                 "--bind-address=127.0.0.1", "--pid-file=" + db->dir_->Path("mysqld.pid")});
    if (opts.server_id > 0) argv.push_back("--server-id=" + std::to_string(opts.server_id));
    // An instance that others will replicate from needs the binary log, and a server id different
    // from theirs.
    if (opts.log_bin) {
      argv.push_back("--log-bin=" + db->dir_->Path("binlog"));
    } else {
      argv.emplace_back("--skip-log-bin");
    }
    db->child_ = std::make_unique<ChildProcess>(argv);
    std::string err;
    if (!db->child_->Start(&err)) {
      *why = "cannot start mariadbd: " + err;
      return nullptr;
    }
    if (waitReady(*db->child_, "ready for connections", why)) return db;
    // Only a port conflict is worth another attempt; a different failure would most likely repeat
    // itself.
    if (db->child_->Stderr().find("Bind on TCP/IP port") == std::string::npos) return nullptr;
  }
  return nullptr;
}

MariaDB::~MariaDB() {
  // The data is thrown away: no clean shutdown is needed.
  child_.reset();
}

std::optional<std::string> MariaDB::Exec(const std::string& sql, std::string* err) const {
  std::string why;
  auto progs = mariadbPrograms(&why);
  if (!progs) {
    if (err) *err = why;
    return std::nullopt;
  }
  return mariadbClient(*progs, socket_, sql, err);
}

std::string MariaDB::Scalar(const std::string& sql) const {
  // Takes the first field of the first row: "3\tx\n4\ty\n" gives "3". A failed query, no rows and
  // an empty value all give an empty string; call Exec to tell them apart.
  auto out = Exec(sql);
  if (!out) return "";
  std::string first = out->substr(0, out->find('\n'));
  return first.substr(0, first.find('\t'));
}

double MariaDB::Status(const std::string& name) const {
  // information_schema is read with SELECT, which no SHOW counter counts.
  std::string v =
      Scalar("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" +
             name + "'");
  // -1 stands for a failed query or an unknown variable. A value that is not a number, such as ON,
  // reads as 0. The name goes into the SQL as it is, so it must be a plain variable name.
  return v.empty() ? -1 : std::strtod(v.c_str(), nullptr);
}

bool MariaDB::ReplicateFrom(const MariaDB& primary, std::string* why) {
  // The primary must run with log_bin. A fresh copy has no recorded GTID position, so it replays
  // the primary's binary log from the beginning and also receives what was written before this
  // call.
  std::string sql =
      "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" + std::to_string(primary.port()) +
      ", MASTER_USER='" + kMariaDBReplUser + "', MASTER_PASSWORD='" + kMariaDBReplPassword +
      "', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;\nSTART SLAVE;\n";
  std::string err;
  if (!Exec(sql, &err)) {
    *why = "cannot start replication: " + err;
    return false;
  }
  // A write on the primary that shows up here proves that both threads run.
  if (!primary.Exec("CREATE DATABASE IF NOT EXISTS stv_repl_probe", &err)) {
    *why = "cannot write on the primary: " + err;
    return false;
  }
  auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < until) {
    // IF NOT EXISTS above lets several replicas join one primary: a later one sees the database
    // once it has replayed the first creation.
    if (Scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
               "'stv_repl_probe'") == "1") {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  *why = "the replica did not catch up: " + Exec("SHOW SLAVE STATUS\\G").value_or("") +
         "\nreplica log:\n" + LogTail();
  return false;
}

bool MariaDB::Signal(int sig) {
  if (!child_->Signal(sig)) return false;
  // Only SIGSTOP is waited for; with other signals, true means no more than that the signal was
  // sent.
  return sig != SIGSTOP || waitStopped(child_->pid());
}

std::string MariaDB::LogTail() const { return tail(child_->Stderr()); }

// ----- PostgreSQL -----

std::unique_ptr<Postgres> Postgres::launch(std::unique_ptr<TempDir> dir, const std::string& data,
                                           const Options& opts, std::string* why) {
  auto progs = pgPrograms(why);
  if (!progs) return nullptr;
  auto as = runAs("postgres", why);
  if (!as) return nullptr;
  // dir stays with this function until a server is ready, so destroying a failed pg leaves the
  // data in place for the next attempt. Unlike MariaDB::Start, the attempts share one copy; only
  // the port changes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<Postgres> pg(new Postgres);
    pg->port_ = opts.port > 0 ? opts.port : FreeLoopbackPort();
    pg->socketDir_ = dir->path();
    pg->child_ = std::make_unique<ChildProcess>(
        asUser(*as, pgServerArgs(*progs, data, dir->path(), pg->port_, opts.tcp)));
    std::string err;
    if (!pg->child_->Start(&err)) {
      *why = "cannot start postgres: " + err;
      return nullptr;
    }
    if (waitReady(*pg->child_, kPgReady, why)) {
      pg->dir_ = std::move(dir);
      return pg;
    }
    // The log has to be searched before pg.reset() destroys the child that holds it. A port fixed
    // by the caller is not tried again, as it would still be the same one.
    bool port_taken = pg->child_->Stderr().find("could not bind") != std::string::npos;
    pg.reset();
    if (!port_taken || opts.port > 0) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<Postgres> Postgres::Start(const Options& opts, std::string* why) {
  std::string dummy;
  if (why == nullptr) why = &dummy;
  auto progs = pgPrograms(why);
  if (!progs) return nullptr;
  auto as = runAs("postgres", why);
  if (!as) return nullptr;
  auto tmpl = templateDir(
      "postgres", stampOf(kPostgresRecipe, progs->bin("postgres")),
      [&](const std::string& work, std::string* w) {
        return buildPostgresTemplate(*progs, *as, work, w);
      },
      why);
  if (!tmpl) return nullptr;
  auto dir = serverDir(*as);
  std::string data = dir->Path("data");
  if (!copyTree(*tmpl, data, why)) return nullptr;
  return launch(std::move(dir), data, opts, why);
}

std::unique_ptr<Postgres> Postgres::StartReplica(const Postgres& primary, std::string* why) {
  std::string dummy;
  if (why == nullptr) why = &dummy;
  auto progs = pgPrograms(why);
  if (!progs) return nullptr;
  auto as = runAs("postgres", why);
  if (!as) return nullptr;
  auto dir = serverDir(*as);
  std::string data = dir->Path("data");
  // The base backup runs as the server's account so that the copy is its own, with mode 0700.
  ProcessOptions po = pgClientEnv();
  po.timeout = 120s;
  // -R writes the standby signal file and the connection settings used here, so the server
  // launched on this copy comes up as a standby. It streams over the primary's Unix socket, so the
  // primary needs no TCP. -c fast asks for a checkpoint at once instead of one spread over time.
  auto r = RunProcess(asUser(*as, {progs->bin("pg_basebackup"), "-D", data, "-R", "-X", "stream",
                                   "-c", "fast", "-h", primary.socketDir(), "-p",
                                   std::to_string(primary.port()), "-U", "postgres"}),
                      po);
  if (!r.Exited() || r.exit_code != 0) {
    *why = "pg_basebackup failed: " + resultText(r);
    return nullptr;
  }
  return launch(std::move(dir), data, Options{}, why);
}

Postgres::~Postgres() {
  if (child_ && child_->Running()) {
    // A stopped server cannot shut down.
    SignalAll(SIGCONT);
    // Fast shutdown: the postmaster ends its children and releases its shared memory.
    child_->Signal(SIGINT);
    // The wait is bounded; after 30 seconds at most child_ is destroyed, whether or not the
    // shutdown finished.
    child_->Wait(30s);
  }
  child_.reset();
}

std::optional<std::string> Postgres::Exec(const std::string& sql, const std::string& db,
                                          std::string* err) const {
  std::string why;
  auto progs = pgPrograms(&why);
  if (!progs) {
    if (err) *err = why;
    return std::nullopt;
  }
  return psql(*progs, socketDir_, port_, db, sql, err);
}

std::string Postgres::Scalar(const std::string& sql, const std::string& db) const {
  auto out = Exec(sql, db);
  if (!out) return "";
  // The same rule as in MariaDB::Scalar, with the | that unaligned psql output puts between
  // fields: "3|x" gives "3". A value that holds a | itself is cut there.
  std::string first = out->substr(0, out->find('\n'));
  return first.substr(0, first.find('|'));
}

bool Postgres::Signal(int sig) {
  // Reaches the postmaster alone. After SIGSTOP no new connection is served, but backends already
  // running go on answering; SignalAll stops those as well.
  if (!child_->Signal(sig)) return false;
  return sig != SIGSTOP || waitStopped(child_->pid());
}

bool Postgres::SignalAll(int sig) {
  if (!child_->Running()) return false;
  // The postmaster first, so that it starts no new child meanwhile; then every process it
  // started (each backend runs in a session of its own, so its process group is no help).
  if (!Signal(sig)) return false;
  const pid_t postmaster = child_->pid();
  // For SIGSTOP the postmaster is known to be stopped by now, so the scan below sees a settled set
  // of children.
  std::vector<pid_t> signalled;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended after the listing gives an empty text, which has no parenthesis and is
    // skipped.
    const std::string stat = ReadFileOrEmpty(it->path() / "stat");
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != postmaster) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Only children that took the signal are waited for; one that is already gone does not make
    // the call fail.
    if (::kill(pid, sig) == 0) signalled.push_back(pid);
  }
  if (sig == SIGSTOP) {
    // A child that ended meanwhile counts as stopped.
    for (pid_t pid : signalled) waitStopped(pid);
  }
  return true;
}

std::string Postgres::LogTail() const { return tail(child_->Stderr()); }

CleanPgEnv::CleanPgEnv(const std::string& home) {
  // The names are collected first and removed in a second loop, because unsetenv alters the very
  // array being walked. This changes the environment of the whole process, so no other thread
  // should be using it meanwhile.
  std::vector<std::string> names = {"HOME"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("PG")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    // An unset variable and an empty one are both saved as an empty string, and the destructor
    // leaves both unset.
    saved_.emplace_back(n, v ? v : "");
    ::unsetenv(n.c_str());
  }
  ::setenv("HOME", home.c_str(), 1);
}

CleanPgEnv::~CleanPgEnv() {
  ::unsetenv("HOME");
  // HOME was removed just above, so it does not keep the temporary value when there was none
  // before; otherwise this loop puts the old one back.
  for (const auto& [n, v] : saved_) {
    if (!v.empty()) ::setenv(n.c_str(), v.c_str(), 1);
  }
}

}  // namespace stelvarin::testing
