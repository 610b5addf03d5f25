// The service definitions that `cmake --install` lays out: FreeBSD's rc.d script and the systemd
// unit, written from their templates by the same install step, here into a temporary prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::e2e::service {
namespace {

using testing::ProcessResult;

const std::string kAgentBinary = STELVARIN_BINARY;
const std::string kConfig = "/usr/local/etc/stelvarin/stelvarin.conf";

// Runs the install step of the component "service" for one template, with the prefix and the
// agent's directory given, and returns the written file's path.
std::string render(const testing::TempDir& prefix, const std::string& templ,
                   const std::string& file, const std::string& mode, const std::string& sbindir) {
  testing::ProcessOptions opts;
  opts.unset_env = {"DESTDIR"};
  ProcessResult r = testing::RunProcess(
      {STELVARIN_CMAKE, "-DCMAKE_INSTALL_PREFIX=" + prefix.path(),
       "-DSTELVARIN_SERVICE_TEMPLATE=" + testing::SourcePath(templ),
       "-DSTELVARIN_SERVICE_FILE=" + file, "-DSTELVARIN_SERVICE_MODE=" + mode,
       "-DSTELVARIN_SBINDIR=" + sbindir, "-P", testing::SourcePath("cmake/InstallService.cmake")},
      opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return prefix.Path(file);
}

std::string renderRcScript(const testing::TempDir& prefix) {
  return render(prefix, "packaging/freebsd/stelvarin.in", "etc/rc.d/stelvarin", "program", "sbin");
}

bool onPath(const std::string& program) {
  return testing::RunProcess({"sh", "-c", "command -v " + program}).exit_code == 0;
}

// The unit names the agent of the build tree, so that systemd's own check of the unit finds the
// program it starts; it must report nothing at all (an unknown key is only a warning there).
TEST(SystemdUnit, PassesSystemdsCheck) {
  if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir prefix;
  std::string agent_dir(kAgentBinary.substr(0, kAgentBinary.rfind('/')));
  std::string unit = render(prefix, "packaging/linux/stelvarin.service.in",
                            "lib/systemd/system/stelvarin.service", "file", agent_dir);
  EXPECT_EQ(access(unit.c_str(), W_OK | R_OK), 0);
  EXPECT_NE(access(unit.c_str(), X_OK), 0);

  ProcessResult r = testing::RunProcess({"systemd-analyze", "verify", unit});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");

  std::string text = testing::ReadFileOrEmpty(unit);
  EXPECT_NE(text.find("\nExecStart=" + kAgentBinary + " --config " + kConfig + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
}

TEST(RcScript, IsAnExecutablePOSIXShellScript) {
  testing::TempDir prefix;
  std::string script = renderRcScript(prefix);
  EXPECT_EQ(access(script.c_str(), X_OK), 0);
  ProcessResult r = testing::RunProcess({"sh", "-n", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(RcScript, PassesShellCheck) {
  if (!onPath("shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  testing::TempDir prefix;
  ProcessResult r = testing::RunProcess({"shellcheck", "-s", "sh", renderRcScript(prefix)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The script run with rc.subr's entry points stood in for: load_rc_config reads a test's
// rc.conf, check_pidfile finds a process only where the test lists "PIDFILE PROCNAME PID",
// and run_rc_command prints what "start" would run or runs the script's status command.
struct RcRun {
  testing::TempDir dir;
  std::string script;
  std::string running = dir.WriteFile("running", "");
  std::string rcConf = dir.WriteFile("rc.conf", "");

  RcRun() {
    std::string text = testing::ReadFileOrEmpty(renderRcScript(dir));
    const std::string source = "\n. /etc/rc.subr\n";
    size_t at = text.find(source);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the script does not source /etc/rc.subr";
    } else {
      text.replace(at, source.size(), "\n. " + dir.Path("rc.subr") + "\n");
    }
    script = dir.WriteFile("stelvarin", text, 0755);
    dir.WriteFile("rc.subr",
                  "load_rc_config() { . " + rcConf +
                      "; }\n"
                      "check_pidfile() {\n"
                      "  awk -v f=\"$1\" -v p=\"$2\" '$1 == f && $2 == p { print $3 }' " +
                      running +
                      "\n}\n"
                      "run_rc_command() {\n"
                      "  case $1 in\n"
                      "    start) echo \"$command $command_args\"; echo \"$required_files\" ;;\n"
                      "    status) $status_cmd ;;\n"
                      "  esac\n"
                      "}\n");
  }
  ProcessResult run(const std::string& command) const {
    return testing::RunProcess({"sh", script, command});
  }
};

TEST(RcScript, StartsTheInstalledAgentUnderDaemon) {
  RcRun rc;
  const std::string agent = rc.dir.Path("sbin/stelvarin");
  ProcessResult r = rc.run("start");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/usr/sbin/daemon -c -f -S -T stelvarin -R 10 -P /var/run/stelvarin_daemon.pid "
            "-p /var/run/stelvarin.pid " +
                agent + " --config " + kConfig + "\n" + kConfig + "\n");

  rc.dir.WriteFile("rc.conf", "stelvarin_config=/etc/stelvarin-test.conf\n");
  r = rc.run("start");
  EXPECT_NE(r.out.find(agent + " --config /etc/stelvarin-test.conf\n"), std::string::npos) << r.out;
}

// The update program waits for "service stelvarin status" to succeed twice: it must mean that
// the agent runs, not only daemon(8), which goes on restarting an agent that fails at once.
TEST(RcScript, StatusReportsTheAgentItself) {
  RcRun rc;
  const std::string supervisor = "/var/run/stelvarin_daemon.pid /usr/sbin/daemon 100\n";
  const std::string agent = "/var/run/stelvarin.pid " + rc.dir.Path("sbin/stelvarin") + " 101\n";
  const std::string impostor = "/var/run/stelvarin.pid /usr/local/bin/other 101\n";
  struct Case {
    std::string running;
    int status;
    std::string out;
  } cases[] = {
      {supervisor + agent, 0, "stelvarin is running as pid 101.\n"},
      {supervisor, 1, "stelvarin is not running.\n"},
      {agent, 1, "stelvarin is not running.\n"},
      {supervisor + impostor, 1, "stelvarin is not running.\n"},
      {"", 1, "stelvarin is not running.\n"},
  };
  for (const auto& c : cases) {
    rc.dir.WriteFile("running", c.running);
    ProcessResult r = rc.run("status");
    EXPECT_EQ(r.exit_code, c.status) << c.running << r.err;
    EXPECT_EQ(r.out, c.out) << c.running;
  }
}

}  // namespace
}  // namespace stelvarin::e2e::service
