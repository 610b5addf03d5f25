#include "cmd/stelvarin/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/build_info.h"
#include "base/file.h"
#include "cmd/stelvarin/usage.h"
#include "platform/host.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::cmd {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/stelvarin");
  std::ostringstream out, err;
  int status = Run(words, out, err);
  return {status, out.str(), err.str()};
}

TEST(Usage, ExactText) {
  std::ostringstream out;
  WriteUsage(out, "/opt/bin/stelvarin");
  EXPECT_EQ(out.str(),
            "Stelvarin Agent - infrastructure and security monitoring\n"
            "\n"
            "Usage: /opt/bin/stelvarin [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  --config PATH, -c PATH\n"
            "        Path to configuration file (default: "
            "/usr/local/etc/stelvarin/stelvarin.conf)\n"
            "  --version\n"
            "        Show version information and exit\n"
            "  --create-config\n"
            "        Create example configuration file and exit\n"
            "  --service-debug\n"
            "        Run in Windows service debug mode (Windows only)\n"
            "  --help, -h\n"
            "        Show this help message\n");
}

TEST(Version, BlockWithTwelveCharacterLabels) {
  std::ostringstream out;
  WriteVersion(out);
  EXPECT_EQ(out.str(),
            std::string("Stelvarin Agent\n") + "Version:    " + base::BuildVersion() +
                "\nBuild Date: " + base::BuildDate() + "\nGit Commit: " + base::BuildCommit() +
                "\nToolchain:  " + ToolchainName() + "\nPlatform:   " + platform::BuildOS() + "/" +
                platform::BuildArch() + "\n");
  EXPECT_THAT(ToolchainName(), ::testing::StartsWith("gcc 12"));
}

TEST(Run, OneShotOrderVersionPlantCreate) {
  testing::TempDir dir;
  const std::string conf = dir.Path("agent.conf");
  Outcome o =
      run({"--create-config", "--plant-canaries", dir.Path("decoys"), "--version", "-c", conf});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, ::testing::StartsWith("Stelvarin Agent\nVersion:"));
  EXPECT_FALSE(base::PathExists(conf));

  o = run({"--create-config", "--plant-canaries", dir.Path("decoys"), "-c", conf});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Could not plant canaries: decoy planting is not available in this build\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(base::PathExists(conf));

  o = run({"--create-config", "--plant-canaries=", "-c", conf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created configuration file: " + conf +
                       "\nPlease edit the file with your credentials and restart the agent:\n"
                       "  1. Set your tenant_id (10-character string)\n"
                       "  2. Set your api_key (" +
                       base::ApiKeyPrefix() +
                       "...)\n"
                       "  3. Start the agent: stelvarin\n");
  EXPECT_TRUE(base::PathExists(conf));

  o = run({"--create-config", "-c", conf});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Failed to create configuration file: " + conf +
                       " already exists; refusing to overwrite it (remove it first to "
                       "regenerate)\n");
}

TEST(Run, ServiceDebugChangesNothing) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  Outcome plain = run({"-c", missing});
  Outcome debug = run({"--service-debug", "-c", missing});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(debug.status, plain.status);
  EXPECT_EQ(debug.out, plain.out);
  EXPECT_EQ(debug.err, plain.err);
}

}  // namespace
}  // namespace stelvarin::cmd
