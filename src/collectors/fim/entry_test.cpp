/*
 * Checks the record texts, the comparison of single records, the diff of whole sets and the rollup
 * digest. The compare table is built from a few base records, varied by with and unreadable, and
 * run through compareEntry in one loop that checks both the returned change and the record left
 * behind. The diff tests use small maps and a covers function that decides which missing paths
 * count as deleted. The rollup test spells out the hashed bytes by hand and compares the result
 * with a digest made from a shell command's output.
 */
#include "collectors/fim/entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "collectors/fim/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim {
namespace {

using testutil::entryOf;

TEST(EntryTextTest, HashAndModeTexts) {
  Entry e = entryOf("abc", 0640);
  EXPECT_EQ(HashText(e), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ModeText(e), "0640");
  EXPECT_EQ(FormatMode(0), "0000");
  EXPECT_EQ(FormatMode(0777), "0777");
  // Only the flags are cleared; Hash and Mode keep their values, which shows that the flags alone
  // decide whether a text is made.
  e.hasHash = false;
  e.hasMode = false;
  EXPECT_EQ(HashText(e), "");
  EXPECT_EQ(ModeText(e), "");

  base::Sha256Digest d{};
  EXPECT_TRUE(ParseHashText(HashText(entryOf("abc")), d));
  // d is checked before the bad texts are tried, because a rejected text of the right length and
  // prefix still overwrites it.
  EXPECT_EQ(d, base::Sha256("abc"));
  // In turn: no text, the prefix alone, another prefix, upper-case digits, 63 digits, a last digit
  // past f, and a space among 64 characters. The upper-case one and the last two have the right
  // length and prefix, so only the digit table turns them down.
  for (const char* bad :
       {"", "sha256:", "sha1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ag",
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2001 ad"}) {
    EXPECT_FALSE(ParseHashText(bad, d)) << bad;
  }
  uint16_t m = 0;
  EXPECT_TRUE(ParseModeText("0640", m));
  EXPECT_EQ(m, 0640);
  // The set-user-id, set-group-id and sticky bits are part of the mode.
  EXPECT_TRUE(ParseModeText("4755", m));
  EXPECT_EQ(m, 04755);
  EXPECT_TRUE(ParseModeText("7777", m));
  EXPECT_EQ(FormatMode(m), "7777");
  struct stat st {};
  // st_mode also holds the file type, which fileMeta must mask off to leave a mode that fits four
  // octal digits.
  st.st_mode = S_IFREG | 02644;
  EXPECT_EQ(fileMeta(st).mode, 02644);
  // Three and five digits fail on length; 0648 and 8000 hold an 8, which is not octal; rw-r has
  // four characters but no digits.
  for (const char* bad : {"", "640", "0648", "8000", "00640", "rw-r"}) {
    EXPECT_FALSE(ParseModeText(bad, m)) << bad;
  }
}

// One row of the table. When existed is false, compareEntry gets a null baseline and was is not
// used. An empty kind means that no change is expected, and then want is ignored, but wantStored
// is checked for every row. The loop also sets the Kind of the expected change from kind.
struct CompareCase {
  const char* name;
  bool existed;
  Entry was;
  Entry cur;
  std::optional<ChangeKind> kind;
  Change want;       // the expected change, Path and Detected filled by the test
  Entry wantStored;  // the record to store afterwards
};

// Size, mode, owner and capability are kept as given. Hash is zeroed as well as hasHash cleared,
// because Entry compares all its fields, including those whose flag is off.
Entry unreadable(Entry e) {
  e.hasHash = false;
  e.Hash = {};
  e.HashTruncated = false;
  e.Unreadable = true;
  return e;
}

// Works on a copy, so the shared base records stay the same for later rows.
Entry with(Entry e, const std::function<void(Entry&)>& f) {
  f(e);
  return e;
}

TEST(CompareEntryTest, Table) {
  const Entry a = entryOf("alpha");
  const Entry b = entryOf("bravo");  // same size, other content
  const Entry longer = entryOf("alpha and more");
  const std::string ha = HashText(a), hb = HashText(b);

  std::vector<CompareCase> cases;
  // The expected changes name only the fields that should be set; the others keep their defaults
  // and so must be absent from the result.
  cases.push_back({"created",
                   false,
                   {},
                   a,
                   ChangeKind::kCreated,
                   Change{.Hash = ha, .Size = 5, .Mode = "0644", .UID = 0, .GID = 0},
                   a});
  cases.push_back({"created unreadable",
                   false,
                   {},
                   unreadable(a),
                   ChangeKind::kCreated,
                   Change{.Unreadable = true, .Size = 5, .Mode = "0644", .UID = 0, .GID = 0},
                   unreadable(a)});
  cases.push_back({"unchanged", true, a, a, std::nullopt, {}, a});
  // MTime isn't compared, yet the stored record must carry the new time rather than the
  // baseline's.
  cases.push_back({"only mtime moved",
                   true,
                   a,
                   with(a, [](Entry& e) { e.MTime += 3600; }),
                   std::nullopt,
                   {},
                   with(a, [](Entry& e) { e.MTime += 3600; })});
  cases.push_back(
      {"content changed, same size", true, a, b, ChangeKind::kModified,
       Change{
           .Hash = hb, .WasHash = ha, .Size = 5, .WasSize = 5, .Mode = "0644", .UID = 0, .GID = 0},
       b});
  cases.push_back({"size changed", true, a, longer, ChangeKind::kModified,
                   Change{.Hash = HashText(longer),
                          .WasHash = ha,
                          .Size = 14,
                          .WasSize = 5,
                          .Mode = "0644",
                          .UID = 0,
                          .GID = 0},
                   longer});
  // Modified wins over attr and carries the new mode.
  cases.push_back({"size and mode changed", true, a, with(longer, [](Entry& e) { e.Mode = 0600; }),
                   ChangeKind::kModified,
                   Change{.Hash = HashText(longer),
                          .WasHash = ha,
                          .Size = 14,
                          .WasSize = 5,
                          .Mode = "0600",
                          .UID = 0,
                          .GID = 0},
                   with(longer, [](Entry& e) { e.Mode = 0600; })});
  // An attribute change has no sizes but reports the hash twice, as now and as before, though the
  // content is the same.
  cases.push_back({"chmod", true, a, with(a, [](Entry& e) { e.Mode = 0600; }), ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "0600", .UID = 0, .GID = 0},
                   with(a, [](Entry& e) { e.Mode = 0600; })});
  cases.push_back({"chown", true, a, with(a, [](Entry& e) { e.UID = 1000; }), ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "0644", .UID = 1000, .GID = 0},
                   with(a, [](Entry& e) { e.UID = 1000; })});
  // An absent group differs from group 0, and the change then has no gid at all.
  cases.push_back({"group now absent", true, a, with(a, [](Entry& e) { e.hasGID = false; }),
                   ChangeKind::kAttr, Change{.Hash = ha, .WasHash = ha, .Mode = "0644", .UID = 0},
                   with(a, [](Entry& e) { e.hasGID = false; })});
  // An unreadable file of the same size keeps the old hash and is not reported.
  cases.push_back(
      {"unreadable, same size", true, a, unreadable(a), std::nullopt, {}, with(a, [](Entry& e) {
         e.Unreadable = true;
       })});
  // unreadable clears HashTruncated, so the expected true can only come from the baseline,
  // together with the hash it describes.
  cases.push_back({"unreadable, same size, truncated hash kept",
                   true,
                   with(a, [](Entry& e) { e.HashTruncated = true; }),
                   unreadable(a),
                   std::nullopt,
                   {},
                   with(a, [](Entry& e) {
                     e.Unreadable = true;
                     e.HashTruncated = true;
                   })});
  // The hash is taken over before attributes are compared, so the change shows ha on both sides.
  // Mode 0000 is a present mode and gives four zeros, not an empty text. The change doesn't say
  // Unreadable; only the stored record does.
  cases.push_back({"unreadable, same size, chmod", true, a,
                   with(unreadable(a), [](Entry& e) { e.Mode = 0000; }), ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "0000", .UID = 0, .GID = 0},
                   with(a, [](Entry& e) {
                     e.Unreadable = true;
                     e.Mode = 0000;
                   })});
  // With 14 bytes against 5 the old hash can't describe the file, so it appears only as WasHash
  // and the stored record has none.
  cases.push_back({"unreadable, other size", true, a, unreadable(longer), ChangeKind::kModified,
                   Change{.WasHash = ha,
                          .Unreadable = true,
                          .Size = 14,
                          .WasSize = 5,
                          .Mode = "0644",
                          .UID = 0,
                          .GID = 0},
                   unreadable(longer)});
  // A baseline without a hash (unreadable then) cannot show a content change.
  cases.push_back({"readable again, same size", true, unreadable(a), b, std::nullopt, {}, b});

  // Set-id bits and file capabilities are attributes.
  const Entry setuid = with(a, [](Entry& e) { e.Mode = 04644; });
  cases.push_back({"set-uid added", true, a, setuid, ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "4644", .UID = 0, .GID = 0}, setuid});
  cases.push_back({"set-uid removed", true, setuid, a, ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "0644", .UID = 0, .GID = 0}, a});
  // capped and recapped differ from a, and from each other, in Capability alone, so the rows built
  // from them isolate that comparison.
  const Entry capped =
      with(a, [](Entry& e) { e.Capability = OptionalDigest(base::Sha256("cap")); });
  const Entry recapped =
      with(a, [](Entry& e) { e.Capability = OptionalDigest(base::Sha256("other")); });
  const std::string hcap = "sha256:" + base::Sha256Hex("cap");
  cases.push_back(
      {"capability added", true, a, capped, ChangeKind::kAttr,
       Change{.Hash = ha, .WasHash = ha, .Mode = "0644", .UID = 0, .GID = 0, .Capability = hcap},
       capped});
  cases.push_back({"capability changed", true, capped, recapped, ChangeKind::kAttr,
                   Change{.Hash = ha,
                          .WasHash = ha,
                          .Mode = "0644",
                          .UID = 0,
                          .GID = 0,
                          .Capability = "sha256:" + base::Sha256Hex("other")},
                   recapped});
  cases.push_back({"capability removed", true, capped, a, ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "0644", .UID = 0, .GID = 0}, a});
  cases.push_back({"capability kept", true, capped, capped, std::nullopt, {}, capped});
  // An unreadable file keeps its capability with its hash.
  cases.push_back({"unreadable, capability kept",
                   true,
                   capped,
                   unreadable(a),
                   std::nullopt,
                   {},
                   with(capped, [](Entry& e) { e.Unreadable = true; })});

  // A link's hash is that of its target text; a change of target or of type is a modification.
  auto link = [](const std::string& target) {
    // The target text is passed as content, so the hash and the length come from it: /etc/a gives
    // 6.
    Entry e = entryOf(target, 0777);
    e.Link = true;
    return e;
  };
  // Both targets are six bytes long, so a repointed link shows in the hash alone.
  const Entry to_a = link("/etc/a"), to_b = link("/etc/b");
  cases.push_back(
      {"link created",
       false,
       {},
       to_a,
       ChangeKind::kCreated,
       Change{.Hash = HashText(to_a), .Size = 6, .Mode = "0777", .UID = 0, .GID = 0, .Link = true},
       to_a});
  // The modification of a six-byte file or link, owned by root with mode 0777.
  auto modified = [](const std::string& hash, const std::string& was, bool now_link,
                     bool was_link) {
    return Change{.Hash = hash,
                  .WasHash = was,
                  .Size = 6,
                  .WasSize = 6,
                  .Mode = "0777",
                  .UID = 0,
                  .GID = 0,
                  .Link = now_link,
                  .WasLink = was_link};
  };
  cases.push_back({"link repointed", true, to_a, to_b, ChangeKind::kModified,
                   modified(HashText(to_b), HashText(to_a), true, true), to_b});
  cases.push_back({"link unchanged", true, to_a, to_a, std::nullopt, {}, to_a});
  Change chown_link = modified(HashText(to_a), HashText(to_a), true, true);
  // Only the owner differs, so this is an attribute change, and those carry no sizes.
  chown_link.Size.reset();
  chown_link.WasSize.reset();
  chown_link.UID = 7;
  cases.push_back({"link owner changed", true, to_a, with(to_a, [](Entry& e) { e.UID = 7; }),
                   ChangeKind::kAttr, chown_link, with(to_a, [](Entry& e) { e.UID = 7; })});
  // A file whose content is the text the link now points to: only the type changed.
  const Entry file_text = entryOf("/etc/a", 0777);
  // Hash, size and mode are equal on both sides, so without the type check this would pass as
  // unchanged.
  cases.push_back({"file replaced by a link", true, file_text, to_a, ChangeKind::kModified,
                   modified(HashText(to_a), HashText(to_a), true, false), to_a});
  cases.push_back({"link replaced by a file", true, to_a, file_text, ChangeKind::kModified,
                   modified(HashText(to_a), HashText(to_a), false, true), file_text});
  // An unreadable link does not take over the hash of the file it replaced.
  Change unreadable_link = modified("", HashText(to_a), true, false);
  unreadable_link.Unreadable = true;
  // Six bytes on both sides would allow the takeover; the changed type forbids it, so Hash stays
  // empty.
  cases.push_back({"file replaced by an unreadable link", true, file_text, unreadable(to_a),
                   ChangeKind::kModified, unreadable_link, unreadable(to_a)});

  // A record of an earlier version knows neither set-id bits nor capabilities: the new record
  // takes them without a change, and only the permission bits are compared.
  auto legacy = [](Entry e) {
    e.legacy = true;
    return e;
  };
  const Entry setuid_capped = with(setuid, [&](Entry& e) { e.Capability = capped.Capability; });
  // 04644 and 0644 agree in their lowest nine bits, so the modes count as equal. The stored record
  // isn't legacy, so the next comparison against it covers all twelve bits and the capability.
  cases.push_back({"legacy: set-uid and capability taken",
                   true,
                   legacy(a),
                   setuid_capped,
                   std::nullopt,
                   {},
                   setuid_capped});
  // 0600 against 0644 differs in the lowest nine bits. The mask applies only to the comparison:
  // the change still reports the full 4600.
  cases.push_back({"legacy: permission bits compared", true, legacy(a),
                   with(setuid, [](Entry& e) { e.Mode = 04600; }), ChangeKind::kAttr,
                   Change{.Hash = ha, .WasHash = ha, .Mode = "4600", .UID = 0, .GID = 0},
                   with(setuid, [](Entry& e) { e.Mode = 04600; })});
  cases.push_back({"legacy: file replaced by a link", true, legacy(file_text), to_a,
                   ChangeKind::kModified,
                   Change{.Hash = HashText(to_a),
                          .WasHash = HashText(to_a),
                          .Size = 6,
                          .WasSize = 6,
                          .Mode = "0777",
                          .UID = 0,
                          .GID = 0,
                          .Link = true},
                   to_a});

  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Entry cur = tc.cur;
    auto got = compareEntry("/etc/x", cur, kDetectedWalk, tc.existed ? &tc.was : nullptr);
    EXPECT_EQ(cur, tc.wantStored);
    // A failed ASSERT ends the whole test, which keeps the next lines from reading an empty got or
    // kind.
    ASSERT_EQ(got.has_value(), tc.kind.has_value());
    if (!got) continue;
    Change want = tc.want;
    want.Path = "/etc/x";
    want.Kind = *tc.kind;
    want.Detected = "periodic_walk";
    // On a mismatch the JSON texts show which keys differ; the second check compares the structs
    // field by field.
    EXPECT_EQ(ChangeToJson(*got).dump(), ChangeToJson(want).dump());
    EXPECT_EQ(*got, want);
  }
}

TEST(DiffTest, SortsChangesCarriesUncoveredAndReportsCoveredDeletions) {
  // Before /r/d the pass meets /r/b, which is covered and so deleted, and /r/c, which is carried.
  // /r/z/0 sorts after the whole walk, so it is handled by the loop that follows the pass.
  EntryMap baseline{{"/r/a", entryOf("a")},
                    {"/r/b", entryOf("b")},
                    {"/r/c", entryOf("c")},
                    {"/r/d", entryOf("d")},
                    {"/r/z/0", entryOf("z")}};
  EntryMap current{{"/r/a", entryOf("a2")}, {"/r/d", entryOf("d")}, {"/r/e", entryOf("e")}};
  auto changes = diff(baseline, current, [](const std::string& p) { return p != "/r/c"; });
  std::vector<std::pair<std::string, ChangeKind>> got;
  for (const auto& c : changes) got.emplace_back(c.Path, c.Kind);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, ChangeKind>>{{"/r/a", ChangeKind::kModified},
                                                             {"/r/b", ChangeKind::kDeleted},
                                                             {"/r/e", ChangeKind::kCreated},
                                                             {"/r/z/0", ChangeKind::kDeleted}}));
  // A deletion carries only the path, the old hash and size, and how it was found.
  EXPECT_EQ(ChangeToJson(changes[1]).dump(), R"({"path":"/r/b","change":"deleted","was_hash":")" +
                                                 HashText(entryOf("b")) +
                                                 R"(","was_size":1,"detected":"periodic_walk"})");
  // The uncovered record is carried over unchanged; the deleted ones are gone.
  ASSERT_TRUE(current.contains("/r/c"));
  EXPECT_EQ(current.at("/r/c"), entryOf("c"));
  EXPECT_FALSE(current.contains("/r/b"));
  EXPECT_EQ(current.size(), 4u);
}

// Against a baseline of an earlier version, which recorded no links, the links a walk finds are
// taken without being reported created; new files are still reported.
TEST(DiffTest, ABaselineWithoutLinksTakesTheWalksLinks) {
  Entry link = entryOf("/etc/a", 0777);
  link.Link = true;
  const EntryMap baseline{{"/r/a", entryOf("a")}};
  for (bool has_links : {true, false}) {
    SCOPED_TRACE(has_links);
    EntryMap current{{"/r/a", entryOf("a")}, {"/r/l", link}, {"/r/n", entryOf("n")}};
    auto changes = diff(
        baseline, current, [](const std::string&) { return true; }, has_links);
    std::vector<std::string> got;
    for (const auto& c : changes) got.push_back(c.Path);
    const std::vector<std::string> want =
        has_links ? std::vector<std::string>{"/r/l", "/r/n"} : std::vector<std::string>{"/r/n"};
    EXPECT_EQ(got, want);
    // The skipped link must still be in current, or the next walk would meet it as new again.
    EXPECT_EQ(current.size(), 3u);
  }
}

TEST(DiffTest, StoresTheAdjustedRecord) {
  EntryMap baseline{{"/r/a", entryOf("a")}};
  // The walk's record has no hash of its own, so the hash found below must have come from the
  // baseline through diff's reference into current.
  EntryMap current{{"/r/a", unreadable(entryOf("a"))}};
  EXPECT_TRUE(diff(baseline, current, [](const std::string&) { return true; }).empty());
  EXPECT_EQ(HashText(current.at("/r/a")), HashText(entryOf("a")));
  EXPECT_TRUE(current.at("/r/a").Unreadable);
}

TEST(RollupDigestTest, MatchesTheOracle) {
  stelvarin::testing::TempDir tmp;
  // An empty set adds no bytes, so the digest is that of empty input.
  EXPECT_EQ(rollupDigest({}), testutil::oracle("printf ''"));

  Entry a = entryOf("a", 0640, 0, 5);
  Entry b = entryOf("bb", 0755, 1000, 1000);
  // Has no hash, uid or gid, so those fields are empty while their separators remain.
  Entry noOwner = unreadable(entryOf("ccc", 0600));
  noOwner.hasUID = false;
  noOwner.hasGID = false;
  // Its GID is 0 but hasGID is off, so the stream must read 7: and not 7:0.
  Entry noGroup = entryOf("d", 0644, 7, 0);
  noGroup.hasGID = false;
  noGroup.hasMode = false;
  Entry capped = entryOf("e", 04755, 0, 0);
  capped.Capability = OptionalDigest(base::Sha256("cap"));
  Entry link = entryOf("/etc/a", 0777, 0, 0);
  link.Link = true;
  EntryMap m{{"/etc/b", b},       {"/etc/a", a},      {"/etc/c", noOwner},
             {"/etc/d", noGroup}, {"/etc/e", capped}, {"/etc/f", link}};

  // The byte stream written by hand, in path order.
  std::string stream;
  // Each NUL is added as a char, since one inside a literal would end it when it is converted to
  // std::string.
  stream +=
      std::string("/etc/a") + '\0' + HashText(a) + '\0' + "1" + '\0' + "0640" + '\0' + "0:5\n";
  stream += std::string("/etc/b") + '\0' + HashText(b) + '\0' + "2" + '\0' + "0755" + '\0' +
            "1000:1000\n";
  stream += std::string("/etc/c") + '\0' + "" + '\0' + "3" + '\0' + "0600" + '\0' + ":\n";
  stream +=
      std::string("/etc/d") + '\0' + HashText(noGroup) + '\0' + "1" + '\0' + "" + '\0' + "7:\n";
  // The optional parts follow the group, each with its own NUL in front, just before the line
  // feed.
  stream += std::string("/etc/e") + '\0' + HashText(capped) + '\0' + "1" + '\0' + "4755" + '\0' +
            "0:0" + '\0' + "sha256:" + base::Sha256Hex("cap") + "\n";
  stream += std::string("/etc/f") + '\0' + HashText(link) + '\0' + "6" + '\0' + "0777" + '\0' +
            "0:0" + '\0' + "link\n";
  const std::string file = tmp.Path("stream");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the oracle's command reads it.
  std::ofstream(file, std::ios::binary) << stream;
  EXPECT_EQ(rollupDigest(m), testutil::oracle("cat " + file));
}

}  // namespace
}  // namespace stelvarin::collectors::fim
