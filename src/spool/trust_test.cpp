// Trust checks of the spool, run as root in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spool/reader.h"
#include "spool/test_helpers.h"

namespace stelvarin::spool {

struct TrustTestPeer {
  // The full checks of the spool directory and of the events directory so far.
  static std::pair<int64_t, int64_t> Checks(const Reader& r) {
    return {r.spoolChecks_, r.eventsChecks_};
  }
};

namespace {

using testing::Lines;
using testing::SpoolFixture;

class TrustTest : public SpoolFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the trust tests change owners and need root";
    SpoolFixture::SetUp();
  }

  // Runs every kind of spool read once.
  void ReadAll(Reader& r) {
    auto res = r.Next(16, 1 << 20);
    r.Identity();
    r.Pending();
    last_snapshots_ = res.snapshots.size();
  }

  // The one warning of the reads so far, with its attributes.
  base::Json Only(const std::string& msg) {
    auto recs = sink_->WithMsg(msg);
    EXPECT_EQ(recs.size(), 1u) << msg;
    return recs.empty() ? base::Json() : recs.front();
  }

  size_t last_snapshots_ = 0;
};

TEST_F(TrustTest, MissingSpoolYieldsNothingAndLogsNothing) {
  auto r = NewReader();
  ReadAll(*r);
  EXPECT_EQ(last_snapshots_, 0u);
  EXPECT_FALSE(r->Identity().has_value());
  EXPECT_EQ(r->Pending(), 0);
  EXPECT_TRUE(sink_->Lines().empty());
  // A spool without its events directory is just as quiet.
  ASSERT_EQ(::mkdir(spool_.c_str(), 0700), 0);
  ReadAll(*r);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(TrustTest, SpoolOrEventsDirectoryThatIsALinkIsRefusedOnce) {
  std::string real = tmp_.Path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((real + "/events").c_str(), 0700), 0);
  tmp_.WriteFile("real/events/a.jsonl", Lines(0, 1));
  ASSERT_EQ(::symlink(real.c_str(), spool_.c_str()), 0);
  auto r = NewReader();
  ReadAll(*r);
  ReadAll(*r);
  EXPECT_EQ(last_snapshots_, 0u);
  EXPECT_EQ(Only("spool path is not a plain directory; spool ignored")["dir"], spool_);

  // The same with a real spool and a linked events directory.
  ASSERT_EQ(::unlink(spool_.c_str()), 0);
  ASSERT_EQ(::mkdir(spool_.c_str(), 0700), 0);
  ASSERT_EQ(::symlink((real + "/events").c_str(), events_.c_str()), 0);
  sink_->Clear();
  ReadAll(*r);
  ReadAll(*r);
  EXPECT_EQ(last_snapshots_, 0u);
  EXPECT_EQ(Only("spool path is not a plain directory; spool ignored")["dir"], events_);
  EXPECT_TRUE(Exists(real + "/events/a.jsonl"));
}

struct DirCase {
  const char* name;
  bool events;  // the events directory rather than the spool directory
  mode_t mode;
  uid_t owner;
  const char* reason;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class DirTrustTest : public TrustTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(DirTrustTest, UntrustedDirectoryIsRefusedWithItsReasonOnce) {
  const DirCase& c = GetParam();
  MakeDirs();
  WriteEventsFile("a.jsonl", Lines(0, 1));
  std::string target = c.events ? events_ : spool_;
  ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
  ASSERT_EQ(::chown(target.c_str(), c.owner, 0), 0);
  auto r = NewReader();
  ReadAll(*r);
  ReadAll(*r);
  EXPECT_EQ(last_snapshots_, 0u);
  EXPECT_EQ(r->Pending(), 0);
  auto rec = Only("spool directory is not trusted; spool ignored");
  EXPECT_EQ(rec["dir"], target);
  EXPECT_EQ(rec["reason"], c.reason);
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_TRUE(Exists(events_ + "/a.jsonl"));

  // Repaired, the spool is read at once, without a restart.
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
  ReadAll(*r);
  EXPECT_EQ(last_snapshots_, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirTrustTest,
    ::testing::Values(DirCase{"SpoolGroupWritable", false, 0770, 0, "group/world writable (0770)"},
                      DirCase{"SpoolWorldWritable", false, 0702, 0, "group/world writable (0702)"},
                      DirCase{"SpoolOtherOwner", false, 0700, 65534, "owned by uid 65534, want 0"},
                      DirCase{"EventsGroupWritable", true, 0730, 0, "group/world writable (0730)"},
                      DirCase{"EventsOtherOwner", true, 0700, 65534, "owned by uid 65534, want 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustTest, DirectoriesAboveTheSpoolAreChecked) {
  // The spool sits in tmp/shared/spool; tmp/shared takes the modes of the cases.
  std::string shared = tmp_.Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  spool_ = shared + "/spool";
  events_ = spool_ + "/events";
  MakeDirs();
  WriteEventsFile("../../shared/spool/events/a.jsonl", Lines(0, 1));

  struct Case {
    mode_t mode;
    uid_t owner;
    std::string reason;  // empty: trusted
  } cases[] = {
      {01777, 0, ""},  // a shared temporary directory
      {0777, 0, shared + " is group/world writable (0777)"},
      {01777, 65534, shared + " is owned by uid 65534"},
      {0755, 65534, shared + " is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.owner, 0), 0);
    sink_->Clear();
    auto r = NewReader();
    ReadAll(*r);
    ReadAll(*r);
    if (c.reason.empty()) {
      EXPECT_EQ(last_snapshots_, 1u);
      EXPECT_TRUE(sink_->Lines().empty());
    } else {
      EXPECT_EQ(last_snapshots_, 0u);
      auto rec = Only("a directory above the spool is not trusted; spool ignored");
      EXPECT_EQ(rec["reason"], c.reason);
      EXPECT_EQ(rec["dir"], spool_);
    }
  }
}

TEST_F(TrustTest, EntriesThatAreNotRegularFilesAreSkippedWithoutHanging) {
  MakeDirs();
  std::string outside = tmp_.WriteFile("outside.jsonl", Lines(100, 101));
  ASSERT_EQ(::symlink(outside.c_str(), (events_ + "/b-link.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((events_ + "/c-fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((events_ + "/d-dir.jsonl").c_str(), 0700), 0);
  WriteEventsFile("a.jsonl", Lines(0, 1));
  WriteEventsFile("e.jsonl", Lines(1, 2));

  auto r = NewReader();
  auto res = r->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(testing::Titles(res.snapshots[0]),
            (std::vector<std::string>{"failed login 0", "failed login 1"}));
  EXPECT_EQ(r->Pending(), 2);
  res.commit();
  r->Next(16, 1 << 20);

  auto recs = sink_->WithMsg("spool entry is not a regular file; ignored");
  ASSERT_EQ(recs.size(), 3u);  // once each, over three reads
  EXPECT_EQ(recs[0]["path"], events_ + "/b-link.jsonl");
  EXPECT_EQ(recs[1]["path"], events_ + "/c-fifo.jsonl");
  EXPECT_EQ(recs[2]["path"], events_ + "/d-dir.jsonl");
  // Nothing but the delivered files was removed.
  EXPECT_TRUE(Exists(events_ + "/b-link.jsonl"));
  EXPECT_TRUE(Exists(events_ + "/c-fifo.jsonl"));
  EXPECT_TRUE(Exists(outside));
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
}

TEST_F(TrustTest, UntrustedFilesAreSkippedAndNotCounted) {
  MakeDirs();
  std::string other = WriteEventsFile("a.jsonl", Lines(0, 1));
  ASSERT_EQ(::chown(other.c_str(), 65534, 0), 0);
  std::string writable = WriteEventsFile("b.jsonl", Lines(1, 2));
  ASSERT_EQ(::chmod(writable.c_str(), 0622), 0);
  WriteEventsFile("c.jsonl", Lines(2, 3));

  auto r = NewReader();
  auto res = r->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(testing::Titles(res.snapshots[0]), (std::vector<std::string>{"failed login 2"}));
  EXPECT_EQ(r->Pending(), 1);
  auto recs = sink_->WithMsg("spool file is not trusted; ignored");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["path"], other);
  EXPECT_EQ(recs[0]["reason"], "owned by uid 65534, want 0");
  EXPECT_EQ(recs[1]["path"], writable);
  EXPECT_EQ(recs[1]["reason"], "group/world writable (0622)");
}

TEST_F(TrustTest, WarningsRepeatOnlyForANewMessageOrAFileThatCameBack) {
  MakeDirs();
  const std::string path = events_ + "/a.jsonl";
  const std::string not_regular = "spool entry is not a regular file; ignored";
  const std::string untrusted = "spool file is not trusted; ignored";
  auto r = NewReader();

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  r->Next(16, 1 << 20);
  r->Next(16, 1 << 20);
  EXPECT_EQ(Count(not_regular), 1u);

  // A different problem under the same key is logged at once, and so is the first one again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteEventsFile("a.jsonl", Lines(0, 1));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  r->Next(16, 1 << 20);
  r->Next(16, 1 << 20);
  EXPECT_EQ(Count(untrusted), 1u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  r->Next(16, 1 << 20);
  EXPECT_EQ(Count(not_regular), 2u);

  // A file that vanished and came back with the same problem is reported again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  r->Next(16, 1 << 20);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  r->Next(16, 1 << 20);
  EXPECT_EQ(Count(not_regular), 3u);

  // The directory warnings are never forgotten: one line however often the problem returns.
  ASSERT_EQ(::chmod(spool_.c_str(), 0770), 0);
  r->Next(16, 1 << 20);
  ASSERT_EQ(::chmod(spool_.c_str(), 0700), 0);
  r->Next(16, 1 << 20);
  ASSERT_EQ(::chmod(spool_.c_str(), 0770), 0);
  r->Next(16, 1 << 20);
  EXPECT_EQ(Count("spool directory is not trusted; spool ignored"), 1u);
}

TEST_F(TrustTest, FilesAboveTheSizeCapAreRefused) {
  MakeDirs();
  tmp_.WriteFile("spool/identity.json", std::string(16385, ' '));
  auto r = NewReader();
  EXPECT_FALSE(r->Identity().has_value());
  EXPECT_FALSE(r->Identity().has_value());
  auto rec = Only("spool file exceeds size cap; ignored");
  EXPECT_EQ(rec["path"], spool_ + "/identity.json");
  EXPECT_EQ(rec["size"], 16385);
  EXPECT_EQ(rec["cap"], 16384);
}

// Runs the calls of a test with the effective user id of an unprivileged user.
class EffectiveUid {
 public:
  explicit EffectiveUid(uid_t uid) { ok_ = ::seteuid(uid) == 0; }
  ~EffectiveUid() {
    if (ok_) (void)::seteuid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(TrustTest, OwnVolumeTrustsTheAgentsUserBelowTheVolume) {
  const uid_t agent = 65534;
  // tmp (root, 0755) / vol (agent, 0770: not checked) / data (agent) / spool (agent).
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  std::string vol = tmp_.Path("vol");
  ASSERT_EQ(::mkdir(vol.c_str(), 0770), 0);
  ASSERT_EQ(::mkdir((vol + "/data").c_str(), 0700), 0);
  spool_ = vol + "/data/spool";
  events_ = spool_ + "/events";
  MakeDirs();
  std::string mine = tmp_.WriteFile("vol/data/spool/events/a.jsonl", Lines(0, 1));
  // Readable by the agent's user, but root's.
  std::string roots = tmp_.WriteFile("vol/data/spool/events/b.jsonl", Lines(1, 2), 0644);
  for (const std::string& p : {vol, vol + "/data", spool_, events_, mine}) {
    ASSERT_EQ(::chown(p.c_str(), agent, agent), 0) << p;
  }

  EffectiveUid as(agent);
  ASSERT_TRUE(as.ok());
  auto r = NewReader({WithOwnVolume(vol + "/")});
  auto res = r->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(testing::Titles(res.snapshots[0]), (std::vector<std::string>{"failed login 0"}));
  auto rec = Only("spool file is not trusted; ignored");
  EXPECT_EQ(rec["path"], roots);
  EXPECT_EQ(rec["reason"], "owned by uid 0, want 65534");
  res.commit();
  EXPECT_FALSE(Exists(mine));

  // Without the volume option the same spool is refused: it is not root's.
  sink_->Clear();
  auto plain = NewReader();
  EXPECT_TRUE(plain->Next(16, 1 << 20).snapshots.empty());
  EXPECT_EQ(Count("a directory above the spool is not trusted; spool ignored"), 1u);
}

TEST_F(TrustTest, VolumeParentIsStillChecked) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);  // the volume's parent
  std::string vol = tmp_.Path("vol");
  ASSERT_EQ(::mkdir(vol.c_str(), 0700), 0);
  spool_ = vol + "/spool";
  events_ = spool_ + "/events";
  MakeDirs();
  WriteEventsFile("../../vol/spool/events/a.jsonl", Lines(0, 1));
  auto r = NewReader({WithOwnVolume(vol)});
  EXPECT_TRUE(r->Next(16, 1 << 20).snapshots.empty());
  auto rec = Only("a directory above the spool is not trusted; spool ignored");
  EXPECT_EQ(rec["reason"], tmp_.path() + " is group/world writable (0777)");
}

TEST_F(TrustTest, EnsureDirsCreatesPrivateDirectoriesAndLeavesExistingModes) {
  spool_ = tmp_.Path("a/b/spool");
  events_ = spool_ + "/events";
  auto r = NewReader();
  ASSERT_TRUE(r->EnsureDirs().has_value());
  struct stat st;
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(events_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(r->CanCreateDirs());

  ASSERT_EQ(::chmod(spool_.c_str(), 0775), 0);
  ASSERT_TRUE(r->EnsureDirs().has_value());
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  WriteEventsFile("../../a/b/spool/events/x.jsonl", Lines(0, 1));
  EXPECT_TRUE(r->Next(16, 1 << 20).snapshots.empty());
  EXPECT_EQ(Only("spool directory is not trusted; spool ignored")["reason"],
            "group/world writable (0775)");

  EXPECT_TRUE(New("")->EnsureDirs().has_value());
}

// Within a cycle the spool and events directories are checked once, by the first read that
// needs each, and every later read of the cycle (the data, its commit, the pending count) uses
// the handles so checked; each file is still checked at every read. A change of a directory
// shows at the next cycle; outside a cycle every read checks the whole chain again.
TEST_F(TrustTest, TheDirectoriesAreCheckedOncePerCycle) {
  MakeDirs();
  tmp_.WriteFile("spool/identity.json", R"({"korvalis_version":"2.1"})");
  tmp_.WriteFile("spool/exposure.json", R"({"ports":[22]})");
  WriteEventsFile("a.jsonl", Lines(0, 2));
  WriteEventsFile("b.jsonl", Lines(2, 3));
  auto r = NewReader();
  using checks = std::pair<int64_t, int64_t>;
  {
    auto cycle = r->BeginCycle();
    auto nested = r->BeginCycle();  // does nothing
    EXPECT_TRUE(r->Identity().has_value());
    // Opened for this cycle, the directories keep the handles checked before this change.
    ASSERT_EQ(::chmod(spool_.c_str(), 0777), 0);
    auto res = r->Next(16, 1 << 20);
    ASSERT_EQ(res.snapshots.size(), 2u);
    EXPECT_EQ(r->Pending(), 3);
    res.commit();
    EXPECT_EQ(r->Pending(), 0);
    EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
    EXPECT_EQ(TrustTestPeer::Checks(*r), (checks{1, 1}));
    EXPECT_EQ(Count("spool directory is not trusted; spool ignored"), 0u);
  }
  {
    auto cycle = r->BeginCycle();
    EXPECT_FALSE(r->Identity().has_value());
    EXPECT_TRUE(r->Next(16, 1 << 20).snapshots.empty());
    EXPECT_EQ(r->Pending(), 0);
    EXPECT_EQ(TrustTestPeer::Checks(*r), (checks{2, 1}));
    EXPECT_EQ(Count("spool directory is not trusted; spool ignored"), 1u);
  }
  // Outside a cycle: one check per read.
  ASSERT_EQ(::chmod(spool_.c_str(), 0700), 0);
  WriteEventsFile("c.jsonl", Lines(3, 4));
  EXPECT_TRUE(r->Identity().has_value());
  EXPECT_EQ(r->Pending(), 1);
  EXPECT_EQ(r->Next(16, 1 << 20).snapshots.size(), 1u);
  EXPECT_EQ(TrustTestPeer::Checks(*r), (checks{5, 3}));
  // A file is checked at each read, inside a cycle too.
  auto cycle = r->BeginCycle();
  ASSERT_EQ(::chmod((events_ + "/c.jsonl").c_str(), 0666), 0);
  EXPECT_EQ(r->Pending(), 0);
  EXPECT_EQ(Count("spool file is not trusted; ignored"), 1u);
}

}  // namespace
}  // namespace stelvarin::spool
