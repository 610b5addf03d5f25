// Building the agent from a configuration, and the state file it keeps about its posts.
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/agent_test_util.h"
#include "agentid/agentid.h"
#include "base/strings.h"
#include "base/time.h"
#include "collectors/fim/collector.h"
#include "collectors/security/packages.h"
#include "collectors/tripwire/tripwire.h"
#include "tests/support/fake_service.h"
#include "tests/support/json_keys.h"

namespace stelvarin::agent {
namespace {

using namespace std::chrono_literals;
using namespace agenttest;
using ::testing::ElementsAre;

// Matched against whole log messages, both where the warning is expected and where it must be
// absent, so a change of wording has to be made here too.
const char* const kVMWarning =
    "VM monitoring is only supported on Linux systems - collector disabled";

using stelvarin::testing::JsonKeys;

// The mask keeps the permission bits with the setuid, setgid and sticky bits and drops the file
// type. A missing file gives 0, which fails a comparison with 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An RFC 3339 UTC text with whole seconds, within a second of [from, to].
void expectTimeBetween(const base::Json& v, base::Time from, base::Time to) {
  ASSERT_TRUE(v.is_string()) << v;
  std::string text = v.get<std::string>();
  // Ten characters of date, the T, eight of time and the Z make 20. A fraction of a second would
  // make the text longer, and a numeric offset would not end in Z.
  EXPECT_EQ(text.size(), 20u) << text;
  EXPECT_TRUE(text.ends_with("Z")) << text;
  auto t = base::ParseRFC3339(text);
  ASSERT_TRUE(t) << text;
  // The text has no fraction, so a moment 0.7 s into a second is written as the start of that
  // second, which can lie before from. The second of slack absorbs this.
  EXPECT_GE(t->time, from - 1s);
  EXPECT_LE(t->time, to + 1s);
}

// The zone is 5 hours 45 minutes ahead of UTC, so a local time written as UTC misses the allowed
// range by far more than its second of slack. tzset makes the C library take up each change of TZ.
class ConstructionTest : public AgentFixture {
 protected:
  void SetUp() override {
    // Times in the state file are UTC whatever the local zone.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// With a umask of 077 a plain create with mode 0644 would end up as 0600, so the mode check below
// shows that the writer sets the mode itself. The umask is put back before the first assertion
// that could leave the test early.
TEST_F(ConstructionTest, BuildsWithTheDefaultTogglesAndWritesItsFiles) {
  cfg_.Collectors = config::CollectorToggles{};  // the defaults
  ::umask(077);
  // The two clock readings enclose the build, and started_at has to fall between them.
  auto before = clock_.Now();
  // The report transmitter is the real one here: it is built but sends nothing.
  auto opts = options();
  opts.transmitter = nullptr;
  auto made = Agent::New(&cfg_, logger_, "1.2.3-test", opts);
  auto after = clock_.Now();
  ::umask(022);
  ASSERT_TRUE(made) << made.error().Text();
  auto& a = **made;

  // The host collectors come in their order, then the security collectors, then the database
  // collector, registered although no server runs.
  const std::vector<std::string> registered = {"cpu",
                                               "memory",
                                               "system",
                                               "disk",
                                               "network",
                                               "container",
                                               "kubernetes",
                                               "security_auth",
                                               "security_sshconfig",
                                               "security_ports",
                                               "fim",
                                               "opnsense",
                                               "cis",
                                               "security_packages",
                                               "mysql",
                                               "postgresql"};
  // The virtual-machine collector has no entry in this list; its toggle yields the warning checked
  // below. The tripwire is missing because no canary or folder is configured.
  EXPECT_EQ(a.collectorRegistry().ListCollectors(), registered);
  auto created = sink_->WithMsg("Stelvarin agent created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["level"], "INFO");
  EXPECT_EQ(created[0]["hostname"], "test-host");
  EXPECT_EQ(created[0]["collectors"], base::Json(registered));

  auto vm = sink_->WithMsg(kVMWarning);
  ASSERT_EQ(vm.size(), 1u);
  EXPECT_EQ(vm[0]["level"], "WARN");

  // The installation id was created.
  std::string id = testing::ReadFileOrEmpty(cfg_.AgentIDFile);
  ASSERT_FALSE(id.empty());
  // The file's text is trimmed first because only the id itself has to be valid, not the white
  // space around it.
  EXPECT_TRUE(agentid::Valid(base::TrimSpace(id))) << id;
  EXPECT_EQ(count("agent id unavailable; the server identifies this host by its hostname, and a "
                  "rename will show as a new host"),
            0u);

  // The state file lies beside the spool directory, with mode 0644 whatever the umask.
  ASSERT_TRUE(std::filesystem::is_regular_file(statePath()));
  EXPECT_EQ(modeOf(statePath()), 0644u);
  auto doc = stateDoc();
  // last_post_ok_at is not among the keys: it appears with the first successful post, whereas the
  // other last_ fields are present from the start and hold null.
  EXPECT_EQ(JsonKeys(doc), (std::vector<std::string>{
                               "v", "agent_version", "started_at", "pid", "spool",
                               "interval_seconds", "last_post_attempt_at", "last_post_status",
                               "last_error", "events_sent_total", "events_pending"}));
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["agent_version"], "1.2.3-test");
  expectTimeBetween(doc["started_at"], before, after);
  EXPECT_EQ(doc["pid"], ::getpid());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(base::Dump(doc["spool"]),
            R"({"supported":true,"version":1,"dir":")" + cfg_.SpoolDir + R"("})");
  // No settings have been fetched yet, so the file shows the interval the constructor set.
  EXPECT_EQ(doc["interval_seconds"], 60);
  EXPECT_TRUE(doc["last_post_attempt_at"].is_null());
  EXPECT_TRUE(doc["last_post_status"].is_null());
  EXPECT_TRUE(doc["last_error"].is_null());
  EXPECT_EQ(doc["events_sent_total"], 0);
  EXPECT_EQ(doc["events_pending"], 0);
  // The spool directories were made.
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.SpoolDir + "/events"));
}

// Each row gives six toggles and the full list they must produce. In the second row cpu and disk
// are off, which leaves memory, system, network and container in their usual order. The two
// database collectors end every list, even with all toggles off.
TEST_F(ConstructionTest, RegistersTheSwitchedOnCollectorsInOrder) {
  struct Case {
    bool cpu, memory, system, disk, network, container;
    std::vector<std::string> want;
  } cases[] = {
      {true,
       true,
       true,
       true,
       true,
       true,
       {"cpu", "memory", "system", "disk", "network", "container", "mysql", "postgresql"}},
      {false,
       true,
       true,
       false,
       true,
       true,
       {"memory", "system", "network", "container", "mysql", "postgresql"}},
      {true, false, true, true, false, false, {"cpu", "system", "disk", "mysql", "postgresql"}},
      {false, false, true, false, false, false, {"system", "mysql", "postgresql"}},
      {false, false, false, false, false, false, {"mysql", "postgresql"}},
  };
  // cfg_ is shared by the rows, so each one sets all six toggles and nothing carries over from the
  // row before.
  for (const auto& c : cases) {
    cfg_.Collectors.CPU = c.cpu;
    cfg_.Collectors.Memory = c.memory;
    cfg_.Collectors.System = c.system;
    cfg_.Collectors.Disk = c.disk;
    cfg_.Collectors.Network = c.network;
    cfg_.Collectors.Container = c.container;
    auto a = make();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->collectorRegistry().ListCollectors(), c.want);
  }
  // The virtual-machine toggle is off here: no warning.
  EXPECT_EQ(count(kVMWarning), 0u);
}

// Each row is checked three ways: the registered names in order, the split of the log lines into
// active and inactive, and the lines written when the agent shuts down.
TEST_F(ConstructionTest, RegistersTheSecurityCollectorsInTheirOrder) {
  struct Case {
    bool auth, sshconfig, ports, cis, packages;
    std::vector<std::string> want;
  } cases[] = {
      {true,
       true,
       true,
       true,
       true,
       {"security_auth", "security_sshconfig", "security_ports", "cis", "security_packages"}},
      {false, true, false, false, true, {"security_sshconfig", "security_packages"}},
      {true, false, true, true, false, {"security_auth", "security_ports", "cis"}},
      {false, false, false, false, false, {}},
  };
  // The log line each collector writes on closing. The benchmark collector has no entry here, so
  // its closing is not checked.
  const std::pair<const char*, const char*> closing[] = {
      {"security_auth", "auth collector closed"},
      {"security_sshconfig", "ssh config collector closed"},
      {"security_ports", "ports collector closed"},
      {"security_packages", "packages collector closed"},
  };
  for (const auto& c : cases) {
    // The counts and lists below must come from this row's agent alone, so the lines of the
    // previous one are dropped.
    sink_->Clear();
    cfg_.Collectors.SecurityAuth = c.auth;
    cfg_.Collectors.SecuritySSHConfig = c.sshconfig;
    cfg_.Collectors.SecurityPorts = c.ports;
    cfg_.Collectors.CIS = c.cis;
    cfg_.Collectors.SecurityPackages = c.packages;
    cfg_.Collectors.SecurityLangPackages = false;
    // The roots are configured although language packages are off: the collector has to carry both
    // settings, as the getters below show.
    cfg_.LangPackageRoots = {"/opt/apps"};
    auto a = make();
    ASSERT_TRUE(a);
    // A copy takes the database names, because c.want is used again below for the checks that
    // concern only the security group.
    auto want_list = c.want;
    // Always registered, after the security group.
    want_list.emplace_back("mysql");
    want_list.emplace_back("postgresql");
    EXPECT_EQ(a->collectorRegistry().ListCollectors(), want_list);
    if (c.packages) {
      auto p = std::dynamic_pointer_cast<collectors::security::PackagesCollector>(
          a->collectorRegistry().GetCollector("security_packages"));
      ASSERT_TRUE(p);
      EXPECT_FALSE(p->langPackages());
      EXPECT_EQ(p->langRoots(), std::vector<std::string>{"/opt/apps"});
    }
    // The benchmark collector is built only with its toggle on.
    EXPECT_EQ(a->collectorRegistry().GetCollector("cis") != nullptr, c.cis);
    // The benchmark and packages slots are inactive here; the others are active.
    std::vector<std::string> active, inactive, want_active, want_inactive;
    // The lines are read in log order, so the comparisons below also check the order in which the
    // collectors were announced.
    for (const auto& r : sink_->WithMsg("registered security collector")) {
      EXPECT_EQ(r["level"], "INFO");
      active.push_back(r["name"]);
    }
    for (const auto& r :
         sink_->WithMsg("security collector registered but inactive on this platform")) {
      EXPECT_EQ(r["level"], "DEBUG");
      inactive.push_back(r["name"]);
    }
    // The expected lists are split from c.want. In the second row security_sshconfig goes to the
    // active list and security_packages to the inactive one.
    for (const auto& n : c.want) {
      (n == "security_packages" || n == "cis" ? want_inactive : want_active).push_back(n);
    }
    EXPECT_EQ(active, want_active);
    EXPECT_EQ(inactive, want_inactive);
    // Each collector logs with the collector logger and its own type.
    ASSERT_TRUE(a->Shutdown(ctx_));
    // In the third row auth and ports must each log one closing line, and sshconfig and packages
    // none. In the first row packages is inactive but still has to be closed, since closing goes
    // by registration.
    for (const auto& [name, closed] : closing) {
      auto lines = sink_->WithMsg(closed);
      bool wanted = std::find(c.want.begin(), c.want.end(), name) != c.want.end();
      ASSERT_EQ(lines.size(), wanted ? 1u : 0u) << name;
      if (!wanted) continue;
      EXPECT_EQ(lines[0]["component"], "collector");
      EXPECT_EQ(lines[0]["type"], name);
    }
  }
}

// The tripwire has no toggle: a canary or a folder in the configuration registers it, in the
// security group's order, with the configured canaries, folders and state file.
TEST_F(ConstructionTest, TheTripwireIsRegisteredWhenCanariesOrFoldersAreConfigured) {
  // The first build has neither canaries nor folders, so the tripwire must be missing from a list
  // where its neighbours are present.
  cfg_.Collectors.SecurityAuth = false;
  cfg_.Collectors.SecuritySSHConfig = false;
  cfg_.Collectors.SecurityPorts = true;
  cfg_.Collectors.SecurityPackages = true;
  cfg_.Collectors.SecurityLangPackages = false;
  {
    auto a = make();
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->collectorRegistry().ListCollectors(),
        (std::vector<std::string>{"security_ports", "security_packages", "mysql", "postgresql"}));
  }
  cfg_.Collectors.SecurityPorts = false;
  cfg_.Collectors.SecurityPackages = false;
  cfg_.TripwireCanaries = {tmp_.Path("share/Passwords.txt")};
  // The canary is set in both rounds, first without folders and then with one, so the first round
  // shows that a canary alone is enough.
  for (const auto& folders :
       {std::vector<std::string>{}, std::vector<std::string>{tmp_.Path("share")}}) {
    // Cleared in each round, so that exactly one registration line can be expected below.
    sink_->Clear();
    cfg_.TripwireFolders = folders;
    auto a = make();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->collectorRegistry().ListCollectors(),
              (std::vector<std::string>{"tripwire", "mysql", "postgresql"}));
    auto t = std::dynamic_pointer_cast<collectors::tripwire::Collector>(
        a->collectorRegistry().GetCollector("tripwire"));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->canaries().size(), 1u);
    EXPECT_EQ(t->canaries()[0].path, tmp_.Path("share/Passwords.txt"));
    EXPECT_EQ(t->folders(), folders);
    auto registered = sink_->WithMsg("registered security collector");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0]["name"], "tripwire");
  }
  // The remaining case: a folder with no canary also registers the tripwire.
  cfg_.TripwireCanaries = {};
  cfg_.TripwireFolders = {tmp_.Path("share")};
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->collectorRegistry().ListCollectors(),
            (std::vector<std::string>{"tripwire", "mysql", "postgresql"}));
}

// File integrity is registered in its place with the configured options; inside a pod only when
// the configuration asks for it explicitly.
TEST_F(ConstructionTest, FileIntegrityIsRegisteredOutsideAPodOrWhenAskedForExplicitly) {
  testing::TempDir sa;
  sa.WriteFile("token", "a-token");
  // Pod detection reads its environment and service account directory from these options, so the
  // case inside a pod does not depend on where the test runs.
  collectors::k8s::InClusterOptions inside;
  inside.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KUBERNETES_SERVICE_HOST") return "10.0.0.1";
    if (name == "KUBERNETES_SERVICE_PORT") return "443";
    return std::nullopt;
  };
  inside.service_account_dir = sa.path();
  cfg_.Collectors.SecurityPorts = true;
  cfg_.Collectors.FIM = true;
  cfg_.TripwireCanaries = {tmp_.Path("share/Passwords.txt")};
  // Inside a pod the explicit switch decides: without it the collector is left out, with it the
  // collector is registered. Outside a pod it is registered without the switch.
  struct Case {
    bool in_pod, explicit_switch;
    bool want;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    cfg_.FIMExplicit = c.explicit_switch;
    auto opts = options();
    // Only the pod rows replace the detection; the others keep what options() sets up. The lambda
    // copies inside, so it does not refer to this scope.
    if (c.in_pod) opts.catalog.inCluster = [inside] { return collectors::k8s::InCluster(inside); };
    auto made = Agent::New(&cfg_, logger_, "1.2.3-test", opts);
    ASSERT_TRUE(made);
    std::vector<std::string> want = {"security_ports", "tripwire", "mysql", "postgresql"};
    // Position one lies between security_ports and tripwire, so the full list reads
    // security_ports, fim, tripwire, mysql, postgresql.
    if (c.want) want.insert(want.begin() + 1, "fim");
    EXPECT_EQ((*made)->collectorRegistry().ListCollectors(), want) << c.in_pod;
  }

  // The configured options reach the collector; construction touches no file.
  cfg_.FIMExplicit = false;
  cfg_.FIMRealtime = true;
  cfg_.FIMScope = "full";
  cfg_.FIMRoots = {"/srv/app"};
  auto a = make();
  ASSERT_TRUE(a);
  auto f = std::dynamic_pointer_cast<collectors::fim::Collector>(
      a->collectorRegistry().GetCollector("fim"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->manifestPath(), cfg_.FIMManifestPath);
  EXPECT_TRUE(f->realtime());
  EXPECT_EQ(f->scope(), "full");
  // With the scope "full" a configured root is added to the built-in ones and does not replace
  // them. The expected list goes through normalizeRoots because the collector holds its roots in
  // that form.
  auto roots = collectors::fim::fullRoots();
  roots.emplace_back("/srv/app");
  EXPECT_EQ(f->roots(), collectors::fim::normalizeRoots(roots));
  // The manifest must not exist yet: building the agent only hands over the path.
  EXPECT_FALSE(std::filesystem::exists(cfg_.FIMManifestPath));
  auto registered = sink_->WithMsg("registered security collector");
  EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                          [](const base::Json& r) { return r["name"] == "fim"; }));

  // Without a configured path or roots the defaults stay.
  cfg_.FIMManifestPath.clear();
  // An empty path falls back to the default manifest path, and an empty root list leaves just the
  // built-in roots of the scope, here the credential ones.
  cfg_.FIMRoots.clear();
  cfg_.FIMScope = "credentials";
  a = make();
  f = std::dynamic_pointer_cast<collectors::fim::Collector>(
      a->collectorRegistry().GetCollector("fim"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->manifestPath(), collectors::fim::kDefaultManifestPath);
  EXPECT_EQ(f->roots(), collectors::fim::normalizeRoots(collectors::fim::credentialRoots()));
}

// The database collectors get the database settings and the collector logger, and switch
// themselves on when they find a server or the configuration enables them.
TEST_F(ConstructionTest, TheDatabaseCollectorsSwitchThemselvesOn) {
  // An extra collector passed in by the test shows that such collectors follow the databases in
  // the list.
  auto extra = std::make_shared<SnapshotCollector>("late");
  extra_ = {extra};
  // Both hosts point at ports that refuse connections, so a database server running on this
  // machine cannot switch a collector on.
  cfg_.Database.MySQLHost = "127.0.0.1:" + std::to_string(testing::RefusedPort());
  cfg_.Database.PostgreSQLHost = "127.0.0.1:" + std::to_string(testing::RefusedPort());
  // The name has to be registered, because the result of GetCollector is used without a check.
  auto enabled = [](Agent& a, const std::string& name) {
    return a.collectorRegistry().GetCollector(name)->Enabled();
  };
  {
    auto a = make();
    ASSERT_TRUE(a);
    // Registration and being enabled are separate: both databases are listed here although neither
    // is enabled.
    EXPECT_EQ(a->collectorRegistry().ListCollectors(),
              (std::vector<std::string>{"mysql", "postgresql", "late"}));
    EXPECT_FALSE(enabled(*a, "mysql"));
    EXPECT_FALSE(enabled(*a, "postgresql"));
  }
  // The configuration switches enable the collectors even though no server answers.
  cfg_.Database.EnableMySQL = true;
  cfg_.Database.EnablePostgreSQL = true;
  {
    auto a = make();
    ASSERT_TRUE(a);
    EXPECT_TRUE(enabled(*a, "mysql"));
    EXPECT_TRUE(enabled(*a, "postgresql"));
  }
  // With the switches off again, the replaced detect probes are what turns the collectors on in
  // the next build.
  cfg_.Database.EnableMySQL = false;
  cfg_.Database.EnablePostgreSQL = false;
  sink_->Clear();
  auto opts = options();
  opts.catalog.mysqlProbes.detect = [] { return true; };
  opts.catalog.postgresqlProbes.detect = [] { return true; };
  auto a = Agent::New(&cfg_, logger_, "1.2.3-test", opts);
  ASSERT_TRUE(a);
  EXPECT_TRUE(enabled(**a, "mysql"));
  EXPECT_TRUE(enabled(**a, "postgresql"));
  // Each detection must be logged once, by the collector logger and with the type of its own
  // database.
  for (const auto& [msg, type] :
       {std::pair{"MySQL/MariaDB process detected, enabling monitoring", "mysql"},
        std::pair{"PostgreSQL process detected, enabling monitoring", "postgresql"}}) {
    auto detected = sink_->WithMsg(msg);
    ASSERT_EQ(detected.size(), 1u) << msg;
    EXPECT_EQ(detected[0]["component"], "collector");
    EXPECT_EQ(detected[0]["type"], type);
  }
}

// The process collector follows even the databases. Switched off it is missing from the list
// altogether, unlike the databases, which stay registered while disabled.
TEST_F(ConstructionTest, ProcessMonitoringRegistersLast) {
  cfg_.Collectors.CPU = true;
  cfg_.Collectors.Network = true;
  cfg_.Process = {true, 5min, "/agent/processes"};
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->collectorRegistry().ListCollectors(),
            (std::vector<std::string>{"cpu", "network", "mysql", "postgresql", "process"}));
  auto p = a->collectorRegistry().GetCollector("process");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Enabled());

  cfg_.Process.EnableProcessMonitoring = false;
  auto b = make();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->collectorRegistry().ListCollectors(),
            (std::vector<std::string>{"cpu", "network", "mysql", "postgresql"}));
}

// New tests the pointer before it reads any setting, so the caller gets an error with this exact
// text.
TEST_F(ConstructionTest, NoConfiguration) {
  auto a = Agent::New(nullptr, logger_, "1.2.3-test", options());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "configuration cannot be nil");
}

TEST_F(ConstructionTest, HostName) {
  cfg_.Hostname = "edge-7";
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostname(), "edge-7");
  auto custom = sink_->WithMsg("using custom hostname from config");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]["level"], "INFO");
  EXPECT_EQ(custom[0]["hostname"], "edge-7");
  EXPECT_EQ(sink_->WithMsg("Stelvarin agent created").at(0)["hostname"], "edge-7");

  // Without one the system's name is used.
  sink_->Clear();
  cfg_.Hostname.clear();
  // The same call with the same buffer size as in the agent, so even a name that had to be cut
  // short would compare equal.
  char buf[256] = {0};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  auto b = make();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hostname(), buf);
  EXPECT_EQ(count("using custom hostname from config"), 0u);
}

using StateTest = ConstructionTest;

// The posts run in sequence on one agent, and each check builds on the file the earlier ones left:
// a success, a server error, no response and a back-off.
TEST_F(StateTest, RecordsEveryPostAttemptButABackOffRefusal) {
  auto a = make();
  ASSERT_TRUE(a);
  auto t0 = clock_.Now();
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 3), {}));
  auto t1 = clock_.Now();
  auto doc = stateDoc();
  expectTimeBetween(doc["last_post_attempt_at"], t0, t1);
  // On success both times come from the same attempt, so they have to be equal.
  EXPECT_EQ(doc["last_post_ok_at"], doc["last_post_attempt_at"]);
  EXPECT_EQ(doc["last_post_status"], 200);
  EXPECT_TRUE(doc["last_error"].is_null());
  EXPECT_EQ(doc["interval_seconds"], 60);
  // Kept to show that the failure below does not move the time of the last success.
  auto ok_at = doc["last_post_ok_at"];

  // A refusal by the server keeps the last success and records the transmitter's error.
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("g", 0, 3), {}));
  doc = stateDoc();
  EXPECT_EQ(doc["last_post_status"], 500);
  EXPECT_EQ(doc["last_error"], "server returned HTTP 500");
  EXPECT_EQ(doc["last_post_ok_at"], ok_at);

  // No response at all: no status.
  tx_->Script({TransportFailure()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("h", 0, 3), {}));
  doc = stateDoc();
  // The status goes back to null and does not keep the 500 of the previous attempt, so it always
  // belongs to the same attempt as last_error.
  EXPECT_TRUE(doc["last_post_status"].is_null());
  EXPECT_EQ(doc["last_error"], "connection refused");

  // The back-off made no post: the file stays as it was.
  std::string text = testing::ReadFileOrEmpty(statePath());
  tx_->Script({BackingOff()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("i", 0, 3), {}));
  // The whole text is compared, so not even the time of the last attempt may have changed.
  EXPECT_EQ(testing::ReadFileOrEmpty(statePath()), text);
  EXPECT_EQ(modeOf(statePath()), 0644u);
}

// The 600 readings go out in more than one batch, and the two scripted replies answer the first
// two. Had only the outcome of the whole call been recorded, there would be no last success, since
// no earlier post was made.
TEST_F(StateTest, EachBatchIsAnAttempt) {
  auto a = make();
  ASSERT_TRUE(a);
  tx_->Script({Accepted(), ServerError("batch two refused")});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 600), {}));
  auto doc = stateDoc();
  // The first batch's success and the second batch's failure are both on record.
  EXPECT_TRUE(doc["last_post_ok_at"].is_string());
  EXPECT_EQ(doc["last_error"], "batch two refused");
  EXPECT_EQ(doc["last_post_status"], 500);
}

TEST_F(StateTest, FailingWriteWarnsOnce) {
  auto a = make();
  ASSERT_TRUE(a);
  // A directory in the file's place makes every replacement fail the same way.
  ASSERT_TRUE(std::filesystem::remove(statePath()));
  // Renaming a file over a directory fails even for root, which a test based on permissions could
  // not rely on.
  ASSERT_TRUE(std::filesystem::create_directory(statePath()));
  const std::string warn = "could not write agent state file";
  // Each send must still succeed: failing to write the state file does not fail the delivery.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 3), {}));
  }
  auto lines = sink_->WithMsg(warn);
  // Three failed writes in a row give one warning, not three.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["path"], statePath());
  EXPECT_TRUE(lines[0]["error"].is_string());

  // A good write, then the same failure again: warned again.
  ASSERT_TRUE(std::filesystem::remove(statePath()));
  // This write succeeds and ends the run of failures, so the next failure counts as new. The count
  // is still one here and rises to two after the directory is put back.
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("g", 0, 3), {}));
  ASSERT_TRUE(std::filesystem::is_regular_file(statePath()));
  EXPECT_EQ(count(warn), 1u);
  ASSERT_TRUE(std::filesystem::remove(statePath()));
  ASSERT_TRUE(std::filesystem::create_directory(statePath()));
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("h", 0, 3), {}));
  EXPECT_EQ(count(warn), 2u);
  // No temporary files are left behind: the writer names them ".state.json.tmp<N>".
  for (auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".state.json.tmp")) << e.path();
  }
}

}  // namespace
}  // namespace stelvarin::agent

namespace stelvarin::agent {
namespace {

// The agent with its real report transmitter against the fake service, and the self-updater's
// platform seams replaced.
class SelfUpdateWiringTest : public agenttest::AgentFixture {
 protected:
  // The zone matters here because twoAM builds a local time. The agent's server address is set to
  // the fake service, so reports and replies pass through the real HTTP transmitter.
  void SetUp() override {
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    cfg_.ServerURL = svc_->URL();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // The sender is cleared because New attaches the updater hooks only to a transmitter it builds
  // itself. A failed build is reported and gives null, so callers have to check the result before
  // using it.
  std::shared_ptr<Agent> makeWith(selfupdate::Options uopts) {
    auto opts = options();
    opts.transmitter = nullptr;
    opts.updaterOptions = std::move(uopts);
    auto made = Agent::New(&cfg_, logger_, "1.2.3-test", opts);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }
  // Reads the newest report only. The two texts in parentheses tell a report that never arrived
  // from one that lacks the field.
  std::string lastState() const {
    auto recs = svc_->RequestsTo("/agent/data");
    if (recs.empty()) {
      return "(no report)";
    }
    auto j = recs.back().Json();
    return j.contains("self_update") ? j["self_update"].get<std::string>() : "(none)";
  }
  // One report with one reading.
  base::Status report(Agent& a) {
    return a.delivery().transmitMetrics(
        ctx_, {metrics::QuickGaugeWithLabels("test-host", "test_reading", 1, metrics::Labels{})},
        {});
  }
  // Two in the morning local time: mktime applies the zone chosen in SetUp, and tm_isdst of -1
  // leaves daylight saving for it to work out. tm_year counts from 1900 and tm_mon from 0.
  static base::Time twoAM() {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 16;
    tm.tm_hour = 2;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  std::unique_ptr<testing::FakeService> svc_ = testing::FakeService::Start();
};

// The offer travels from the service's reply through the transmitter's hint handler to the updater
// and ends in the replaced apply function, which records the target and installs nothing.
TEST_F(SelfUpdateWiringTest, AnOfferInAReplyReachesTheUpdaterWithItsFiveFields) {
  std::mutex mu;
  std::vector<selfupdate::Target> seen;
  selfupdate::Options u;
  u.support = [] { return selfupdate::Support{true, "", true}; };
  u.clock = testing::ManualClock(twoAM());
  // A random value of 0 leaves no delay to wait out, so the update runs although the manual clock
  // is never moved.
  u.random = [](uint64_t) { return 0; };
  u.apply = [&](const base::Context&, const selfupdate::Target& t, const std::vector<std::string>&,
                const log::Logger&) {
    std::lock_guard l(mu);
    seen.push_back(t);
    return base::Ok();
  };
  const std::string digest(64, 'b');
  // The reply has to be queued before the report is sent, since the offer comes back as the answer
  // to that report.
  svc_->Enqueue(
      "/agent/data",
      testing::FakeReply::Of(200, R"({"success":true,"data":{"agent_update":{"version":"9.0.0",)"
                                  R"("url":"https://dl.example.com/a.pkg","sha256":")" +
                                      digest + R"(","signature":"SIG","certificate":"CERT"}}})"));
  auto a = makeWith(u);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(report(*a));
  EXPECT_EQ(lastState(), "enabled");
  // Waiting comes before taking the lock: apply needs the same mutex, so holding it here would
  // keep the updater from becoming idle.
  ASSERT_TRUE(a->updater().WaitIdle(10s));
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  // Five of the values come from the reply. The second, 1.2.3-test, is the running version that
  // was given to New.
  EXPECT_EQ(seen[0], (selfupdate::Target{"9.0.0", "1.2.3-test", "https://dl.example.com/a.pkg",
                                         digest, "SIG", "CERT"}));
  auto scheduled = sink_->WithMsg("agent update scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0]["component"], "selfupdate");
}

TEST_F(SelfUpdateWiringTest, ReportsCarryTheUpdaterState) {
  {
    auto a = makeWith({});  // this machine has no update program
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(report(*a));
    EXPECT_EQ(lastState(), "unsupported");
  }
  // The same machine now reports "disabled" and not "unsupported", so the configuration switch
  // takes precedence over the platform test.
  cfg_.SelfUpdate.Enabled = false;
  auto a = makeWith({});
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(report(*a));
  EXPECT_EQ(lastState(), "disabled");
}

TEST_F(SelfUpdateWiringTest, ShutdownClosesTheUpdaterFirst) {
  selfupdate::Options u;
  u.support = [] { return selfupdate::Support{true, "", true}; };
  u.clock = testing::ManualClock(twoAM());
  // The largest value below the bound gives the longest delay, and the manual clock stands still,
  // so the update is still waiting when Shutdown is called.
  u.random = [](uint64_t bound) { return bound - 1; };  // a long delay
  std::atomic<int> applied{0};
  u.apply = [&](const base::Context&, const selfupdate::Target&, const std::vector<std::string>&,
                const log::Logger&) {
    ++applied;
    return base::Ok();
  };
  svc_->Enqueue(
      "/agent/data",
      testing::FakeReply::Of(200, R"({"success":true,"data":{"agent_update":{"version":"9.0.0",)"
                                  R"("url":"https://dl.example.com/a.pkg"}}})"));
  auto a = makeWith(u);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(report(*a));
  ASSERT_TRUE(a->Shutdown(ctx_));
  // Shutdown may return before the waiting update has ended, so the log and the counter are read
  // only once the updater is idle.
  ASSERT_TRUE(a->updater().WaitIdle(10s));
  EXPECT_EQ(applied.load(), 0);
  auto lines = sink_->Records();
  // The number of lines serves as "not found", because no valid index reaches it. If either
  // message is missing, one of the comparisons at the end fails.
  size_t abandoned = lines.size(), closed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]["msg"] == "scheduled agent update abandoned: agent stopping") abandoned = i;
    if (lines[i]["msg"] == "shutting down Stelvarin agent") closed = i;
  }
  ASSERT_LT(abandoned, lines.size());
  // The shutdown message has to come first, which shows that the scheduled update was given up
  // because of the shutdown and not before it.
  EXPECT_LT(closed, abandoned);
}

}  // namespace
}  // namespace stelvarin::agent
