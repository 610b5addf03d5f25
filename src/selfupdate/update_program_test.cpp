// The installation's update program (packaging/freebsd/apply-update), started through the fake
// daemon as the agent starts it, against the fakes of pkg, service and logger, which note their
// calls in one file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate {
namespace {

struct Program {
  testing::TempDir dir;
  std::string updates = dir.Path("updates");
  std::string kept = updates + "/previous";
  std::string script = dir.Path("apply-update");
  std::string calls = dir.Path("calls");
  std::string pkgDir = dir.Path("pkg");
  std::string serviceDir = dir.Path("service");
  std::string daemonDir = dir.Path("daemon");

  // The program with its updates directory moved into the test's directory, and the wait for
  // the restarted agent cut to start_wait checks 50 ms apart.
  explicit Program(int start_wait = 2) {
    std::string text =
        testing::ReadFileOrEmpty(testing::SourcePath("packaging/freebsd/apply-update"));
    replace(text, "updates_dir=/var/db/stelvarin/updates\n", "updates_dir=" + updates + "\n");
    replace(text, "start_wait=60\n", "start_wait=" + std::to_string(start_wait) + "\n");
    replace(text, "    sleep 1\n", "    sleep 0.05\n");
    dir.WriteFile("apply-update", text, 0755);
    for (const auto& d : {updates, pkgDir, serviceDir, daemonDir}) mkdir(d.c_str(), 0700);
    dir.WriteFile("pkg/installed-version", "3.8.0\n");
    dir.WriteFile("daemon/run", "");
  }
  static void replace(std::string& text, const std::string& fixed, const std::string& with) {
    size_t at = text.find(fixed);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the update program has no line " << fixed;
      return;
    }
    text.replace(at, fixed.size(), with);
  }
  std::string release(const std::string& version) const {
    return dir.WriteFile("updates/stelvarin-agent-" + version + ".pkg", "package bytes");
  }
  testing::ProcessOptions options() const {
    testing::ProcessOptions opts;
    opts.env["PATH"] = testing::SourcePath("tests/fakebin") + ":/usr/bin:/bin";
    opts.env["FAKE_CALLS"] = calls;
    opts.env["FAKE_PKG_DIR"] = pkgDir;
    opts.env["FAKE_SERVICE_DIR"] = serviceDir;
    opts.env["FAKE_DAEMON_DIR"] = daemonDir;
    return opts;
  }
  // Runs the program directly and returns its exit status.
  int run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, options()).exit_code;
  }
  // Starts the program as the agent does, "daemon -f PROGRAM FILE VERSION", and returns the
  // program's exit status.
  int launch(const std::string& file, const std::string& version) const {
    auto r = testing::RunProcess(
        {testing::SourcePath("tests/fakebin/daemon"), "-f", script, file, version}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string status(base::TrimSpace(testing::ReadFileOrEmpty(daemonDir + "/status")));
    return status.empty() ? -1 : std::stoi(status);
  }
  std::vector<std::string> callsOf(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(testing::ReadFileOrEmpty(calls), "\n")) {
      if (line.starts_with(program + " ")) out.push_back(line.substr(program.size() + 1));
    }
    return out;
  }
  // The calls of pkg and service, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(testing::ReadFileOrEmpty(calls), "\n")) {
      if (line.starts_with("pkg ") || line.starts_with("service ")) out.push_back(line);
    }
    return out;
  }
  // What went to the system log, without the tag.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : callsOf("logger")) {
      EXPECT_TRUE(line.starts_with("-t stelvarin-update -- ")) << line;
      out.push_back(line.substr(std::string("-t stelvarin-update -- ").size()));
    }
    return out;
  }
};

TEST(UpdateProgram, KeepsInstallsRestartsAndRollsBack) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> files;  // scenario files of the fakes
    int want_status;
    std::vector<std::string> want_steps;  // KEPTDIR, KEPT and FILE stand in for the paths
    std::string want_last;                // the last line logged
    std::string want_logged = "";         // another line that must be logged
  };
  const std::string create = "pkg create -o KEPTDIR stelvarin-agent";
  const std::string add = "pkg add FILE", reinstall = "pkg add -f KEPT";
  const std::string restart = "service stelvarin restart", status = "service stelvarin status";
  const std::string rolled_back = "; the kept package was reinstalled and the old agent restarted";
  const std::vector<Row> rows = {
      {"good path",
       {},
       0,
       {create, add, restart, status, status},
       "restarted the stelvarin service with 3.9.0"},
      {"the new agent takes a while to come up",
       {{"service/status.1.rc", "3"}},
       0,
       {create, add, restart, status, status, status},
       "restarted the stelvarin service with 3.9.0"},
      {"pkg add fails",
       {{"pkg/add.rc", "3"}, {"pkg/add.stderr", "pkg: conflicting files\n"}},
       3,
       {create, add, reinstall, restart},
       "update failed: installing 3.9.0 did not succeed" + rolled_back,
       "pkg add: pkg: conflicting files"},
      {"the new agent does not start",
       {{"service/status.rc", "1"}},
       4,
       {create, add, restart, status, status, status, reinstall, restart},
       "update failed: the stelvarin service did not run 3.9.0 within 2s" + rolled_back},
      {"the new agent stops right after its start",
       {{"service/status.rc", "1"}, {"service/status.1.rc", "0"}},
       4,
       {create, add, restart, status, status, status, reinstall, restart},
       "update failed: the stelvarin service did not run 3.9.0 within 2s" + rolled_back},
      {"the restart fails",
       {{"service/restart.1.rc", "1"}, {"service/restart.1.stderr", "rc: no such service\n"}},
       4,
       {create, add, restart, reinstall, restart},
       "update failed: restarting the stelvarin service with 3.9.0 did not succeed" + rolled_back,
       "service stelvarin restart: rc: no such service"},
      {"the rollback cannot reinstall",
       {{"pkg/add.rc", "3"}, {"pkg/add-force.rc", "70"}},
       3,
       {create, add, reinstall},
       "update failed: installing 3.9.0 did not succeed; reinstalling the kept package did not "
       "succeed either"},
      {"the old agent does not restart",
       {{"service/status.rc", "1"}, {"service/restart.2.rc", "1"}},
       4,
       {create, add, restart, status, status, status, reinstall, restart},
       "update failed: the stelvarin service did not run 3.9.0 within 2s; the kept package was "
       "reinstalled, but restarting the old agent did not succeed"},
      {"the installed agent cannot be kept",
       {{"pkg/create.rc", "1"}, {"pkg/create.stderr", "pkg: No package(s) matching\n"}},
       2,
       {create},
       "update failed: keeping the installed agent did not succeed; the running agent stays as it "
       "is",
       "pkg create: pkg: No package(s) matching"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Program p;
    for (const auto& [name, content] : r.files) p.dir.WriteFile(name, content);
    std::string file = p.release("3.9.0");
    EXPECT_EQ(p.launch(file, "3.9.0"), r.want_status);

    std::vector<std::string> want;
    for (std::string step : r.want_steps) {
      for (const auto& [word, with] : {std::pair<std::string, std::string>{"KEPTDIR", p.kept},
                                       {"KEPT", p.kept + "/stelvarin-agent-3.8.0.pkg"},
                                       {"FILE", file}}) {
        if (size_t at = step.find(word); at != std::string::npos)
          step.replace(at, word.size(), with);
      }
      want.push_back(step);
    }
    EXPECT_EQ(p.steps(), want);
    auto logs = p.logged();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), r.want_last);
    if (!r.want_logged.empty()) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), r.want_logged), logs.end()) << r.want_logged;
    }
    // Whatever the outcome, neither the release nor the kept package stays behind.
    EXPECT_FALSE(base::PathExists(file));
    EXPECT_FALSE(base::PathExists(p.kept));
  }
}

TEST(UpdateProgram, RefusesArgumentsWithoutCallingPkgOrRemovingFiles) {
  Program p;
  std::string good = p.release("3.9.0");
  std::string outside = p.dir.WriteFile("stelvarin-agent-3.9.0.pkg", "x");
  std::string linked = p.updates + "/stelvarin-agent-4.0.0.pkg";
  ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {good},
      {good, "3.9.0", "extra"},
      {outside, "3.9.0"},
      {p.updates + "/../stelvarin-agent-3.9.0.pkg", "3.9.0"},
      {good, "3.9.1"},  // not the file of this version
      {p.updates + "/stelvarin-agent-latest.pkg", "latest"},
      {p.updates + "/stelvarin-agent-3.9;reboot.pkg", "3.9;reboot"},
      {p.updates + "/stelvarin-agent-3..9.pkg", "3..9"},
      {p.updates + "/stelvarin-agent-" + std::string(33, '1') + ".pkg", std::string(33, '1')},
      {p.updates + "/stelvarin-agent-5.0.0.pkg", "5.0.0"},  // missing
      {linked, "4.0.0"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(p.run(args), 1) << base::Join(args, " ");
  }
  EXPECT_TRUE(p.steps().empty());
  for (const auto& f : {good, outside, linked}) EXPECT_TRUE(base::PathExists(f)) << f;
}

}  // namespace
}  // namespace stelvarin::selfupdate
