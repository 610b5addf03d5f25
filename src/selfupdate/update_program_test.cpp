// The installation's update program (packaging/freebsd/apply-update) with fakes of pkg, service
// and logger that note their calls in one file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate {
namespace {

struct Program {
  testing::TempDir dir;
  std::string updates = dir.Path("updates");
  std::string script = dir.Path("apply-update");
  std::string calls = dir.Path("calls");
  std::string pkgDir = dir.Path("pkg");

  Program() {
    // The program with its updates directory moved into the test's directory.
    std::string text = testing::ReadFileOrEmpty(testing::SourcePath("packaging/freebsd/apply-update"));
    const std::string fixed = "updates_dir=/var/db/stelvarin/updates\n";
    size_t at = text.find(fixed);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the update program names no updates directory";
    } else {
      text.replace(at, fixed.size(), "updates_dir=" + updates + "\n");
    }
    dir.WriteFile("apply-update", text, 0755);
    mkdir(updates.c_str(), 0700);
    mkdir(pkgDir.c_str(), 0700);
  }
  std::string release(const std::string& version) const {
    return dir.WriteFile("updates/stelvarin-agent-" + version + ".pkg", "package bytes");
  }
  testing::ProcessResult run(const std::vector<std::string>& args,
                             std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions opts;
    opts.env = std::move(env);
    opts.env["PATH"] = testing::SourcePath("tests/update-program/fakebin") + ":/usr/bin:/bin";
    opts.env["FAKE_CALLS"] = calls;
    opts.env["FAKE_PKG_DIR"] = pkgDir;
    return testing::RunProcess(argv, opts);
  }
  // The calls of pkg and service, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(testing::ReadFileOrEmpty(calls), "\n")) {
      if (line.starts_with("pkg ") || line.starts_with("service ")) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(testing::ReadFileOrEmpty(calls), "\n")) {
      if (line.starts_with("logger ")) out.push_back(line);
    }
    return out;
  }
};

TEST(UpdateProgram, InstallsThenRestarts) {
  Program p;
  std::string file = p.release("3.9.0");
  auto r = p.run({file, "3.9.0"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(p.steps(), (std::vector<std::string>{"pkg add " + file, "service stelvarin restart"}));
  auto logs = p.logged();
  ASSERT_FALSE(logs.empty());
  for (const auto& l : logs) EXPECT_TRUE(l.starts_with("logger -t stelvarin-update -- ")) << l;
  EXPECT_EQ(logs.front(), "logger -t stelvarin-update -- installing stelvarin-agent 3.9.0 from " + file);
  EXPECT_EQ(logs.back(), "logger -t stelvarin-update -- restarted the stelvarin service with 3.9.0");
}

TEST(UpdateProgram, AFailedInstallationLeavesTheServiceAlone) {
  Program p;
  p.dir.WriteFile("pkg/add.rc", "3\n");
  p.dir.WriteFile("pkg/add.stderr", "pkg: conflicting files\n");
  std::string file = p.release("3.9.0");
  auto r = p.run({file, "3.9.0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(p.steps(), (std::vector<std::string>{"pkg add " + file}));
  auto logs = p.logged();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "logger -t stelvarin-update -- pkg add: pkg: conflicting files");
  EXPECT_EQ(logs.back(), "logger -t stelvarin-update -- update failed: installing 3.9.0 did not "
                         "succeed; the running agent stays as it is");
}

TEST(UpdateProgram, AFailedRestartFails) {
  Program p;
  std::string file = p.release("3.9.0");
  auto r = p.run({file, "3.9.0"}, {{"FAKE_SERVICE_RC", "1"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(p.steps(), (std::vector<std::string>{"pkg add " + file, "service stelvarin restart"}));
}

TEST(UpdateProgram, RefusesArgumentsWithoutCallingPkg) {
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
    auto r = p.run(args);
    EXPECT_NE(r.exit_code, 0) << base::Join(args, " ");
  }
  EXPECT_TRUE(p.steps().empty());
}

}  // namespace
}  // namespace stelvarin::selfupdate
