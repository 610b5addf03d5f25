/*
 * Pins the compiled-in catalog to fixed counts, sample entries and per-kind rules, and tries
 * decoding and registration on small made-up inputs. The catalog tests share two views that are
 * each computed once: built() goes through registration and gives the checks by ID, while groups()
 * stops after decoding and so still knows which constructor each check came from. The remaining
 * tests make catalogs of their own, so nothing they register shows up in the shared views. Adding,
 * removing or re-levelling an entry of the data means updating the totals in several tests
 * together.
 */
#include "collectors/cis/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/re2.h"

namespace stelvarin::collectors::cis {

// Read access for tests only: the catalog has no read operation of its own.
struct CatalogTestPeer {
  // Returns a copy made under the shared lock, so the result stays usable after the lock is
  // released and even after the catalog is gone; built() depends on that, because its catalog is a
  // local variable.
  static std::map<std::string, Check, std::less<>> Checks(Catalog& c) {
    std::shared_lock lock(c.mu_);
    return c.checks_;
  }
};

namespace {

using Checks = std::map<std::string, Check, std::less<>>;

// The lambda runs on the first call and later calls reuse its result. It has to use EXPECT rather
// than ASSERT, because ASSERT returns without a value and this lambda returns a map. After a
// failed build the map holds whatever was registered before the fault.
const Checks& built() {
  static const Checks checks = [] {
    Catalog c;
    auto st = BuildCatalog(c, kCatalogData);
    EXPECT_TRUE(st) << st.error().Text();
    return CatalogTestPeer::Checks(c);
  }();
  return checks;
}

const std::vector<CheckGroup>& groups() {
  static const std::vector<CheckGroup> g = [] {
    auto r = DecodeCatalog(kCatalogData);
    EXPECT_TRUE(r) << r.error().Text();
    // On a decoding error the tests get an empty list, so they fail on their counts instead of
    // reading a result that does not exist.
    return r ? *r : std::vector<CheckGroup>{};
  }();
  return g;
}

// Callers must spell out Key, because it cannot be deduced from a lambda passed for a
// std::function parameter. A key seen for the first time starts at 0, so keys that no check has
// are absent from the map, not present with 0.
template <class Key>
std::map<Key, int> countBy(const std::function<Key(const Check&)>& key) {
  std::map<Key, int> out;
  for (const auto& [id, c] : built()) ++out[key(c)];
  return out;
}

TEST(Catalog, HoldsEveryCheckWithItsLevel) {
  // The total must equal the sum of the two levels below, 154 + 74 = 228.
  EXPECT_EQ(built().size(), 228u);
  EXPECT_EQ(countBy<int64_t>([](const Check& c) { return c.Level; }),
            (std::map<int64_t, int>{{1, 154}, {2, 74}}));
}

TEST(Catalog, CountsByKindAndOperator) {
  // Comparing whole maps also catches a kind that is new or misspelt, since it would appear as an
  // extra key. The counts add up to the 228 checks.
  EXPECT_EQ(countBy<std::string>([](const Check& c) { return c.Probe.Kind; }),
            (std::map<std::string, int>{{"file_regex", 44},
                                        {"file_mode", 28},
                                        {"service_enabled", 25},
                                        {"sshd_directive", 24},
                                        {"audit_rule", 20},
                                        {"mount_option", 19},
                                        {"package_installed", 18},
                                        {"sysctl", 14},
                                        {"kernel_module", 13},
                                        {"separate_partition", 7},
                                        {"file_owner", 5},
                                        {"sysctl_persisted", 4},
                                        {"crypto_policy", 2},
                                        {"file_exists", 1},
                                        {"firewalld_state", 1},
                                        {"selinux_mode", 1},
                                        {"selinux_policy", 1},
                                        {"extra_uid_zero", 1}}));
  // The 21 "ne" checks are the 20 made by svcDisabled plus one crypto_policy entry given in full.
  EXPECT_EQ(countBy<std::string>([](const Check& c) { return c.Op; }),
            (std::map<std::string, int>{
                {"eq", 178}, {"mode_at_most", 28}, {"ne", 21}, {"not_contains", 1}}));
  // Operators and expected values per kind.
  EXPECT_EQ(countBy<std::string>([](const Check& c) {
              // Kinds whose expected value differs from entry to entry are folded into "*"; for
              // the others the value is part of the key. So the 44 file_regex checks split into 32
              // that want a match and 12 that want none.
              return c.Probe.Kind + " " + c.Op + " " +
                     (c.Probe.Kind == "file_mode" || c.Probe.Kind == "sshd_directive" ||
                              c.Probe.Kind == "sysctl" || c.Probe.Kind == "file_owner" ||
                              c.Probe.Kind == "sysctl_persisted"
                          ? "*"
                          : c.Expected);
            }),
            (std::map<std::string, int>{{"file_regex eq match", 32},
                                        {"file_regex eq no-match", 12},
                                        {"file_mode mode_at_most *", 28},
                                        {"service_enabled ne enabled", 20},
                                        {"service_enabled eq enabled", 5},
                                        {"sshd_directive eq *", 24},
                                        {"audit_rule eq present", 20},
                                        {"mount_option eq present", 19},
                                        {"package_installed eq installed", 10},
                                        {"package_installed eq absent", 8},
                                        {"sysctl eq *", 14},
                                        {"kernel_module eq disabled", 13},
                                        {"separate_partition eq separate", 7},
                                        {"file_owner eq *", 5},
                                        {"sysctl_persisted eq *", 4},
                                        {"crypto_policy ne LEGACY", 1},
                                        {"crypto_policy not_contains SHA1", 1},
                                        {"file_exists eq absent", 1},
                                        {"firewalld_state eq active", 1},
                                        {"selinux_mode eq enforcing", 1},
                                        {"selinux_policy eq targeted", 1},
                                        {"extra_uid_zero eq none", 1}}));
}

TEST(Catalog, CountsByConstructorAndLevel) {
  // Each pair holds the number of level 1 checks first and of level 2 checks second.
  std::map<std::string, std::pair<int, int>> got;
  std::vector<std::string> order;
  // This walks the decoded groups because a check does not record its constructor, so the
  // registered map could not answer the question.
  for (const auto& g : groups()) {
    order.push_back(g.Constructor);
    for (const auto& c : g.Checks)
      (c.Level == 1 ? got[g.Constructor].first : got[g.Constructor].second)++;
  }
  const std::map<std::string, std::pair<int, int>> want = {
      {"modDisabled", {5, 8}},  {"mountOpt", {19, 0}}, {"separatePartition", {2, 5}},
      {"pkgInstalled", {9, 1}}, {"pkgAbsent", {0, 8}}, {"svcEnabled", {4, 1}},
      {"svcDisabled", {19, 1}}, {"sysctlIs", {14, 0}}, {"sysctlPersisted", {0, 4}},
      {"fileMode", {24, 4}},    {"fileOwner", {5, 0}}, {"fileHas", {21, 11}},
      {"fileLacks", {11, 1}},   {"sshd", {15, 9}},     {"auditRule", {0, 20}},
      {"full", {6, 1}}};
  EXPECT_EQ(got, want);
  // The map above would merge two groups of the same constructor without a trace; the length of
  // the list would not. The 16 are the 15 constructors of the table and "full".
  EXPECT_EQ(order.size(), 16u) << "one group, and so one registration, per constructor";
}

TEST(Catalog, CountsBySection) {
  std::map<std::string, std::pair<int, int>> got;
  for (const auto& [id, c] : built()) {
    // The key is the text before the first dot, so "5.1.22" counts under "5". The pairs are again
    // level 1 first, then level 2.
    auto& p = got[c.Section.substr(0, c.Section.find('.'))];
    (c.Level == 1 ? p.first : p.second)++;
  }
  EXPECT_EQ(got, (std::map<std::string, std::pair<int, int>>{{"1", {47, 14}},
                                                             {"2", {28, 6}},
                                                             {"3", {12, 9}},
                                                             {"4", {2, 0}},
                                                             {"5", {37, 14}},
                                                             {"6", {4, 29}},
                                                             {"7", {24, 2}}}));
}

TEST(Catalog, IDsFollowTheirSectionsAndTitlesTheirForm) {
  // Requires at least two numbers joined by dots: "1.3.1" passes, while "1" or "1.3." does not.
  const RE2 section_re(R"(\d+(\.\d+)+)");
  std::map<std::string, std::vector<std::string>> by_title;
  for (const auto& [id, c] : built()) {
    // The map key and the check's own ID are stored separately, so their agreement is tested
    // rather than assumed.
    EXPECT_EQ(id, c.ID);
    EXPECT_TRUE(RE2::FullMatch(c.Section, section_re)) << id;
    // The ID is derived from the section: "5.1.22" becomes "cis_rhel9_5_1_22" once the dots are
    // replaced below.
    std::string want = "cis_rhel9_" + c.Section;
    if (c.Probe.Kind == "sysctl_persisted") {
      ASSERT_TRUE(c.Section.ends_with(".1")) << id;
      want = "cis_rhel9_" + c.Section.substr(0, c.Section.size() - 2) + "_p";
    }
    std::replace(want.begin(), want.end(), '.', '_');
    EXPECT_EQ(id, want);
    EXPECT_TRUE(c.Title.starts_with("Ensure ")) << id;
    EXPECT_FALSE(c.Rationale.empty()) << id;
    // IDs arrive in the map's string order, so each list of IDs under a title is sorted as well.
    by_title[c.Title].push_back(id);
  }
  std::vector<std::vector<std::string>> repeated;
  for (const auto& [t, ids] : by_title) {
    if (ids.size() > 1) repeated.push_back(ids);
  }
  // Exactly one title may occur twice. The ID ending in 22 stands before the one ending in 9
  // because strings are compared character by character and '2' is less than '9'.
  EXPECT_EQ(repeated,
            (std::vector<std::vector<std::string>>{{"cis_rhel9_5_1_22", "cis_rhel9_5_1_9"}}));
}

// Pairs an expected check with the name of its constructor, which the check itself has no field
// for.
struct FullCheck {
  std::string constructor;
  Check check;
};

TEST(Catalog, ChecksGivenInFull) {
  // The initialisers follow the member order of Check, with the probe's kind, target and arg in
  // the inner braces, so reordering those members would shift the values. The list has at least
  // one entry for each constructor and all seven "full" entries, whose kind, operator and expected
  // value come straight from the data.
  const std::vector<FullCheck> want = {
      {"modDisabled",
       {"cis_rhel9_1_1_1_1",
        "1.1.1.1",
        "Ensure cramfs kernel module is not available",
        1,
        {"kernel_module", "cramfs", ""},
        "eq",
        "disabled",
        "cramfs is an obsolete compressed filesystem. Leaving it loadable widens the kernel attack "
        "surface for no operational benefit on a server."}},
      {"separatePartition",
       {"cis_rhel9_1_1_2_1_1",
        "1.1.2.1.1",
        "Ensure /tmp is a separate partition",
        1,
        {"separate_partition", "/tmp", ""},
        "eq",
        "separate",
        "Without its own partition, /tmp cannot carry nodev/nosuid/noexec, and a user filling it "
        "exhausts the root filesystem."}},
      {"mountOpt",
       {"cis_rhel9_1_1_2_1_2",
        "1.1.2.1.2",
        "Ensure nodev option set on /tmp partition",
        1,
        {"mount_option", "/tmp", "nodev"},
        "eq",
        "present",
        "Device nodes under /tmp are never legitimate and can be used to reach raw devices."}},
      {"fileLacks",
       {"cis_rhel9_1_2_1_2",
        "1.2.1.2",
        "Ensure gpgcheck is globally activated",
        1,
        {"file_regex", "/etc/dnf/dnf.conf", R"x((?m)^\s*gpgcheck\s*=\s*0)x"},
        "eq",
        "no-match",
        "With gpgcheck disabled, dnf installs unsigned packages: a compromised or spoofed mirror "
        "can deliver arbitrary code as root."}},
      {"pkgInstalled",
       {"cis_rhel9_1_3_1",
        "1.3.1",
        "Ensure AIDE is installed",
        1,
        {"package_installed", "aide", ""},
        "eq",
        "installed",
        "Filesystem integrity checking detects unauthorised modification of system binaries and "
        "configuration."}},
      {"sysctlIs",
       {"cis_rhel9_1_5_1",
        "1.5.1",
        "Ensure ASLR is enabled",
        1,
        {"sysctl", "kernel.randomize_va_space", ""},
        "eq",
        "2",
        "Address space layout randomisation is a baseline mitigation against memory-corruption "
        "exploits. Value 2 randomises stack, heap and mmap."}},
      {"full",
       {"cis_rhel9_1_6_1_3",
        "1.6.1.3",
        "Ensure SELinux policy is configured",
        1,
        {"selinux_policy", "", ""},
        "eq",
        "targeted",
        "The targeted policy confines network-facing services. Hosts requiring MLS should override "
        "the expected value rather than waive the check."}},
      {"full",
       {"cis_rhel9_1_6_1_4",
        "1.6.1.4",
        "Ensure the SELinux mode is enforcing",
        1,
        {"selinux_mode", "", ""},
        "eq",
        "enforcing",
        "Permissive mode logs violations but blocks nothing. A host left permissive after "
        "troubleshooting has no mandatory access control at all."}},
      {"full",
       {"cis_rhel9_1_6_2",
        "1.6.2",
        "Ensure system-wide crypto policy is not set to legacy",
        1,
        {"crypto_policy", "", ""},
        "ne",
        "LEGACY",
        "The LEGACY policy re-enables SHA-1 signatures, 1024-bit Diffie-Hellman and other "
        "primitives that are broken or on the edge of practical attack. It is a single setting "
        "that weakens TLS and SSH across the whole host."}},
      {"full",
       {"cis_rhel9_1_6_3",
        "1.6.3",
        "Ensure system-wide crypto policy disables SHA-1 hash and signature support",
        2,
        {"crypto_policy", "", ""},
        "not_contains",
        "SHA1",
        "SHA-1 collisions are practical. Some older estates still need it for legacy peers, which "
        "is exactly the case for an explicit waiver rather than silence."}},
      {"fileLacks",
       {"cis_rhel9_1_7_1",
        "1.7.1",
        "Ensure message of the day is configured properly",
        1,
        {"file_regex", "/etc/motd", R"x((?i)(\\v|\\r|\\m|\\s))x"},
        "eq",
        "no-match",
        "Escape sequences in the banner disclose the OS version and architecture to anyone before "
        "they authenticate, which is free reconnaissance."}},
      {"fileLacks",
       {"cis_rhel9_1_7_2",
        "1.7.2",
        "Ensure local login warning banner is configured properly",
        1,
        {"file_regex", "/etc/issue", R"x((?i)(\\v|\\r|\\m|\\s))x"},
        "eq",
        "no-match",
        "As motd: the pre-login banner should not advertise the platform it protects."}},
      {"fileLacks",
       {"cis_rhel9_1_7_3",
        "1.7.3",
        "Ensure remote login warning banner is configured properly",
        1,
        {"file_regex", "/etc/issue.net", R"x((?i)(\\v|\\r|\\m|\\s))x"},
        "eq",
        "no-match",
        "The network banner is visible to unauthenticated remote users, so version disclosure here "
        "has the widest reach."}},
      {"fileMode",
       {"cis_rhel9_1_7_4",
        "1.7.4",
        "Ensure access to /etc/motd is configured",
        1,
        {"file_mode", "/etc/motd", ""},
        "mode_at_most",
        "0644",
        "A writable motd lets any user with access present arbitrary text to everyone who logs "
        "in."}},
      {"svcDisabled",
       {"cis_rhel9_2_1_1",
        "2.1.1",
        "Ensure autofs services are not in use",
        2,
        {"service_enabled", "autofs.service", ""},
        "ne",
        "enabled",
        "Automounting removable media allows an attacker with physical access to introduce a "
        "filesystem automatically."}},
      {"pkgAbsent",
       {"cis_rhel9_2_2_1",
        "2.2.1",
        "Ensure ftp client is not installed",
        2,
        {"package_installed", "ftp", ""},
        "eq",
        "absent",
        "Removing cleartext clients prevents their casual use and denies an attacker a convenient "
        "transfer tool."}},
      {"svcEnabled",
       {"cis_rhel9_2_4_1_1",
        "2.4.1.1",
        "Ensure cron daemon is enabled and active",
        1,
        {"service_enabled", "crond.service", ""},
        "eq",
        "enabled",
        "Scheduled maintenance and security tasks silently stop running when cron is disabled."}},
      {"full",
       {"cis_rhel9_2_4_1_8",
        "2.4.1.8",
        "Ensure crontab is restricted to authorized users",
        1,
        {"file_exists", "/etc/cron.deny", ""},
        "eq",
        "absent",
        "cron.allow is an explicit allowlist and is preferred; the presence of cron.deny indicates "
        "the weaker denylist model is in use."}},
      {"sysctlPersisted",
       {"cis_rhel9_3_3_1_p",
        "3.3.1.1",
        "Ensure IP forwarding is disabled persistently",
        2,
        {"sysctl_persisted", "net.ipv4.ip_forward", ""},
        "eq",
        "0",
        "A runtime-only setting reverts on reboot. Routers overriding the runtime check should "
        "override this one identically."}},
      {"full",
       {"cis_rhel9_4_1_2",
        "4.1.2",
        "Ensure firewalld service is enabled and running",
        1,
        {"firewalld_state", "", ""},
        "eq",
        "active",
        "An installed but inactive firewall provides no filtering. Hosts standardised on nftables "
        "directly should waive this and enable the nftables checks instead."}},
      {"sshd",
       {"cis_rhel9_5_1_4",
        "5.1.4",
        "Ensure sshd access is configured",
        2,
        {"sshd_directive", "allowusers", ""},
        "eq",
        "unset",
        "An explicit AllowUsers/AllowGroups allowlist limits SSH to named accounts. Expected "
        "'unset' inverts to a finding only when your profile overrides it: set the expected value "
        "to your allowlist."}},
      {"sshd",
       {"cis_rhel9_5_1_9",
        "5.1.9",
        "Ensure sshd GSSAPIAuthentication is disabled",
        2,
        {"sshd_directive", "kerberosauthentication", ""},
        "eq",
        "no",
        "Kerberos authentication in sshd is unused on most estates and adds a parsing surface "
        "reachable before authentication completes."}},
      {"sshd",
       {"cis_rhel9_5_1_16",
        "5.1.16",
        "Ensure sshd MaxStartups is configured",
        1,
        {"sshd_directive", "maxstartups", ""},
        "eq",
        "10:30:60",
        "Throttles concurrent unauthenticated connections, the resource a brute-force tool "
        "consumes first."}},
      {"sshd",
       {"cis_rhel9_5_1_22",
        "5.1.22",
        "Ensure sshd GSSAPIAuthentication is disabled",
        2,
        {"sshd_directive", "gssapiauthentication", ""},
        "eq",
        "no",
        "Unless Kerberos is in use, GSSAPI adds authentication surface for no benefit."}},
      {"fileHas",
       {"cis_rhel9_5_3_3_1_1",
        "5.3.3.1.1",
        "Ensure password failed attempts lockout is configured",
        1,
        {"file_regex", "/etc/security/faillock.conf", R"x((?m)^\s*deny\s*=\s*[1-5]\s*$)x"},
        "eq",
        "match",
        "A lockout threshold of five or fewer attempts is the control that makes online password "
        "guessing impractical."}},
      {"auditRule",
       {"cis_rhel9_6_2_1_1",
        "6.2.1.1",
        "Ensure changes to system administration scope are collected",
        2,
        {"audit_rule", R"x((?m)-w\s+/etc/sudoers)x", ""},
        "eq",
        "present",
        "Changes to sudoers grant or revoke privilege; unlogged edits are how quiet persistence is "
        "established."}},
      {"auditRule",
       {"cis_rhel9_6_2_3_1",
        "6.2.3.1",
        "Ensure the audit configuration is immutable",
        2,
        {"audit_rule", R"x((?m)^\s*-e\s+2)x", ""},
        "eq",
        "present",
        "Mode 2 locks the rule set until reboot, so an intruder who gains root cannot silently "
        "disable auditing of their own subsequent actions. Rule changes then require a reboot: a "
        "real operational cost, and a common waiver."}},
      {"fileOwner",
       {"cis_rhel9_7_1_2",
        "7.1.2",
        "Ensure permissions on /etc/passwd- are configured",
        1,
        {"file_owner", "/etc/passwd-", ""},
        "eq",
        "0:0",
        "Backup copies are routinely overlooked and carry the same account data as the live "
        "file."}},
      {"fileMode",
       {"cis_rhel9_7_1_5",
        "7.1.5",
        "Ensure permissions on /etc/shadow are configured",
        1,
        {"file_mode", "/etc/shadow", ""},
        "mode_at_most",
        "0000",
        "Read access to /etc/shadow yields every local password hash for offline cracking."}},
      {"full",
       {"cis_rhel9_7_2_6",
        "7.2.6",
        "Ensure root is the only UID 0 account",
        1,
        {"extra_uid_zero", "", ""},
        "eq",
        "none",
        R"x(A second UID 0 account is full root access under a name routine review is unlikely to question. Uses a dedicated probe because RE2 cannot express "UID 0 and not root" in a single pattern.)x"}},
  };
  // Guards the table itself: an entry dropped by accident would otherwise just mean fewer
  // comparisons.
  ASSERT_EQ(want.size(), 30u);
  // Indexes the constructor names by ID, joining the two views: the fields come from built(), the
  // constructor from groups().
  std::map<std::string, std::string> ctor_of;
  for (const auto& g : groups()) {
    for (const auto& c : g.Checks) ctor_of[c.ID] = g.Constructor;
  }
  for (const auto& w : want) {
    auto it = built().find(w.check.ID);
    // Must be an ASSERT, because the iterator is dereferenced on the next line.
    ASSERT_NE(it, built().end()) << w.check.ID;
    const Check& c = it->second;
    // An ID missing from the index yields an empty name here, which fails the comparison instead
    // of throwing.
    EXPECT_EQ(ctor_of[c.ID], w.constructor) << c.ID;
    // The fields are compared one at a time so that a failure shows which of them differs, and not
    // just that two long entries are unequal.
    EXPECT_EQ(c.Section, w.check.Section) << c.ID;
    EXPECT_EQ(c.Title, w.check.Title) << c.ID;
    EXPECT_EQ(c.Level, w.check.Level) << c.ID;
    EXPECT_EQ(c.Probe, w.check.Probe) << c.ID;
    EXPECT_EQ(c.Op, w.check.Op) << c.ID;
    EXPECT_EQ(c.Expected, w.check.Expected) << c.ID;
    EXPECT_EQ(c.Rationale, w.check.Rationale) << c.ID;
  }
}

TEST(Catalog, FieldsFollowTheirKindsRules) {
  // Shared by the mount_option and separate_partition checks, so a new mount point has to be added
  // here before either kind may name it.
  const std::set<std::string> mount_points = {"/tmp",     "/dev/shm", "/home",         "/var",
                                              "/var/tmp", "/var/log", "/var/log/audit"};
  // The list is compared with the modes in use at the end of the loop, so it may hold no mode that
  // the catalog does not use.
  const std::set<std::string> modes = {"0000", "0440", "0600", "0640", "0644", "0700", "0750"};
  const std::set<std::string> sshd_words = {"no",   "yes", "INFO", "10:30:60", "/etc/issue.net",
                                            "unset"};
  // These are applied with FullMatch, so they describe the whole text without anchors. A unit
  // needs one of the three suffixes: "crond.service" passes, "crond" does not. A parameter needs
  // at least one dot, as in "net.ipv4.ip_forward".
  const RE2 whole(R"([0-9]+)"), owner(R"([0-9]+:[0-9]+)"), keyword(R"([a-z]+)"),
      unit(R"([A-Za-z0-9@_.-]+\.(service|socket|timer))"), param(R"([a-z0-9_]+(\.[a-z0-9_-]+)+)"),
      name(R"([a-z0-9][a-z0-9_.+-]*)");
  std::set<std::string> used_modes;
  for (const auto& [id, c] : built()) {
    const auto& k = c.Probe.Kind;
    const auto& t = c.Probe.Target;
    const auto& a = c.Probe.Arg;
    // Adds the ID to the message of any failure in this round of the loop, which is why the
    // expectations below do not print it.
    SCOPED_TRACE(id);
    if (k == "file_regex" || k == "file_mode" || k == "file_owner" || k == "file_exists") {
      EXPECT_TRUE(t.starts_with("/")) << t;
    }
    // Only these two kinds use the argument. An audit_rule check carries its pattern in the
    // target, so its argument has to be empty too.
    if (k != "file_regex" && k != "mount_option") {
      EXPECT_EQ(a, "");
    }
    if (k == "file_mode") {
      EXPECT_TRUE(modes.contains(c.Expected)) << c.Expected;
      // Collected for the comparison after the loop, which shows that each listed mode occurs at
      // least once.
      used_modes.insert(c.Expected);
    } else if (k == "mount_option") {
      EXPECT_TRUE(mount_points.contains(t)) << t;
      EXPECT_THAT(a, testing::AnyOf("nodev", "nosuid", "noexec"));
    } else if (k == "separate_partition") {
      EXPECT_TRUE(mount_points.contains(t)) << t;
    } else if (k == "sshd_directive") {
      // Directive names are written in lower case without separators, such as "maxstartups".
      EXPECT_TRUE(RE2::FullMatch(t, keyword)) << t;
      // The value is one of the listed words or a plain number. "10:30:60" has to be listed
      // because its colons keep it from matching as a number.
      EXPECT_TRUE(sshd_words.contains(c.Expected) || RE2::FullMatch(c.Expected, whole))
          << c.Expected;
    } else if (k == "service_enabled") {
      EXPECT_TRUE(RE2::FullMatch(t, unit)) << t;
    } else if (k == "sysctl") {
      EXPECT_TRUE(RE2::FullMatch(t, param)) << t;
      EXPECT_THAT(c.Expected, testing::AnyOf("0", "1", "2"));
    } else if (k == "sysctl_persisted") {
      EXPECT_THAT(c.Expected, testing::AnyOf("0", "1"));
      // It repeats the parameter and value of the runtime check it belongs to.
      auto runtime = built().find(id.substr(0, id.size() - 2));
      // Dropping the two characters "_p" turns "cis_rhel9_3_3_1_p" into "cis_rhel9_3_3_1", the ID
      // of the runtime check. The ASSERT ends the whole test if there is none, before the iterator
      // is used.
      ASSERT_NE(runtime, built().end());
      EXPECT_EQ(runtime->second.Probe.Kind, "sysctl");
      EXPECT_EQ(runtime->second.Probe.Target, t);
      EXPECT_EQ(runtime->second.Expected, c.Expected);
      EXPECT_EQ(runtime->second.Section + ".1", c.Section);
    } else if (k == "file_owner") {
      // Owners are two numbers joined by a colon, such as "0:0", so account names like "root:root"
      // are refused.
      EXPECT_TRUE(RE2::FullMatch(c.Expected, owner)) << c.Expected;
    } else if (k == "kernel_module" || k == "package_installed") {
      EXPECT_TRUE(RE2::FullMatch(t, name)) << t;
    } else if (k == "crypto_policy" || k == "firewalld_state" || k == "selinux_mode" ||
               k == "selinux_policy" || k == "extra_uid_zero") {
      // These kinds observe one thing per host, so they have nothing to name as a target.
      EXPECT_EQ(t, "");
    }
  }
  // Equality works in both directions: a mode outside the list fails, and so does a listed mode
  // that no check uses any more.
  EXPECT_EQ(used_modes, modes);
  // The persisted checks are exactly these four.
  std::vector<std::string> persisted;
  for (const auto& [id, c] : built()) {
    if (c.Probe.Kind == "sysctl_persisted") persisted.push_back(id);
  }
  // Compared without regard to order, because string order puts "cis_rhel9_3_3_10_p" ahead of
  // "cis_rhel9_3_3_1_p" ('0' sorts before '_').
  EXPECT_THAT(persisted, testing::UnorderedElementsAre("cis_rhel9_3_3_1_p", "cis_rhel9_3_3_5_p",
                                                       "cis_rhel9_3_3_7_p", "cis_rhel9_3_3_10_p"));
  // The owner of /etc/passwd- is checked, its mode is not.
  for (const auto& [id, c] : built()) {
    // This alone would also pass if no check had the target; that the owner check exists is
    // established by its entry in ChecksGivenInFull.
    if (c.Probe.Target == "/etc/passwd-") {
      EXPECT_EQ(id, "cis_rhel9_7_1_2");
    }
  }
}

// The leading inline flag group of a pattern: "m", "i" or "" for none.
std::string flagsOf(const std::string& pattern) {
  // Only these two exact prefixes are recognised. A combined group such as "(?im)" would be
  // counted under "", together with patterns that have no flags.
  if (pattern.starts_with("(?m)")) return "m";
  if (pattern.starts_with("(?i)")) return "i";
  return "";
}

TEST(Catalog, PatternsCompileWithTheirFlags) {
  std::map<std::string, int> file_flags, audit_flags;
  for (const auto& [id, c] : built()) {
    // The pattern's place depends on the kind: Arg for file_regex, Target for audit_rule. Checks
    // of other kinds hold no pattern and are skipped.
    const std::string* pattern = nullptr;
    if (c.Probe.Kind == "file_regex") {
      pattern = &c.Probe.Arg;
      ++file_flags[flagsOf(*pattern)];
    } else if (c.Probe.Kind == "audit_rule") {
      pattern = &c.Probe.Target;
      ++audit_flags[flagsOf(*pattern)];
    } else {
      continue;
    }
    // Quiet keeps RE2 from logging a bad pattern itself; the failure is reported on the next line,
    // together with the check's ID.
    RE2 re(*pattern, RE2::Quiet);
    EXPECT_TRUE(re.ok()) << id << ": " << re.error();
  }
  // The counts add up to the 44 file_regex checks. The three with "i" are the banner patterns
  // tested next.
  EXPECT_EQ(file_flags, (std::map<std::string, int>{{"m", 36}, {"i", 3}, {"", 5}}));
  EXPECT_EQ(audit_flags, (std::map<std::string, int>{{"m", 20}}));
}

TEST(Catalog, BannerPatternsFindEscapeSequences) {
  struct Case {
    std::string text;
    bool match;
  };
  // In these literals "\\r" is a backslash followed by the letter r, not a carriage return. The
  // upper-case forms match because the pattern ignores case, while "vrms" has the letters but no
  // backslash. The last case is a backslash followed by a real newline, which is none of the four
  // letters.
  const std::vector<Case> cases = {{"Kernel \\r on an \\m\n", true},
                                   {"\\v", true},
                                   {"\\s", true},
                                   {"\\S", true},
                                   {"\\V", true},
                                   {"\\R", true},
                                   {"\\M", true},
                                   {"\\x", false},
                                   {"S", false},
                                   {"vrms", false},
                                   {"Authorised use only.\n", false},
                                   {"", false},
                                   {"\\\n", false}};
  for (const char* id : {"cis_rhel9_1_7_1", "cis_rhel9_1_7_2", "cis_rhel9_1_7_3"}) {
    const Check& c = built().at(id);
    // In the raw string, \\s is the regular expression for a literal backslash and then s. With a
    // single backslash it would mean white space, and ordinary banner text such as "Authorised use
    // only." would match.
    EXPECT_EQ(c.Probe.Arg, R"((?i)(\\v|\\r|\\m|\\s))");
    RE2 re(c.Probe.Arg);
    ASSERT_TRUE(re.ok()) << re.error();
    for (const auto& k : cases) {
      // PartialMatch looks for the sequence anywhere in the text, as in the first case, where it
      // stands in the middle of a line.
      EXPECT_EQ(RE2::PartialMatch(k.text, re), k.match) << id << " on " << k.text;
    }
  }
}

TEST(Catalog, ShellListPatternMatchesOnlyWithoutNologin) {
  // The inputs below are lists of shells, one path to a line. A match means that no line names
  // nologin, so finding the unwanted entry shows up as a failed match.
  RE2 re(built().at("cis_rhel9_5_4_3_1").Probe.Arg);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::PartialMatch("/bin/sh\n/bin/bash\n/usr/bin/bash\n", re));
  // Neither a blank line in the middle nor a missing final newline may spoil the match, and the
  // empty list on the next line matches too.
  EXPECT_TRUE(RE2::PartialMatch("/bin/sh\n\n/bin/zsh", re));
  EXPECT_TRUE(RE2::PartialMatch("", re));
  EXPECT_FALSE(RE2::PartialMatch("/bin/sh\n/sbin/nologin\n/bin/bash\n", re));
  // The entry must also be noticed under another directory and as the last line without a newline.
  EXPECT_FALSE(RE2::PartialMatch("/bin/bash\n/usr/sbin/nologin", re));
}

// Fills in just the two fields that Register examines; the others stay empty.
Check check(std::string id, int64_t level) {
  Check c;
  c.ID = std::move(id);
  c.Level = level;
  return c;
}

TEST(Register, RejectsFaultyChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::vector<Check>> calls;  // the last call fails
    std::string want;
  };
  // Several cases carry two faults to fix the order of the tests: an empty ID with level 7 is
  // reported as an empty ID, and a second "a" with level 0 as a duplicate. The last case shows
  // that quotes and newlines in an ID are escaped in the message.
  const std::vector<Case> cases = {
      {"empty ID", {{check("", 1)}}, "cis: check with empty ID"},
      {"empty ID wins over a bad level", {{check("", 7)}}, "cis: check with empty ID"},
      {"duplicate across calls",
       {{check("a", 1)}, {check("a", 2)}},
       R"(cis: duplicate check ID "a")"},
      {"duplicate within one call",
       {{check("a", 1), check("b", 1), check("a", 1)}},
       R"(cis: duplicate check ID "a")"},
      {"duplicate wins over a bad level",
       {{check("a", 1)}, {check("a", 0)}},
       R"(cis: duplicate check ID "a")"},
      {"level 0", {{check("a", 0)}}, R"(cis: check "a" has invalid level 0)"},
      {"level 3", {{check("a", 1), check("b", 3)}}, R"(cis: check "b" has invalid level 3)"},
      {"negative level", {{check("a", -1)}}, R"(cis: check "a" has invalid level -1)"},
      {"quoted ID",
       {{check("say \"hi\"\n", 1)}, {check("say \"hi\"\n", 1)}},
       R"(cis: duplicate check ID "say \"hi\"\n")"},
  };
  for (const auto& k : cases) {
    // A new catalog for each case, because the cases reuse the same IDs and would otherwise be
    // refused as duplicates of one another.
    Catalog c;
    // Runs all calls but the last, which must succeed. Writing i + 1 < size avoids subtracting
    // from an unsigned size, and with a single call the loop does nothing.
    for (size_t i = 0; i + 1 < k.calls.size(); ++i) ASSERT_TRUE(c.Register(k.calls[i])) << k.name;
    auto st = c.Register(k.calls.back());
    ASSERT_FALSE(st) << k.name;
    EXPECT_EQ(st.error().Text(), k.want) << k.name;
  }
}

TEST(Register, AcceptsChecksWithEmptyFields) {
  Catalog c;
  ASSERT_TRUE(c.Register({check("a", 1), check("b", 2)}));
  // An empty batch succeeds and adds nothing, so the size below is still 2.
  ASSERT_TRUE(c.Register({}));
  EXPECT_EQ(CatalogTestPeer::Checks(c).size(), 2u);
  EXPECT_EQ(CatalogTestPeer::Checks(c).at("b"), check("b", 2));
}

TEST(Decode, RejectsLinesThatDisagreeWithTheirConstructor) {
  // Supplies the last two of the eleven fields. Its leading tab closes the expected field, so each
  // line below stops right after that field, even when the field is empty.
  const std::string title = "\tEnsure x\twhy";
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"modDisabled\tcis_x\t1\t1", "cis: catalog line 1: want 11 fields, got 4"},
      {"nope\tcis_x\t1\t1\t\tt\t\t\t" + title,
       R"(cis: catalog line 1: unknown constructor "nope")"},
      {"modDisabled\tcis_x\t1\tone\t\tt\t\t\t" + title,
       R"(cis: catalog line 1: level "one" is not a whole number)"},
      {"modDisabled\tcis_x\t1\t1\tsysctl\tt\t\t\t" + title,
       "cis: catalog line 1: modDisabled fixes the kind and the operator"},
      {"svcDisabled\tcis_x\t1\t1\t\tt\t\teq\t" + title,
       "cis: catalog line 1: svcDisabled fixes the kind and the operator"},
      {"modDisabled\tcis_x\t1\t1\t\tt\targ\t\t" + title,
       "cis: catalog line 1: modDisabled takes no arg"},
      {"fileHas\tcis_x\t1\t1\t\t/f\tp\t\tmatch" + title,
       "cis: catalog line 1: fileHas fixes the expected value"},
  };
  for (const auto& k : cases) {
    auto r = DecodeCatalog(k.line + "\n");
    ASSERT_FALSE(r) << k.line;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  // The comment and the blank line must be skipped without producing a group. The data line fills
  // only target and expected; the "sysctl" and "eq" in the result below come from the constructor.
  auto ok = DecodeCatalog("# comment\n\nsysctlIs\tcis_x\t1\t1\t\tkernel.a\t\t\t2" + title + "\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Constructor, "sysctlIs");
  EXPECT_EQ((*ok)[0].Checks,
            (std::vector<Check>{
                {"cis_x", "1", "Ensure x", 1, {"sysctl", "kernel.a", ""}, "eq", "2", "why"}}));
}

TEST(InitCatalogDeathTest, FaultyCatalogEndsTheProcess) {
  // Both lines decode without error, and the clash appears only on registration: the pkgAbsent
  // group goes in first, then the pkgInstalled group brings the same ID. This shows that IDs must
  // be unique across constructors.
  const std::string dup =
      "pkgAbsent\tcis_a\t1\t2\t\tftp\t\t\t\tEnsure a\tr\n"
      "pkgInstalled\tcis_a\t1\t1\t\taide\t\t\t\tEnsure b\tr\n";
  // The statement runs in a child process, so _exit ends that process and not the test run. The
  // line break inside the raw string matches the newline written after the error text.
  EXPECT_EXIT(
      {
        Catalog c;
        InitCatalogOrExit(c, dup);
      },
      testing::ExitedWithCode(1), R"(^cis: duplicate check ID "cis_a"
$)");
}

TEST(InitCatalog, BuildsTheCompiledInCatalog) {
  // A failure here would not be reported as a failed expectation: InitCatalogOrExit would end the
  // test program itself with status 1.
  Catalog c;
  InitCatalogOrExit(c, kCatalogData);
  EXPECT_EQ(CatalogTestPeer::Checks(c).size(), 228u);
}

}  // namespace
}  // namespace stelvarin::collectors::cis
