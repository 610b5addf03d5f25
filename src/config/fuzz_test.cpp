/*
 * Throws malformed input at LoadConfig and checks that each load ends in a Config or in one of a
 * few known error texts. Generator builds lines from real keys, awkward value pieces and random
 * bytes, and expectKnownOutcome judges the result. One test joins such lines into whole files, the
 * other cuts the example text at many offsets. The seed is fixed, so a failing body turns up again
 * on the next run of the same build.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_test_util.h"

namespace stelvarin::config {
namespace {

// The last entry differs from a real key only in case. The loader matches keys exactly, so it is
// skipped as unknown.
const char* const kKeys[] = {"tenant_id",
                             "customer_id",
                             "api_key",
                             "server_url",
                             "server",
                             "tls_skip_verify",
                             "tls_ca_cert",
                             "log_level",
                             "self_update_window_start",
                             "tripwire_walk_minutes",
                             "vm_parallel_stats",
                             "vm_timeout",
                             "container_stats_interval",
                             "container_runtime",
                             "vm_hypervisor",
                             "proxmox_api",
                             "network_interfaces",
                             "tripwire_folders",
                             "spool_dir",
                             "enable_fim",
                             "enable_security",
                             "enable_vms",
                             "enable_containers",
                             "hostname",
                             "Tenant_ID"};

// Pieces that exercise the value rules: quotes, comments, signs, separators, odd bytes.
const char* const kPieces[] = {
    "\"",   "'",    "#",          " #",      "\t#",      ":",          ",",
    " ",    "+",    "-",          "0",       "5",        "101",        "99999999999999999999",
    "off",  "yes",  "proxmox",    "http://", "https://", "/",          "\r",
    "\xff", "\xc3", "abcdefghij", "stvag_",  "auto",     "containerd", "   "};

// The engine is the only state, so each draw shifts all later ones: adding or reordering a pick
// changes every file generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Line() {
    std::string line;
    switch (pick(4)) {
      case 0:  // a known key with a value made of pieces
        line = std::string(pick(3) == 0 ? "  " : "") + kKeys[pick(std::size(kKeys))] + ":";
        for (int i = 0, n = pick(6); i < n; ++i) line += piece();
        break;
      case 1:  // random bytes
        // The bytes may include a line feed, so one call can yield several lines of the file.
        for (int i = 0, n = pick(40); i < n; ++i) line += static_cast<char>(pick(256));
        break;
      case 2:  // pieces only
        for (int i = 0, n = pick(10); i < n; ++i) line += piece();
        break;
      default:  // a comment or a blank line
        line = pick(2) ? "# comment: value" : "";
        break;
    }
    // Truncate some lines at a random byte.
    if (!line.empty() && pick(4) == 0) line.resize(pick(static_cast<int>(line.size())));
    return line;
  }

  // Returns a number from 0 to n - 1, so n must be at least 1; this is why Line tests for an empty
  // string before it picks a new length. For example, pick(6) gives 0 to 5.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int pick(size_t n) { return pick(static_cast<int>(n)); }

 private:
  std::string piece() {
    // A NUL cannot be an entry of kPieces, whose items are read as C strings and would end at it.
    if (pick(8) == 0) return std::string(1, '\0');
    return kPieces[pick(std::size(kPieces))];
  }
  std::mt19937 rng_;
};

// Success passes whatever was loaded. The open error is not in the list, so a file that could not
// be opened fails the test instead of passing for a bad line.
void expectKnownOutcome(const base::Result<Config>& c, const std::string& body) {
  if (c) return;
  const std::string& text = c.error().Text();
  bool known = text == "tenant_id is required" || text == "api_key is required" ||
               text.starts_with("configuration validation failed: ") ||
               text.starts_with("error reading config file: ");
  EXPECT_TRUE(known) << text << "\nfile:\n" << body;
}

// A few thousand random and truncated lines: loading never crashes and every failure is one of
// the loader's own messages.
TEST(LoadConfigFuzz, RandomAndTruncatedLines) {
  ConfigDir d;
  Generator gen(20240611);
  int loaded = 0;
  for (int file = 0; file < 500; ++file) {
    std::string body = gen.pick(2) ? ConfigDir::ValidHead() : "";
    for (int i = 0, n = 1 + gen.pick(15); i < n; ++i) {
      body += gen.Line();
      body += gen.pick(5) == 0 ? "\r\n" : "\n";
    }
    // The body ends in a line feed at this point, so the 70000 bytes form a last line of their
    // own, longer than the 65536 limit, and the load ends in a reading error.
    if (gen.pick(20) == 0) body += std::string(70000, 'x');
    auto c = d.Load(body);
    expectKnownOutcome(c, body);
    if (c) ++loaded;
  }
  // Without this the test could pass even if every generated file were rejected.
  EXPECT_GT(loaded, 0);
}

// The example file cut at many places, with and without a valid head.
TEST(LoadConfigFuzz, TruncatedExampleFile) {
  ConfigDir d;
  const std::string example = ExampleConfig();
  // With the valid head in front, a tenant_id line from the example comes later and replaces the
  // head's value, so longer cuts can fail even with the head.
  for (size_t cut = 0; cut <= example.size(); cut += 37) {
    std::string part = example.substr(0, cut);
    expectKnownOutcome(d.Load(part), part);
    expectKnownOutcome(d.Load(ConfigDir::ValidHead() + part), part);
  }
}

}  // namespace
}  // namespace stelvarin::config
