/*
 * Runs the version and firmware sources one at a time against files written below a temporary
 * root, and compares the emitted gauges and the full error texts. The fixture builds a collector
 * over that root with a manual clock and an empty source table, and run() calls a source directly
 * through the test peer with a fresh emitter. Because the sources accept only files owned by uid
 * 0, the tests are skipped unless they run as root.
 */
#include "collectors/opnsense/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

const char* kVersionPath = "usr/local/opnsense/version/core";
const char* kFirmwarePath = "tmp/pkg_upgrade.json";

struct StatusSource : ::testing::Test {
  testing::TempDir root;
  // The half second makes the age in FirmwareGoodCheck depend on fractions of a second being kept.
  base::Time now = base::FromUnixSeconds(1760000000) + 500ms;
  std::shared_ptr<Collector> c;

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees the null c.
    if (!runningAsRoot()) GTEST_SKIP() << "the files must be owned by uid 0, which needs root";
    TestSeams seams;
    seams.root = root.path();
    seams.clock = testing::ManualClock(now);
    // An optional that holds an empty vector replaces the table with no sources at all; an unset
    // optional would leave the built-in table in place.
    seams.sources = std::vector<source>{};
    c = NewCollectorForTest("fw01", seams, {WithLogger(log::Logger::Discard())});
  }
  std::string write(const char* rel, const std::string& content, int mode = 0644) {
    // A mode given at creation is cut by the umask: under 022, 0664 would become 0644 and the
    // "0664" case would have nothing to refuse. The chmod after it sets the exact bits.
    auto p = root.WriteFile(rel, content, mode);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }
  // Hands back the emitter's gauges even when the source fails, so a test can check what was
  // emitted before the error. Whatever out held before is replaced.
  base::Status run(bool firmware, std::vector<metrics::Metric>& out) {
    emitter em{c.get(), now, {}};
    auto st = firmware ? CollectorTestPeer::collectFirmware(*c, base::Context::Background(), em)
                       : CollectorTestPeer::collectVersion(*c, base::Context::Background(), em);
    out = em.out;
    return st;
  }
};

// Each case prepares the version file in its own way and then expects either one gauge or an exact
// error with no gauge.
TEST_F(StatusSource, VersionCases) {
  struct Case {
    const char* name;
    std::function<void(StatusSource&)> prepare;
    std::string wantError;  // "%s" is the path
    std::string wantVersionLabel;
  };
  const std::vector<Case> cases = {
      {"labels as read",
       [](StatusSource& t) {
         t.write(
             kVersionPath,
             R"({"product_id":"opnsense","product_name":"OPNsense","product_version":" 25.7 "})");
       },
       "", " 25.7 "},
      {"other case",
       [](StatusSource& t) { t.write(kVersionPath, R"({"PRODUCT_VERSION":"25.1"})"); }, "", "25.1"},
      {"blank version",
       [](StatusSource& t) { t.write(kVersionPath, R"({"product_version":"  "})"); },
       "version file has no product_version", ""},
      {"wrong type", [](StatusSource& t) { t.write(kVersionPath, R"({"product_version":25.7})"); },
       "version file is not valid JSON: member \"product_version\" has type number, want string",
       ""},
      {"not json", [](StatusSource& t) { t.write(kVersionPath, "product_version=25.7"); },
       "version file is not valid JSON: invalid JSON: syntax error at byte 1", ""},
      {"0664", [](StatusSource& t) { t.write(kVersionPath, R"({"product_version":"1"})", 0664); },
       "%s is writable by group or others", ""},
      {"other owner",
       [](StatusSource& t) {
         // Content and mode are good here, so the owner is the only thing left to refuse. Any uid
         // other than 0 would do.
         auto p = t.write(kVersionPath, R"({"product_version":"1"})");
         // ASSERT_EQ returns from the lambda only. If chown failed, the case would still go on to
         // run the source, with the failure already recorded.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "%s is not owned by uid 0", ""},
      {"link",
       [](StatusSource& t) {
         // The target is itself an acceptable file, which shows that the link is refused and not
         // what it points to. The expected text is that of ELOOP, which open gives for a final
         // link under O_NOFOLLOW.
         auto real = t.write("real", R"({"product_version":"1"})");
         std::filesystem::create_directories(t.root.Path("usr/local/opnsense/version"));
         std::filesystem::create_symlink(real, t.root.Path(kVersionPath));
       },
       "open %s: Too many levels of symbolic links", ""},
      {"one byte over", [](StatusSource& t) { t.write(kVersionPath, std::string(65537, ' ')); },
       "%s is larger than 65536 bytes", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Clears what the previous case left at the path, such as a file of another owner or a link.
    // Without it create_symlink would fail on the existing file, and a later write could go
    // through the link.
    std::filesystem::remove_all(root.Path("usr"));
    cs.prepare(*this);
    std::vector<metrics::Metric> out;
    auto st = run(false, out);
    if (cs.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Name, "opnsense_info");
      EXPECT_EQ(out[0].Value, 1);
      EXPECT_EQ(out[0].Labels.at("product_version"), cs.wantVersionLabel);
      // Three product labels plus the host label. The count also holds for the case that names
      // only a version, so empty labels are kept.
      EXPECT_EQ(out[0].Labels.size(), 4u);
    } else {
      ASSERT_FALSE(st);
      // A copy, since the path is filled in and the cases are const.
      std::string want = cs.wantError;
      if (auto at = want.find("%s"); at != std::string::npos)
        want.replace(at, 2, root.Path(kVersionPath));
      EXPECT_EQ(st.error().Text(), want);
      EXPECT_TRUE(out.empty());
    }
  }
}

// Keeps the order of emission, so comparing with a list of names checks the order as well as the
// set.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// An ok check emits ten gauges in a fixed order, and the indexes below rely on it.
TEST_F(StatusSource, FirmwareGoodCheck) {
  auto p =
      write(kFirmwarePath,
            R"({"connection":"ok","repository":"ok","needs_reboot":"0","upgrade_needs_reboot":"1",
                     "upgrade_major_version":" 26.1 ","upgrade_packages":[{"name":"a"},{"name":"b"}],
                     "new_packages":[1],"remove_packages":[],"reinstall_packages":["x","y","z"]})");
  // The two entries are access and modification time, in seconds and microseconds, so the file
  // dates from 1759999900.25. With now at 1760000000.5 the age is 100.25, which a double holds
  // exactly.
  struct timeval tv[2] = {{1759999900, 250000}, {1759999900, 250000}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  std::vector<metrics::Metric> out;
  auto st = run(true, out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(names(out),
            (std::vector<std::string>{
                "opnsense_firmware_check_present", "opnsense_firmware_check_ok",
                "opnsense_firmware_check_age_seconds", "opnsense_firmware_upgrade_packages",
                "opnsense_firmware_new_packages", "opnsense_firmware_remove_packages",
                "opnsense_firmware_reinstall_packages", "opnsense_firmware_downgrade_packages",
                "opnsense_firmware_major_upgrade_available", "opnsense_reboot_required"}));
  EXPECT_EQ(out[0].Value, 1);
  EXPECT_EQ(out[1].Value, 1);
  // Compares the whole label set; host comes from the name given to the collector in SetUp.
  EXPECT_EQ(out[1].Labels,
            (metrics::Labels{{"host", "fw01"}, {"connection", "ok"}, {"repository", "ok"}}));
  EXPECT_DOUBLE_EQ(out[2].Value, 100.25);
  EXPECT_EQ(out[3].Value, 2);
  EXPECT_EQ(out[4].Value, 1);
  // An empty array gives 0 here, and the absent downgrade_packages gives the same 0 at index 7.
  EXPECT_EQ(out[5].Value, 0);
  EXPECT_EQ(out[6].Value, 3);
  EXPECT_EQ(out[7].Value, 0);
  EXPECT_EQ(out[8].Value, 1);
  EXPECT_EQ(out[8].Labels.at("version"), "26.1");
  // needs_reboot is "0" in this file, so the 1 comes from upgrade_needs_reboot alone.
  EXPECT_EQ(out[9].Value, 1);
}

TEST_F(StatusSource, FirmwareCases) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> wantNames;
    std::string wantError;
  };
  // What remains when the check is not ok: the package counts and the major upgrade gauge are
  // missing, while the reboot gauge stays.
  const std::vector<std::string> bad = {
      "opnsense_firmware_check_present", "opnsense_firmware_check_ok",
      "opnsense_firmware_check_age_seconds", "opnsense_reboot_required"};
  const std::vector<Case> cases = {
      {"check not ok", R"({"connection":"ok","repository":"error: no route","needs_reboot":"1"})",
       bad, ""},
      {"reboot yes is no reboot", R"({"connection":"ok","repository":"x","needs_reboot":"yes"})",
       bad, ""},
      {"wrong member type",
       R"({"connection":"ok","repository":"ok","upgrade_sets":"26.1"})",
       {},
       "firmware status is not valid JSON: member \"upgrade_sets\" has type string, want array"},
      {"empty connection",
       R"({"connection":"","repository":"ok"})",
       {},
       "firmware status lacks connection/repository fields"},
      {"invalid json",
       R"({"connection":)",
       {},
       "firmware status is not valid JSON: invalid JSON: syntax error at byte 15"},
      {"an array",
       R"(["ok"])",
       {},
       "firmware status is not valid JSON: value of type array is not an object"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    write(kFirmwarePath, cs.content);
    std::vector<metrics::Metric> out;
    auto st = run(true, out);
    if (cs.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(names(out), cs.wantNames);
      // Each case without an error in this table has a check that is not ok, hence 0 at index 1
      // and the short list of names.
      EXPECT_EQ(out[1].Value, 0);
      EXPECT_EQ(out[1].Labels.size(), 3u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), cs.wantError);
      // Parsing comes before the first gauge, so a file that exists but cannot be parsed does not
      // even report itself as present.
      EXPECT_TRUE(out.empty());
    }
  }
  // The label of the offered version with upgrade sets alone is empty, the gauge 1.
  write(kFirmwarePath, R"({"connection":"ok","repository":"ok","upgrade_sets":["base","kernel"]})");
  std::vector<metrics::Metric> out;
  ASSERT_TRUE(run(true, out));
  // Ten gauges show that the check counted as ok; index 8 is the major upgrade and index 9 the
  // reboot.
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[8].Labels.at("version"), "");
  EXPECT_EQ(out[8].Value, 1);
  EXPECT_EQ(out[9].Value, 0);
}

// No file is written, and each test has a fresh root. The kind of error must survive the longer
// text wrapped around it, which the base::Is line checks.
TEST_F(StatusSource, MissingFirmwareFileEmitsPresentZeroThenFails) {
  std::vector<metrics::Metric> out;
  auto st = run(true, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kNotExist));
  EXPECT_EQ(st.error().Text(),
            "no firmware status file (has the OPNsense update check run since boot?): open " +
                root.Path(kFirmwarePath) + ": No such file or directory");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "opnsense_firmware_check_present");
  EXPECT_EQ(out[0].Value, 0);
}

TEST_F(StatusSource, FirmwareFileOverTheCap) {
  auto p = write(kFirmwarePath, "");
  // Extends the empty file to 4194304 + 1 zero bytes without writing them. Zeros are not JSON
  // either, so the size error shows that the cap is applied before parsing.
  ASSERT_EQ(::truncate(p.c_str(), 4194305), 0);
  std::vector<metrics::Metric> out;
  auto st = run(true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), p + " is larger than 4194304 bytes");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
