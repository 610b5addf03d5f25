/*
 * Drives a Reader over a real spool directory and checks what it hands out, deletes, counts and
 * logs. Most tests write event files, call Next, then either run the returned commit, as after an
 * accepted post, or drop the result, as after a failed one. Titles tell which events came back and
 * in what order, while file existence, Pending and SentTotal show whether a pass has been settled.
 * Next alone leaves handed-out events provisional, so tests that need progress go through Deliver
 * and tests of a failed post through NextTitles.
 */
#include "spool/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "spool/event.h"
#include "spool/test_helpers.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::spool {

// Reader names this struct as a friend, so it can set the private hook that runs between the check
// of a delivered file and its removal. Passing nullptr clears the hook.
struct ReaderTestPeer {
  static void BeforeRemove(Reader& r, std::function<void(const std::string&)> f) {
    r.beforeRemove_ = std::move(f);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::MakeEvent;
using testing::Titles;

// The range is half open: titles(0, 2) gives "failed login 0" and "failed login 1". The text has
// to match the titles that MakeEvent gives its events.
std::vector<std::string> titles(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("failed login " + std::to_string(i));
  return out;
}

// Bytes of the encoded event without a line end; budget sums add the one separator byte
// themselves.
int64_t lineSize(int i) { return static_cast<int64_t>(EncodeEvent(MakeEvent(i)).size()); }

class ReaderTest : public testing::SpoolFixture {
 protected:
  void SetUp() override {
    // A Reader without WithOwnVolume accepts only directories and files owned by root, so under
    // another user each read would find nothing. The skip returns from SetUp before reader_ is
    // set, and gtest then does not run the test body.
    if (::geteuid() != 0) GTEST_SKIP() << "the spool must be root's; run as root";
    SpoolFixture::SetUp();
    MakeDirs();
    reader_ = NewReader({WithClock(clock_)});
  }

  // The "events" snapshot of one Next, or an empty list.
  std::vector<std::string> NextTitles(int64_t budget = 1 << 20, NextResult* keep = nullptr) {
    // Room for 16 snapshots is more than the two a pass can give, so only the byte budget and the
    // event cap limit the result.
    NextResult res = reader_->Next(16, budget);
    std::vector<std::string> out;
    for (const auto& s : res.snapshots) {
      if (s.Type == "events") out = Titles(s);
    }
    // Moved only after the titles were read from it. Without keep the result dies here with its
    // commit unrun, and the next pass offers the same events again.
    if (keep) *keep = std::move(res);
    return out;
  }

  // Next with an accepted post.
  std::vector<std::string> Deliver(int64_t budget = 1 << 20) {
    NextResult res;
    auto out = NextTitles(budget, &res);
    // Runs even when no event was handed out, which is allowed because commit is never empty.
    res.commit();
    return out;
  }

  // Writes to the existing file, so its inode stays and only size and modification time change.
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next read.
  void Append(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::app | std::ios::binary) << data;
  }

  // Time moves only when a test advances it, which makes the hourly resend of the exposure
  // document exact.
  stelvarin::testing::ManualClock clock_{base::FromUnixSeconds(1767225600)};
  std::shared_ptr<Reader> reader_;
};

TEST_F(ReaderTest, ReadsFilesInNameOrderAndDeletesThemAfterTheCommit) {
  // Written out of name order on purpose: the numbers of the events follow the file names, so
  // titles(0, 5) comes out only if the reader sorts.
  WriteEventsFile("b.jsonl", Lines(2, 4));
  WriteEventsFile("a.jsonl", Lines(0, 2));
  WriteEventsFile("c.jsonl", Lines(4, 5));
  // A leading dot or an ending other than .jsonl keeps a file out of the pass; events 10 to 12
  // would show up in the titles if one were read.
  WriteEventsFile(".hidden.jsonl", Lines(10, 11));
  WriteEventsFile("d.jsonl.tmp", Lines(11, 12));
  WriteEventsFile("e.json", Lines(12, 13));
  EXPECT_EQ(reader_->Pending(), 5);

  NextResult res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(res.snapshots[0].Type, "events");
  EXPECT_EQ(Titles(res.snapshots[0]), titles(0, 5));
  // Each event is passed on as the record, whole.
  EXPECT_EQ(base::Dump(res.snapshots[0].Payload["events"][0]), EncodeEvent(MakeEvent(0)));
  // Handing out is not delivery: the total and the files change only with the commit.
  EXPECT_EQ(reader_->SentTotal(), 0);
  EXPECT_TRUE(Exists(events_ + "/a.jsonl"));

  res.commit();
  EXPECT_EQ(reader_->SentTotal(), 5);
  for (const char* n : {"a.jsonl", "b.jsonl", "c.jsonl"}) EXPECT_FALSE(Exists(events_ + "/" + n));
  for (const char* n : {".hidden.jsonl", "d.jsonl.tmp", "e.json"}) {
    EXPECT_TRUE(Exists(events_ + "/" + n));
  }
  EXPECT_EQ(reader_->Pending(), 0);
  EXPECT_TRUE(reader_->Next(16, 1 << 20).snapshots.empty());
  // A commit runs once.
  res.commit();
  EXPECT_EQ(reader_->SentTotal(), 5);
}

TEST_F(ReaderTest, ProducerFieldsBeyondTheRecordAreNotPassedOn) {
  // The extra key goes in right behind the opening brace, and blanks surround the object. The line
  // must still be accepted, but the payload is expected to equal the plain encoding of the event.
  WriteEventsFile("a.jsonl", "  " + EncodeEvent(MakeEvent(0)).insert(1, R"("extra":[1],)") + " \n");
  NextResult res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(base::Dump(res.snapshots[0].Payload),
            "{\"events\":[" + EncodeEvent(MakeEvent(0)) + "]}");
}

TEST_F(ReaderTest, PartialLastLineWaitsForTheNextPass) {
  std::string full = EncodeEvent(MakeEvent(2));
  // The first 20 bytes of the third event stand for a producer caught in the middle of a write.
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 2) + full.substr(0, 20));
  EXPECT_EQ(Deliver(), titles(0, 2));
  EXPECT_TRUE(Exists(path));  // not read to its end
  // The unfinished tail already counts as one pending line.
  EXPECT_EQ(reader_->Pending(), 1);

  // The offset stayed at the start of the tail, so the next pass reads the completed line whole
  // and not just its second part.
  Append(path, full.substr(20) + "\n");
  EXPECT_EQ(Deliver(), titles(2, 3));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Count("invalid spool event skipped"), 0u);

  // A whole event without its line end at the end of a file is taken as it is.
  path = WriteEventsFile("b.jsonl", Lines(3, 4) + EncodeEvent(MakeEvent(4)));
  // A missing line end alone does not hold back a tail that decodes, so both events arrive in one
  // pass.
  EXPECT_EQ(Deliver(), titles(3, 5));
  EXPECT_FALSE(Exists(path));
}

TEST_F(ReaderTest, BrokenLastLineIsSkippedWhenAPassFindsItUnchanged) {
  std::string full = EncodeEvent(MakeEvent(2));
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 2) + full.substr(0, 20));
  // First sighting of the broken tail: its offset and the file's device, inode, size and
  // modification time are remembered, and the file stays.
  EXPECT_EQ(Deliver(), titles(0, 2));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(reader_->Pending(), 1);
  EXPECT_EQ(Count("invalid spool event skipped"), 0u);
  // Nobody finished it: the next pass skips it and the file is done.
  EXPECT_EQ(Deliver(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(reader_->Pending(), 0);
  EXPECT_EQ(Count("invalid spool event skipped"), 1u);

  // The same for a tail over the line limit, and for one found again after a failed post.
  path = WriteEventsFile("b.jsonl", std::string(40000, 'x'));
  // 40000 bytes exceed the 32768 kept for a line, yet the tail gets the same one pass of grace as
  // a broken one.
  EXPECT_TRUE(NextTitles().empty());
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(NextTitles().empty());
  // Gone although NextTitles dropped the commit: with no event waiting for delivery, the pass
  // settles the file itself.
  EXPECT_FALSE(Exists(path));
  path = WriteEventsFile("c.jsonl", Lines(0, 1) + "{broken");
  NextResult dropped;
  EXPECT_EQ(NextTitles(1 << 20, &dropped), titles(0, 1));
  // The commit is lost but the remembered tail is not, so the following pass offers event 0 again,
  // skips the tail and can delete the file.
  dropped = NextResult{};
  EXPECT_EQ(Deliver(), titles(0, 1));
  EXPECT_FALSE(Exists(path));

  // A tail that grows between passes is waited for again, and read once it is complete.
  path = WriteEventsFile("d.jsonl", full.substr(0, 10));
  EXPECT_TRUE(NextTitles().empty());
  // The size goes from 10 to 20 bytes, so the remembered state no longer matches and the wait
  // starts over.
  Append(path, full.substr(10, 10));
  EXPECT_TRUE(NextTitles().empty());
  EXPECT_TRUE(Exists(path));
  Append(path, full.substr(20) + "\n");
  EXPECT_EQ(Deliver(), titles(2, 3));
  EXPECT_FALSE(Exists(path));
}

TEST_F(ReaderTest, InvalidLinesAreSkippedButCountAsPendingUntilThen) {
  std::string too_long = std::string(32768, 'x') + "\n";  // 32769 bytes with its line end
  WriteEventsFile("a.jsonl", Lines(0, 1) + "{not json}\n\n   \t\n" +
                                 R"({"v":2,"type":"a.b"})"
                                 "\n" +
                                 too_long + Lines(1, 2));
  EXPECT_EQ(reader_->Pending(), 5);  // two events, three bad lines; blank lines do not count
  EXPECT_EQ(Deliver(), titles(0, 2));
  // Pending walked the same lines before and logged nothing, so there are three records and not
  // six. They follow the order of the lines in the file.
  auto skipped = sink_->WithMsg("invalid spool event skipped");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["file"], events_ + "/a.jsonl");
  EXPECT_EQ(skipped[1]["error"], "unsupported v=2");
  EXPECT_EQ(skipped[2]["error"], "line longer than 32768 bytes");
  EXPECT_EQ(reader_->SentTotal(), 2);
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
}

TEST_F(ReaderTest, LongestLineThatIsKeptIs32768BytesWithItsLineEnd) {
  Event e = MakeEvent(0);
  // The detail and the 32 labels carry 3999 + 32 * 800 = 29599 bytes, which brings a valid event
  // close to the line limit; blanks supply the rest.
  e.Detail = std::string(3999, 'd');
  e.Labels.clear();
  for (int i = 0; i < 32; ++i) e.Labels["label" + std::to_string(i)] = std::string(800, 'v');
  std::string line = EncodeEvent(e);
  // Pad with trailing blanks to exactly 32767 bytes plus the line end.
  ASSERT_LT(line.size(), 32767u);
  line += std::string(32767 - line.size(), ' ');
  // The first line is 32767 + 1 = 32768 bytes and is kept. The second has one more blank, 32769
  // bytes, and is skipped although its event is valid.
  WriteEventsFile("a.jsonl", line + "\n" + line + " \n");
  NextResult res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(res.snapshots[0].Payload["events"].size(), 1u);
  EXPECT_EQ(sink_->WithMsg("invalid spool event skipped").at(0)["error"],
            "line longer than 32768 bytes");
}

TEST_F(ReaderTest, FileOnlyOfBlankAndInvalidLinesIsDeletedAtOnce) {
  std::string path = WriteEventsFile("a.jsonl", "\n{bad}\n\n[]\n");
  // Only {bad} and [] count, the two blank lines do not. The empty array is valid JSON but no
  // event.
  EXPECT_EQ(reader_->Pending(), 2);
  NextResult res = reader_->Next(16, 1 << 20);
  EXPECT_TRUE(res.snapshots.empty());
  // No commit was run: nothing of this file awaits delivery, so Next deletes it itself.
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(reader_->Pending(), 0);
}

TEST_F(ReaderTest, CountBudgetOf500AndTheRestAtTheNextPost) {
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 600));
  EXPECT_EQ(Deliver(), titles(0, 500));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(reader_->Pending(), 100);
  EXPECT_EQ(Deliver(), titles(500, 600));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(reader_->SentTotal(), 600);
}

TEST_F(ReaderTest, ByteBudgetIsHonouredExactly) {
  WriteEventsFile("a.jsonl", Lines(0, 2));
  WriteEventsFile("b.jsonl", Lines(2, 3));
  // The envelope of the snapshot, then each event and one separator.
  int64_t exact = 77 + lineSize(0) + 1 + lineSize(1) + 1;
  NextResult failed;
  // Each event is charged its size plus one byte, the first one too. With lines of 100 bytes,
  // exact would be 77 + 101 + 101 = 279, and 278 leaves the second event one byte short.
  EXPECT_EQ(NextTitles(exact - 1, &failed), titles(0, 1));
  EXPECT_EQ(NextTitles(exact, &failed), titles(0, 2));
  // Event 2 would fit but for its separator byte; the next call adds that byte and gets it. No
  // commit runs in these four passes, so they all start at the first event.
  EXPECT_EQ(NextTitles(exact + lineSize(2), &failed), titles(0, 2));
  EXPECT_EQ(NextTitles(exact + lineSize(2) + 1, &failed), titles(0, 3));
  // The events that did not fit stay for the next post.
  EXPECT_EQ(Deliver(exact), titles(0, 2));
  EXPECT_EQ(Deliver(), titles(2, 3));
}

TEST_F(ReaderTest, FailedPostDeletesNothingAndOffersTheSameEventsAgain) {
  WriteEventsFile("a.jsonl", Lines(0, 600));
  WriteEventsFile("b.jsonl", Lines(600, 601));
  NextResult dropped;
  EXPECT_EQ(NextTitles(1 << 20, &dropped), titles(0, 500));
  dropped = NextResult{};  // the post failed: the commit is dropped
  EXPECT_EQ(reader_->Pending(), 601);
  EXPECT_EQ(Deliver(), titles(0, 500));
  // One pass crosses files: the last 100 events of a.jsonl, then the single one of b.jsonl.
  EXPECT_EQ(Deliver(), [] {
    auto t = titles(500, 600);
    t.emplace_back("failed login 600");
    return t;
  }());
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
  EXPECT_FALSE(Exists(events_ + "/b.jsonl"));
  EXPECT_EQ(reader_->SentTotal(), 601);
}

// Giving up settles what was handed out like a commit, files deleted and the exposure document
// counted as sent, without counting the events as delivered; one error line names the files.
TEST_F(ReaderTest, GiveUpSettlesWhatWasHandedOutWithoutCountingItDelivered) {
  tmp_.WriteFile("spool/exposure.json", R"({"ports":[22]})");
  WriteEventsFile("a.jsonl", Lines(0, 2));
  // After the two events of a.jsonl the cap of 500 leaves room for 498 of these 598, so b.jsonl is
  // settled only in part and must stay with 100 events.
  WriteEventsFile("b.jsonl", Lines(2, 600));
  NextResult res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 2u);
  res.giveUp();
  res.commit();  // only the first of the two runs
  EXPECT_EQ(reader_->SentTotal(), 0);
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
  EXPECT_TRUE(Exists(events_ + "/b.jsonl"));
  auto recs = sink_->WithMsg("spool data refused by the service again; given up");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  // The exposure document is one item in the list of files but is not among the 500 events counted
  // below.
  EXPECT_EQ(base::Dump(recs[0]["files"]),
            R"({"exposure.json":1,"events/a.jsonl":2,"events/b.jsonl":498})");
  EXPECT_EQ(recs[0]["events"], 500);

  // The next post goes on behind what was given up, and the document waits for its hour.
  res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(Titles(res.snapshots[0]), titles(500, 600));
  res.commit();
  // Only the 100 events of the accepted post count; the 500 given up never enter the total.
  EXPECT_EQ(reader_->SentTotal(), 100);

  // Nothing handed out: giving up does nothing and logs nothing.
  reader_->Next(16, 1 << 20).giveUp();
  EXPECT_EQ(Count("spool data refused by the service again; given up"), 1u);
}

TEST_F(ReaderTest, FileThatGrewAfterItsReadIsKeptAndItsNewLinesRead) {
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 2));
  NextResult res;
  EXPECT_EQ(NextTitles(1 << 20, &res), titles(0, 2));
  Append(path, Lines(2, 3));
  // The file is now longer than what was read, so the commit must not delete it. It only moves the
  // offset behind the two delivered lines.
  res.commit();
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(reader_->Pending(), 1);
  EXPECT_EQ(Deliver(), titles(2, 3));
  EXPECT_FALSE(Exists(path));
}

TEST_F(ReaderTest, FileReplacedUnderItsNameBeforeTheCommitIsReadFromItsStart) {
  ASSERT_TRUE(WriteEvents(spool_, "a", {MakeEvent(0), MakeEvent(1)}));
  NextResult res;
  EXPECT_EQ(NextTitles(1 << 20, &res), titles(0, 2));
  // WriteEvents renames a new file over the name, so the inode differs from the one that was read.
  // The commit must neither delete the new file nor use the old offset on it, or events 7 to 9
  // would be lost.
  ASSERT_TRUE(WriteEvents(spool_, "a", {MakeEvent(7), MakeEvent(8), MakeEvent(9)}));
  res.commit();
  EXPECT_EQ(Deliver(), titles(7, 10));
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
}

TEST_F(ReaderTest, FileChangedBetweenItsCheckAndItsRemovalIsKept) {
  // Lists hidden names too, so a temporary entry left behind by the removal would fail the
  // comparisons below.
  auto entries = [this] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(events_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string path = events_ + "/a.jsonl";

  // A new batch is renamed over the name just before the removal.
  ASSERT_TRUE(WriteEvents(spool_, "a", {MakeEvent(0), MakeEvent(1)}));
  NextResult res;
  EXPECT_EQ(NextTitles(1 << 20, &res), titles(0, 2));
  // The hook runs after the file was found unchanged, so this rename falls into the window which
  // that check cannot cover.
  ReaderTestPeer::BeforeRemove(*reader_, [&](const std::string&) {
    ASSERT_TRUE(WriteEvents(spool_, "a", {MakeEvent(7), MakeEvent(8)}));
  });
  res.commit();
  // Cleared before the next delivery; otherwise the hook would put a new batch in place there as
  // well.
  ReaderTestPeer::BeforeRemove(*reader_, nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{"a.jsonl"});
  EXPECT_EQ(Deliver(), titles(7, 9));
  EXPECT_FALSE(Exists(path));

  // Lines are appended just before the removal: the file stays and only they are read next.
  WriteEventsFile("a.jsonl", Lines(0, 2));
  EXPECT_EQ(NextTitles(1 << 20, &res), titles(0, 2));
  // Here the inode stays the same and only the size grows, so the offset remains valid and event 2
  // alone is left to read.
  ReaderTestPeer::BeforeRemove(*reader_, [&](const std::string&) { Append(path, Lines(2, 3)); });
  res.commit();
  ReaderTestPeer::BeforeRemove(*reader_, nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{"a.jsonl"});
  EXPECT_EQ(reader_->Pending(), 1);
  EXPECT_EQ(Deliver(), titles(2, 3));
  EXPECT_TRUE(entries().empty());
  // Keeping a changed file is a normal outcome and logs no failure.
  EXPECT_EQ(Count("could not delete delivered spool file"), 0u);
}

TEST_F(ReaderTest, FileThatShrankBelowItsOffsetIsReadFromItsStart) {
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 600));
  EXPECT_EQ(Deliver(), titles(0, 500));
  // Truncating keeps the inode, so only a size below the stored offset shows that the content is
  // new. Two lines are far shorter than the 500 already delivered.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  Append(path, Lines(1000, 1002));
  EXPECT_EQ(reader_->Pending(), 2);
  EXPECT_EQ(Deliver(), titles(1000, 1002));
}

TEST_F(ReaderTest, FileOverTheSizeLimitIsNeverReadNorDeleted) {
  std::string big = Lines(0, 1);
  // Newlines fill the file to one byte over the cap of 10485760. The event in front is valid, so
  // its absence below is due to the size alone.
  big += std::string(10485761 - big.size(), '\n');
  std::string path = WriteEventsFile("a.jsonl", big);
  WriteEventsFile("b.jsonl", Lines(1, 2));
  EXPECT_EQ(reader_->Pending(), 1);
  EXPECT_EQ(Deliver(), titles(1, 2));
  EXPECT_TRUE(reader_->Next(16, 1 << 20).snapshots.empty());
  EXPECT_TRUE(Exists(path));
  auto recs = sink_->WithMsg("spool file exceeds size cap; ignored");
  // Three reads met the file, in Pending, Deliver and Next, but the problem is logged once.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["size"], 10485761);
  EXPECT_EQ(recs[0]["cap"], 10485760);

  // Exactly at the limit the file is read.
  ASSERT_EQ(::truncate(path.c_str(), 10485760), 0);
  EXPECT_EQ(Deliver(), titles(0, 1));
  EXPECT_FALSE(Exists(path));
}

TEST_F(ReaderTest, EventLargerThanEveryPostIsSkippedAtTheTenthPass) {
  Event big = MakeEvent(99);
  big.Detail = std::string(3000, 'd');
  WriteEventsFile("a.jsonl", EncodeEvent(big) + "\n" + Lines(0, 2));
  for (int pass = 1; pass <= 9; ++pass) {
    // The big event alone exceeds 1000 bytes, and the small ones behind it do not overtake it: the
    // pass ends there, empty.
    EXPECT_TRUE(Deliver(1000).empty()) << pass;
  }
  auto deferred = sink_->WithMsg("spool event does not fit this post; deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["offset"], 0);
  EXPECT_EQ(deferred[0]["budget"], 1000);
  EXPECT_EQ(Count("spool event never fit a post; skipped"), 0u);
  EXPECT_EQ(reader_->Pending(), 3);

  // The tenth pass gives up on the big event and goes on in the same pass, so both small events
  // are delivered at once.
  EXPECT_EQ(Deliver(1000), titles(0, 2));
  auto skipped = sink_->WithMsg("spool event never fit a post; skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["posts"], 10);
  EXPECT_EQ(skipped[0]["size"], static_cast<int64_t>(EncodeEvent(big).size()));
  EXPECT_FALSE(Exists(events_ + "/a.jsonl"));
}

TEST_F(ReaderTest, PassThatPacksAnEventClearsTheStallCount) {
  Event big = MakeEvent(99);
  big.Detail = std::string(3000, 'd');
  WriteEventsFile("b.jsonl", EncodeEvent(big) + "\n");
  for (int pass = 0; pass < 9; ++pass) EXPECT_TRUE(Deliver(1000).empty());
  // An event in an earlier file fits: the big one waits behind it, and its count starts over.
  WriteEventsFile("a.jsonl", Lines(0, 1));
  // Files are read in name order, so a.jsonl comes before the stalled event. Packing its event
  // clears the nine passes counted so far.
  EXPECT_EQ(Deliver(1000), titles(0, 1));
  // Nine more make 18 passes without room, but only nine in a row, one short of the skip.
  for (int pass = 0; pass < 9; ++pass) EXPECT_TRUE(Deliver(1000).empty());
  EXPECT_EQ(Count("spool event never fit a post; skipped"), 0u);
  EXPECT_TRUE(Exists(events_ + "/b.jsonl"));
}

TEST_F(ReaderTest, AtMost2000FilesAPass) {
  for (int i = 0; i < 2001; ++i) {
    char name[32];
    // Zero padding makes name order equal to number order, so the file with the event is number
    // 2001 in the list.
    std::snprintf(name, sizeof name, "f%05d.jsonl", i);
    WriteEventsFile(name, i == 2000 ? Lines(1, 2) : "\n");
  }
  // The blank files are read to their end and deleted at once; the last is not yet listed.
  EXPECT_TRUE(NextTitles().empty());
  // The first pass took the 2000 blank files and never reached this one. With those deleted, the
  // next pass finds it.
  EXPECT_TRUE(Exists(events_ + "/f02000.jsonl"));
  EXPECT_FALSE(Exists(events_ + "/f00000.jsonl"));
  EXPECT_EQ(Deliver(), titles(1, 2));
}

TEST_F(ReaderTest, RestartReadsRemainingFilesFromTheStart) {
  WriteEventsFile("a.jsonl", Lines(0, 600));
  EXPECT_EQ(Deliver(), titles(0, 500));
  // Offsets and the total live in memory only, so a new reader starts at the first line and offers
  // the 500 delivered events a second time.
  auto again = NewReader();
  NextResult res = again->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(Titles(res.snapshots[0]), titles(0, 500));
  EXPECT_EQ(again->SentTotal(), 0);
}

TEST_F(ReaderTest, IdentityFacts) {
  EXPECT_FALSE(reader_->Identity().has_value());
  struct Case {
    std::string content;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"korvalis_version":"24.7.1","other":"x"})", "24.7.1"},
      {R"({"korvalis_version":")" + std::string(64, 'v') + "\"}", std::string(64, 'v')},
      {R"({"korvalis_version":")" + std::string(65, 'v') + "\"}", std::nullopt},
      {R"({"korvalis_version":""})", std::nullopt},
      {R"({"korvalis_version":24})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    tmp_.WriteFile("spool/identity.json", c.content);
    auto id = reader_->Identity();
    if (!c.version) {
      EXPECT_FALSE(id.has_value());
      continue;
    }
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 1u);
    EXPECT_EQ(id->at("korvalis_version"), *c.version);
  }
  // A missing file, a missing fact or one of the wrong type or length is silent; only content that
  // is not a JSON object or null gets a warning.
  EXPECT_TRUE(sink_->Lines().empty());

  tmp_.WriteFile("spool/identity.json", "{broken");
  EXPECT_FALSE(reader_->Identity().has_value());
  tmp_.WriteFile("spool/identity.json", "[1]");
  EXPECT_FALSE(reader_->Identity().has_value());
  // Two bad documents in a row give one line, as a warning is not repeated while its message stays
  // the same.
  EXPECT_EQ(Count("identity.json is not valid JSON; ignored"), 1u);
}

TEST_F(ReaderTest, ExposureSentWhenChangedElseHourly) {
  tmp_.WriteFile("spool/exposure.json", R"({"ports":[22,443]})");
  // Without keep the commit is dropped, so a document that is due stays due after the call.
  auto exposure = [&](NextResult* keep = nullptr) {
    NextResult res = reader_->Next(16, 1 << 20);
    std::optional<base::Json> out;
    for (const auto& s : res.snapshots) {
      if (s.Type == "network_exposure") out = s.Payload;
    }
    if (keep) *keep = std::move(res);
    return out;
  };

  NextResult res;
  auto first = exposure(&res);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(base::Dump(*first), R"({"ports":[22,443]})");
  // Not accepted: offered again.
  ASSERT_TRUE(exposure(&res).has_value());
  res.commit();
  EXPECT_FALSE(exposure().has_value());
  // 59 minutes after the commit are too few; the minute added below makes exactly 60, and that is
  // enough.
  clock_.advance(59min);
  EXPECT_FALSE(exposure().has_value());
  clock_.advance(1min);
  ASSERT_TRUE(exposure(&res).has_value());
  res.commit();
  EXPECT_FALSE(exposure().has_value());
  // Changed: sent at the next post.
  clock_.advance(1min);
  tmp_.WriteFile("spool/exposure.json", R"({"ports":[22]})");
  // Only one minute after the last commit: changed content does not wait for the hour.
  EXPECT_EQ(base::Dump(exposure(&res).value()), R"({"ports":[22]})");
  res.commit();
  EXPECT_FALSE(exposure().has_value());

  tmp_.WriteFile("spool/exposure.json", "[1,2]");
  EXPECT_FALSE(exposure().has_value());
  tmp_.WriteFile("spool/exposure.json", "null");
  EXPECT_FALSE(exposure().has_value());
  EXPECT_EQ(Count("exposure.json is not a valid JSON object; ignored"), 1u);
}

// Some 131,000 levels in 262,006 bytes, under the file's cap: such a document once parsed here
// and then crashed every report that encoded it. It is refused as invalid instead.
TEST_F(ReaderTest, ExposureNestedTooDeepIsInvalid) {
  std::string bomb = "{\"a\":" + std::string(131000, '[') + std::string(131000, ']') + "}";
  // 5 bytes of opening, 2 * 131000 brackets and the closing brace. This is under the cap of
  // 262144, so the depth and not the size must cause the refusal.
  ASSERT_EQ(bomb.size(), 262006u);
  tmp_.WriteFile("spool/exposure.json", bomb);
  EXPECT_TRUE(reader_->Next(16, 1 << 20).snapshots.empty());
  EXPECT_EQ(Count("exposure.json is not a valid JSON object; ignored"), 1u);
  // 256 levels in all are still a document.
  std::string deepest = "{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}";
  // The object is one level and the arrays are 255, together the 256 that are accepted.
  tmp_.WriteFile("spool/exposure.json", deepest);
  auto res = reader_->Next(16, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(base::Dump(res.snapshots[0].Payload), deepest);

  tmp_.WriteFile("spool/identity.json", "{\"korvalis_version\":\"1.2\",\"x\":" +
                                            std::string(300, '[') + std::string(300, ']') + "}");
  // The fact itself is valid, but 301 levels make the whole document invalid, so none of it is
  // used.
  EXPECT_FALSE(reader_->Identity().has_value());
  EXPECT_EQ(Count("identity.json is not valid JSON; ignored"), 1u);
}

TEST_F(ReaderTest, ExposureComesFirstAndTakesItsRoom) {
  std::string doc = R"({"ports":[22,443]})";
  tmp_.WriteFile("spool/exposure.json", doc);
  WriteEventsFile("a.jsonl", Lines(0, 2));
  // The document is charged its 18 bytes plus 64 for its snapshot, 82 in all.
  int64_t cost = static_cast<int64_t>(doc.size()) + 64;

  // Room for one snapshot: only the exposure document; the events wait.
  NextResult res = reader_->Next(1, 1 << 20);
  ASSERT_EQ(res.snapshots.size(), 1u);
  EXPECT_EQ(res.snapshots[0].Type, "network_exposure");

  // Room for both, but bytes for the document and one event only.
  res = reader_->Next(16, cost + 77 + lineSize(0) + 1);
  ASSERT_EQ(res.snapshots.size(), 2u);
  EXPECT_EQ(res.snapshots[0].Type, "network_exposure");
  EXPECT_EQ(Titles(res.snapshots[1]), titles(0, 1));
  res.commit();
  EXPECT_EQ(reader_->SentTotal(), 1);

  // A document that does not fit is deferred, with one warning a run.
  clock_.advance(2h);
  // Two hours make the document due again, but 81 bytes are one short. Event 1 is left and does
  // not fit either: behind the envelope only 4 bytes remain.
  EXPECT_TRUE(reader_->Next(16, cost - 1).snapshots.empty());
  EXPECT_TRUE(reader_->Next(16, cost - 1).snapshots.empty());
  auto recs = sink_->WithMsg("exposure.json does not fit this post; deferred");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["size"], cost);
  EXPECT_EQ(recs[0]["budget"], cost - 1);
  EXPECT_EQ(recs[0]["hash"].get<std::string>().size(), 12u);

  EXPECT_TRUE(reader_->Next(0, 1 << 20).snapshots.empty());
}

TEST_F(ReaderTest, CommitAfterTheReaderIsGoneDoesNothing) {
  WriteEventsFile("a.jsonl", Lines(0, 1));
  NextResult res = reader_->Next(16, 1 << 20);
  // Drops the fixture's reference. The commit must not keep the reader alive or touch it
  // afterwards, so the file stays.
  reader_.reset();
  res.commit();
  EXPECT_TRUE(Exists(events_ + "/a.jsonl"));
}

TEST_F(ReaderTest, PendingUsesItsCacheOnlyForUnchangedFiles) {
  std::string path = WriteEventsFile("a.jsonl", Lines(0, 3));
  EXPECT_EQ(reader_->Pending(), 3);
  EXPECT_EQ(reader_->Pending(), 3);
  Append(path, Lines(3, 4));
  // The file grew, so the count kept from the calls above no longer applies; using it would give
  // 3.
  EXPECT_EQ(reader_->Pending(), 4);
  // An empty directory name means there is no spool, and nothing is pending.
  EXPECT_EQ(New("")->Pending(), 0);
}

}  // namespace
}  // namespace stelvarin::spool
