// Black-box tests of the stelvarin command line: they run the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/file.h"
#include "base/strings.h"
#include "collectors/tripwire/tripwire.h"
#include "config/config.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::e2e {
namespace {

using testing::ProcessResult;
using ::testing::StartsWith;

// Starts the built agent as a child process with chosen options and compares its exit status,
// standard output and standard error with expected texts. Every test goes through one helper that
// prepends the binary's path, and tests that need files make them in a temporary directory of
// their own, so no test depends on another having run. Two builders supply the help text and a
// loadable configuration. The statuses pinned here are 0 for a finished request, 1 for a
// configuration or file that cannot be used, and 2 for a malformed command line.
const std::string kAgentBinary = STELVARIN_BINARY;

// The arguments come by value, so inserting the binary's path changes only this copy. The checks
// are EXPECT rather than ASSERT because ASSERT needs a function returning void; after a failed
// start or a timeout the result still goes back and the caller's own checks run too.
ProcessResult stelvarin(std::vector<std::string> args) {
  args.insert(args.begin(), kAgentBinary);
  ProcessResult r = testing::RunProcess(args);
  EXPECT_EQ(r.start_error, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

// The help names the program by the path it was started with, so the text is built around
// kAgentBinary. Callers compare it whole: a changed word or option in the agent's help must be
// changed here as well.
std::string usage() {
  return "Stelvarin Agent - infrastructure and security monitoring\n\n"
         "Usage: " +
         kAgentBinary +
         " [OPTIONS]\n\n"
         "Options:\n"
         "  --config PATH, -c PATH\n"
         "        Path to configuration file (default: /usr/local/etc/stelvarin/stelvarin.conf)\n"
         "  --version\n"
         "        Show version information and exit\n"
         "  --create-config\n"
         "        Create example configuration file and exit\n"
         "  --service-debug\n"
         "        Run in Windows service debug mode (Windows only)\n"
         "  --help, -h\n"
         "        Show this help message\n";
}

// The tenant_id has exactly the ten characters that validation demands, and the key starts with
// the prefix taken from the base library. Text in extra is appended after a line break, so it must
// consist of whole lines, each ending in its own break.
std::string validConfig(const std::string& extra = "") {
  return std::string("tenant_id: abcdefghij\napi_key: ") + base::ApiKeyPrefix() + "key\n" + extra;
}

TEST(Cli, HelpPrintsUsageOnStandardErrorAndExitsZero) {
  // Long options work with one dash as well as two, hence "-help" beside "--help".
  for (const char* word : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(word);
    ProcessResult r = stelvarin({word});
    EXPECT_EQ(r.exit_code, 0);
    // Help goes to standard error even though it was asked for and the exit status is 0.
    EXPECT_EQ(r.err, usage());
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, VersionBlock) {
  ProcessResult r = stelvarin({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = base::Split(r.out, "\n");
  // Six printed lines, each ended by a break, split into seven parts, the last one empty. This
  // must be an ASSERT, since the indexing below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Stelvarin Agent");
  EXPECT_EQ(lines[1], std::string("Version:    ") + base::BuildVersion());
  EXPECT_EQ(lines[2], std::string("Build Date: ") + base::BuildDate());
  EXPECT_EQ(lines[3], std::string("Git Commit: ") + base::BuildCommit());
  // The tool chain and platform of this build, spelled out from the compiler's own macros.
  EXPECT_EQ(lines[4], "Toolchain:  gcc " + std::to_string(__GNUC__) + "." +
                          std::to_string(__GNUC_MINOR__) + "." +
                          std::to_string(__GNUC_PATCHLEVEL__));
#if defined(__linux__) && defined(__x86_64__)
  // The architecture is printed as amd64 where the compiler says x86_64, and below as arm64 for
  // aarch64. A build for any other pair stops at the #error until its expected line is added.
  EXPECT_EQ(lines[5], "Platform:   linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(lines[5], "Platform:   linux/arm64");
#elif defined(__FreeBSD__) && defined(__x86_64__)
  EXPECT_EQ(lines[5], "Platform:   freebsd/amd64");
#else
#error "no expected platform line for this build"
#endif
  EXPECT_EQ(lines[6], "");
  // Every value starts in column 13.
  for (size_t i = 1; i <= 5; ++i) {
    // The index counts from 0, so 12 is column 13. In "Version:    " the colon is at 7, the search
    // starts at 8, skips four spaces and stops at 12.
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find(':') + 1), 12u) << lines[i];
  }
}

TEST(Cli, FlagErrorsExitTwoWithReasonAndUsage) {
  // Messages name the flag with a single dash however it was typed, and without its value:
  // "--bogus" is reported as -bogus and "-x=1" as -x. Three dashes or an empty name before "=" are
  // syntax errors, so there the argument is quoted as it was given.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--plant-canaries"}, "flag needs an argument: -plant-canaries"},
      {{"--version=maybe"}, "invalid value \"maybe\" for flag -version: parse error"},
      {{"--create-config=2"}, "invalid value \"2\" for flag -create-config: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=config"}, "bad flag syntax: -=config"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    ProcessResult r = stelvarin(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, reason + "\n" + usage());
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, MissingConfigurationGivesHints) {
  testing::TempDir dir;
  const std::string missing = dir.Path("stelvarin.conf");
  ProcessResult r = stelvarin({"-c", missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Configuration file not found at " + missing + "\n");
  // The error goes to standard error and the advice to standard output. The advice uses the plain
  // command name, not the path the program was started with as the help does.
  EXPECT_EQ(r.out,
            "To create a configuration file, run:\n"
            "  stelvarin --create-config\n"
            "Then edit the file to provide your tenant_id and api_key.\n");
}

TEST(Cli, InvalidConfigurationExitsOneWithTheMessage) {
  testing::TempDir dir;
  std::string conf = dir.WriteFile("stelvarin.conf", "tenant_id: abc\napi_key: x\n");
  ProcessResult r = stelvarin({"--config", conf});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Configuration error: configuration validation failed: tenant_id must be exactly 10 "
            "characters, got 3\n");
  EXPECT_EQ(r.out, "");

  // Level names are case-sensitive: "Debug" is refused although "debug" is among the accepted
  // words.
  conf = dir.WriteFile("stelvarin.conf", validConfig("log_level: Debug\n"));
  r = stelvarin({"--config", conf});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Configuration error: configuration validation failed: invalid log_level: Debug (must "
            "be debug, info, warn, or error)\n");

  conf = dir.WriteFile("stelvarin.conf", "api_key: x\n");
  r = stelvarin({"--config", conf});
  EXPECT_EQ(r.exit_code, 1);
  // An absent tenant_id gives a shorter message, without the "configuration validation failed"
  // part that a present but malformed one gets.
  EXPECT_EQ(r.err, "Configuration error: tenant_id is required\n");
}

// A password with an unencoded "/", "?" or "#" would end the URL's authority early: the user
// name would become the host and the password its port or path, shown in every text of a failed
// request. Such an address is refused before anything is logged or written, and the message
// says what to do without showing the password.
TEST(Cli, AServerURLPasswordWithAnUnencodedDelimiterIsRefused) {
  // The shown field is the delimiter in quotes, as the message prints it, and code holds the hex
  // digits of its percent-encoding, so "/" pairs with 2F.
  struct Row {
    const char* password;
    const char* shown;
    const char* code;
  };
  // Each password ends in "cr-77", the piece that the check on the error text below searches for.
  for (const Row& r : {Row{"s3/cr-77", "\"/\"", "2F"}, Row{"s3?cr-77", "\"?\"", "3F"},
                       Row{"s3#cr-77", "\"#\"", "23"}}) {
    SCOPED_TRACE(r.password);
    testing::TempDir dir;
    const std::string conf = dir.WriteFile(
        "stelvarin.conf", validConfig(std::string("server_url: http://user:") + r.password +
                                      "@127.0.0.1:9\nlog_file: " + dir.Path("stelvarin.log") +
                                      "\nspool_dir: " + dir.Path("spool") +
                                      "\nagent_id_file: " + dir.Path("agent-id") + "\n"));
    ProcessResult r2 = stelvarin({"--config", conf});
    EXPECT_EQ(r2.exit_code, 1);
    EXPECT_EQ(r2.err, std::string("Configuration error: configuration validation failed: "
                                  "server_url holds an unencoded ") +
                          r.shown + " before its \"@\": percent-encode it (as %" + r.code +
                          ") in a user name or password, or the \"@\" (as %40) in a path\n");
    EXPECT_EQ(r2.out, "");
    // The exact comparison above already implies this. Stated separately, the rule still holds if
    // somebody rewords the expected message.
    EXPECT_EQ(r2.err.find("cr-77"), std::string::npos);
    // Nothing was logged or written.
    EXPECT_FALSE(base::PathExists(dir.Path("stelvarin.log")));
    EXPECT_FALSE(base::PathExists(dir.Path("state.json")));
    EXPECT_FALSE(base::PathExists(dir.Path("agent-id")));
  }
}

TEST(Cli, UnusableCACertificateFileStopsStartUp) {
  testing::TempDir dir;
  // The file exists and can be read, so the failure comes from its content and not from a missing
  // path.
  std::string ca = dir.WriteFile("ca.pem", "not a certificate\n");
  std::string conf = dir.WriteFile("stelvarin.conf", validConfig("tls_ca_cert: " + ca + "\n"));
  ProcessResult r = stelvarin({"--config", conf});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("TLS configuration error: "));
  EXPECT_NE(r.err.find(ca), std::string::npos) << r.err;
}

TEST(Cli, LaterConfigOptionWins) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  const std::string invalid = dir.WriteFile("invalid.conf", "tenant_id: abc\napi_key: x\n");
  // Both spellings set the same option. The two files fail with different messages, which shows
  // which one was read: here the invalid one, and the missing one once the order is swapped.
  ProcessResult r = stelvarin({"-c", missing, "--config", invalid});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Configuration error: "));
  r = stelvarin({"--config", invalid, "-c", missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Configuration file not found at " + missing + "\n");
}

TEST(Cli, PlainWordEndsOptionParsing) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  // "--version" after the word is ignored: the configuration is loaded (and missing).
  ProcessResult r = stelvarin({"-c", missing, "run", "--version", "--bogus"});
  // Status 1 shows that neither later option was parsed: "--version" would have given 0 and
  // "--bogus" 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Configuration file not found at " + missing + "\n");
  EXPECT_THAT(r.out, StartsWith("To create a configuration file, run:\n"));
}

TEST(Cli, CreateConfigWritesTheExampleOnce) {
  testing::TempDir dir;
  const std::string conf = dir.Path("stelvarin.conf");
  ProcessResult r = stelvarin({"--create-config", "-c", conf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Created configuration file: " + conf + "\n"));
  struct stat st;
  // If stat failed, st would stay uninitialised, so the test must stop here.
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
  // file is meant to hold the API key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string written = testing::ReadFileOrEmpty(conf);

  // The unedited example does not load.
  r = stelvarin({"-c", conf});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Configuration error: configuration validation failed: tenant_id must be exactly 10 "
            "characters, got 9\n");

  r = stelvarin({"--create-config", "-c", conf});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to create configuration file: " + conf +
                       " already exists; refusing to overwrite it (remove it first to "
                       "regenerate)\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(conf), written);
}

TEST(Cli, VersionWinsOverCreateConfig) {
  testing::TempDir dir;
  const std::string conf = dir.Path("stelvarin.conf");
  ProcessResult r = stelvarin({"--create-config", "--version", "-c", conf});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, StartsWith("Stelvarin Agent\nVersion:    "));
  // The file must not exist: "--create-config" comes first on the command line, yet it has no
  // effect.
  EXPECT_NE(::access(conf.c_str(), F_OK), 0);
}

TEST(Cli, PlantCanariesPrintsAPinnedConfigurationLine) {
  testing::TempDir dir;
  // Neither directory exists in the fresh temporary folder, so planting has to create both levels.
  const std::string decoys = dir.Path("share/Finance");
  ProcessResult r = stelvarin({"--plant-canaries", decoys});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = base::Split(r.out, "\n");
  ASSERT_EQ(lines.size(), 3u) << r.out;  // two lines and the empty rest after the last break
  EXPECT_EQ(lines[0],
            "Planted decoy files. Add them to stelvarin.conf (one line, comma-separated):");
  EXPECT_EQ(lines[2], "");

  // The line, put into a configuration file, loads back as four pinned canaries that match
  // the files on disk.
  const std::string conf = dir.WriteFile("stelvarin.conf", validConfig(lines[1] + "\n"));
  // The configuration is loaded inside the test process by the library's own loader, so the
  // printed line is checked as a setting and not only as text.
  auto cfg = config::LoadConfig(conf);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->TripwireCanaries.size(), 4u);
  // The order matters, since entry i of the setting is compared with name i. The names hold spaces
  // and parentheses, which must survive printing and loading.
  const char* names[] = {"Passwords.txt", "Bank accounts.csv", "Tax return 2025.pdf",
                         "Contract (signed).docx"};
  for (size_t i = 0; i < 4; ++i) {
    auto spec = collectors::tripwire::parseCanary(cfg->TripwireCanaries[i]);
    EXPECT_EQ(spec.path, decoys + "/" + names[i]);
    auto digest = collectors::tripwire::fileHash(spec.path);
    // The digest is read on the next line, so a file that could not be hashed has to end the test
    // here.
    ASSERT_TRUE(digest) << spec.path;
    EXPECT_EQ(spec.pinned, digest->hex) << spec.path;
  }

  // A second planting into the same folder stops at the first decoy and changes nothing.
  const std::string before = testing::ReadFileOrEmpty(decoys + "/Passwords.txt");
  r = stelvarin({"--plant-canaries", decoys});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Could not plant canaries: " + decoys + "/Passwords.txt: "));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::ReadFileOrEmpty(decoys + "/Passwords.txt"), before);
}

}  // namespace
}  // namespace stelvarin::e2e
