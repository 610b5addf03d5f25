/*
 * Checks how a manifest is turned into JSON, read back, stored on disk and judged usable as a
 * baseline. The codec tests go through encodeManifestString and decodeManifest, then hold
 * decodeManifestFd to the same results, using descriptors for in-memory files, a directory and a
 * pipe. The fixture tests give each test its own temporary directory, log sink and warn-once flag,
 * and drive saveManifest, loadManifest and loadBaseline against real files, owners and modes.
 * Failed saves are provoked through replaced SaveOps functions, and interrupted ones by killing a
 * forked child. sample() supplies the small manifest that most of these tests start from, so
 * changing it also changes the exact text expected of the encoder.
 */
#include "collectors/fim/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "collectors/fim/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim {
namespace {

namespace fs = std::filesystem;
using stelvarin::testing::ReadFileOrEmpty;
using stelvarin::testing::TempDir;
using testutil::entryOf;

// The three entries differ in what they carry: a plain file, an empty file with a gid of 5, and an
// unreadable one without hash or owner. They are inserted out of path order, so the sorted output
// the first test expects cannot come from the order of insertion.
Manifest sample() {
  Manifest m;
  m.id = "0123456789abcdef";
  m.rulesetRev = 1;
  m.roots = {"/etc/group", "/etc/pam.d"};
  EntryMap entries;
  entries.emplace("/etc/pam.d/sshd", entryOf("auth\n", 0644, 0, 0));
  // An empty file still has a hash, that of zero bytes, so its record shows both a hash and
  // "size":0.
  Entry empty = entryOf("", 0600, 0, 5);
  entries.emplace("/etc/group", empty);
  Entry odd = entryOf("x", 0640, 0, 0);
  // The digest is cleared along with its flag, because a record without a hash gives the decoder
  // nothing to restore it from. The encoder is expected to leave out hash, uid and gid for this
  // entry and to write "unreadable":true.
  odd.hasHash = false;
  odd.Hash = {};
  odd.Unreadable = true;
  odd.hasUID = false;
  odd.hasGID = false;
  entries.emplace("/etc/pam.d/other", odd);
  // The map is built first and then frozen behind a pointer to const. Tests that want other
  // entries therefore replace the whole pointer instead of editing the map.
  m.entries = std::make_shared<const EntryMap>(std::move(entries));
  return m;
}

// The names are sorted because a directory iterator gives no particular order. Comparing the full
// list lets a test notice a temporary file left behind by a save.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManifestCodecTest, WritesCompactJsonWithSortedEntries) {
  Manifest m = sample();
  const std::string h = HashText(entryOf("auth\n"));
  const std::string he = HashText(entryOf(""));
  // The whole text is compared, so member order, the lack of spaces and the final line feed are
  // all part of what is fixed here. Modes are four octal digits in a string, and a manifest with
  // nothing unacked still writes "unacked":{}.
  EXPECT_EQ(
      encodeManifestString(m),
      R"({"id":"0123456789abcdef","version":2,"ruleset_rev":1,"roots":["/etc/group","/etc/pam.d"],)"
      R"("entries":{"/etc/group":{"path":"/etc/group","hash":")" +
          he +
          R"(","mode":"0600","uid":0,"gid":5,"size":0,"mtime":1700000000},)"
          R"("/etc/pam.d/other":{"path":"/etc/pam.d/other","unreadable":true,"mode":"0640","size":1,"mtime":1700000000},)"
          R"("/etc/pam.d/sshd":{"path":"/etc/pam.d/sshd","hash":")" +
          h +
          R"(","mode":"0644","uid":0,"gid":0,"size":5,"mtime":1700000000}},"unacked":{}})"
          "\n");

  // UID and GID are set to 0 and must still appear in the text, while members not set here, such
  // as a size, must not. A zero is thus kept apart from a value that is absent.
  m.unacked.changes.push_back(Change{.Path = "/etc/a",
                                     .Kind = ChangeKind::kAttr,
                                     .Hash = h,
                                     .WasHash = h,
                                     .Mode = "0600",
                                     .UID = 0,
                                     .GID = 0,
                                     .Detected = "realtime"});
  m.unacked.dropped = 3;
  m.unacked.rebuilt = true;
  m.unacked.rebuildReason = "roots_changed";
  const std::string text = encodeManifestString(m);
  // The searched text runs from the opening of "unacked" to the two braces that close it and the
  // manifest, so an extra member inside the change or after the rebuild reason would make the
  // search fail.
  EXPECT_NE(text.find(R"("unacked":{"changes":[{"path":"/etc/a","change":"attr","hash":")" + h +
                      R"(","was_hash":")" + h +
                      R"(","mode":"0600","uid":0,"gid":0,"detected":"realtime"}],"dropped":3,)"
                      R"("rebuilt":true,"rebuild_reason":"roots_changed"}})"),
            std::string::npos)
      << text;

  auto back = decodeManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->rulesetRev, 1);
  EXPECT_EQ(back->roots, m.roots);
  // The pointers are dereferenced so that the maps are compared by content; the decoded manifest
  // has a map of its own.
  EXPECT_EQ(*back->entries, *m.entries);
  EXPECT_EQ(back->unacked, m.unacked);
}

TEST(ManifestCodecTest, SetIdBitsCapabilitiesAndLinksRoundTrip) {
  Manifest m = sample();
  EntryMap entries;
  // The set-user-ID bit lies above 0777: 04755 must be written as "4755", not cut down to "0755".
  Entry setuid = entryOf("prog", 04755);
  setuid.Capability = OptionalDigest(base::Sha256("cap"));
  // The text given for a link is its target, and the record's size is the length of that target:
  // "/etc/pam.d/common" has 17 bytes, hence "size":17 below.
  Entry link = entryOf("/etc/pam.d/common", 0777);
  link.Link = true;
  Entry carried = entryOf("old", 0644);
  // The legacy mark is written on the record itself, so a record carried over from the earlier
  // format keeps it inside a version 2 manifest.
  carried.legacy = true;
  entries.emplace("/r/setuid", setuid);
  entries.emplace("/r/link", link);
  entries.emplace("/r/carried", carried);
  // The map is copied, not moved, because it is compared with the decoded entries at the end.
  m.entries = std::make_shared<const EntryMap>(entries);
  m.unacked.changes.push_back(Change{.Path = "/r/link",
                                     .Kind = ChangeKind::kModified,
                                     .Capability = "sha256:" + base::Sha256Hex("cap"),
                                     .Link = true,
                                     .WasLink = true,
                                     .Detected = "realtime"});
  const std::string text = encodeManifestString(m);
  const std::string hcap = "sha256:" + base::Sha256Hex("cap");
  // Searching for parts keeps the test independent of the rest of the text. Apart from the first,
  // each part ends with its closing brace, so it also fixes that nothing follows the flags in that
  // record.
  for (const std::string& part :
       {std::string(R"({"id":"0123456789abcdef","version":2,)"),
        R"("/r/carried":{"path":"/r/carried","hash":")" + HashText(carried) +
            R"(","mode":"0644","uid":0,"gid":0,"size":3,"mtime":1700000000,"legacy":true})",
        R"("/r/link":{"path":"/r/link","hash":")" + HashText(link) +
            R"(","mode":"0777","uid":0,"gid":0,"size":17,"mtime":1700000000,"link":true})",
        R"("/r/setuid":{"path":"/r/setuid","hash":")" + HashText(setuid) +
            R"(","mode":"4755","uid":0,"gid":0,"size":4,"mtime":1700000000,"capability":")" + hcap +
            R"("})",
        R"({"path":"/r/link","change":"modified","capability":")" + hcap +
            R"(","link":true,"was_link":true,"detected":"realtime"})"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  auto back = decodeManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(*back->entries, entries);
  EXPECT_EQ(back->unacked, m.unacked);
}

// A manifest without a version is of the earlier format: every record comes back legacy. A
// version this reader does not know is not read.
TEST(ManifestCodecTest, VersionsOfTheFormat) {
  // The same record is used with and without a version, so a difference in its legacy mark can
  // come from the version alone.
  const std::string rec =
      R"({"/r/a":{"hash":")" + HashText(entryOf("a")) + R"(","mode":"0755","size":1}})";
  auto old = decodeManifest(R"({"id":"a","ruleset_rev":1,"roots":["/r"],"entries":)" + rec + "}");
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_EQ(old->version, 1);
  EXPECT_TRUE(old->entries->at("/r/a").legacy);
  // Also when the version comes after the records.
  auto v1 = decodeManifest(R"({"id":"a","entries":)" + rec + R"(,"version":1})");
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(v1->entries->at("/r/a").legacy);
  // With the version last, the reader cannot know while parsing a record whether it is legacy. The
  // mark has to be settled once the whole manifest has been read, or one of these two cases would
  // come out wrong.
  auto v2 = decodeManifest(R"({"id":"a","entries":)" + rec + R"(,"version":2})");
  ASSERT_TRUE(v2.has_value());
  EXPECT_FALSE(v2->entries->at("/r/a").legacy);

  // Three versions that are refused, two for their number and one for being a string, then a
  // capability digest that is too short and a link flag that is a number instead of a boolean.
  for (const char* bad :
       {R"({"id":"a","version":3})", R"({"id":"a","version":0})", R"({"id":"a","version":"2"})",
        R"({"id":"a","entries":{"/a":{"capability":"sha256:00"}}})",
        R"({"id":"a","entries":{"/a":{"link":1}}})"}) {
    EXPECT_FALSE(decodeManifest(bad).has_value()) << bad;
  }
  EXPECT_EQ(decodeManifest(R"({"id":"a","version":3})").error().Text(),
            "unsupported manifest version 3");
}

TEST(ManifestCodecTest, NamesThatAreNotUtf8ComeBackByteForByte) {
  Manifest m = sample();
  EntryMap entries;
  // The names cover bytes that cannot occur in UTF-8, a valid two-byte character, a lead byte with
  // nothing after it, a real character that the escaping itself uses, and a quote, backslash, line
  // feed and control character that JSON has to escape.
  const std::vector<std::string> names = {
      "/etc/pam.d/\xff\xfe", "/etc/pam.d/caf\xc3\xa9", "/etc/pam.d/\xc3",
      "/etc/pam.d/esc\xf4\x8f\xbe\x80",  // U+10FF80, the first escape rune, as a real name
      "/etc/pam.d/quote\"back\\slash\nline\x01"};
  // Each entry is made from its own name, so the hashes differ and a record returned under the
  // wrong name would show in the comparison.
  for (const auto& n : names) entries.emplace(n, entryOf(n));
  m.entries = std::make_shared<const EntryMap>(entries);
  m.unacked.changes.push_back(
      Change{.Path = names[0], .Kind = ChangeKind::kCreated, .Detected = "periodic_walk"});
  const std::string text = encodeManifestString(m);
  // The file itself is valid UTF-8 JSON.
  EXPECT_TRUE(base::ParseJson(text).has_value());
  auto back = decodeManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back->entries, entries);
  EXPECT_EQ(back->unacked.changes[0].Path, names[0]);
}

TEST(ManifestCodecTest, ReadsLeniently) {
  const std::string h = HashText(entryOf("x"));
  // Unknown keys at every level, a missing "entries", and data after the first value.
  auto m = decodeManifest(R"({"id":"abc","extra":{"deep":[1,{"x":[]}]},"ruleset_rev":1,)"
                          R"("roots":["/etc"],"unacked":{"future":[{}],"changes":[)"
                          R"({"path":"/etc/x","change":"deleted","was_hash":")" +
                          h +
                          R"(","was_size":1,"detected":"periodic_walk","more":{"a":1}}]}})"
                          "\n{\"id\":\"second\"} trailing garbage");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->id, "abc");
  // Without "entries" the result must hold an empty map and not a null pointer, since code such as
  // these tests dereferences it without asking.
  ASSERT_NE(m->entries, nullptr);
  EXPECT_TRUE(m->entries->empty());
  ASSERT_EQ(m->unacked.changes.size(), 1u);
  EXPECT_EQ(m->unacked.changes[0].Kind, ChangeKind::kDeleted);
  EXPECT_EQ(m->unacked.changes[0].WasSize, 1);

  auto e = decodeManifest(R"({"id":"abc","entries":{"/a":{"size":3,"unknown":[[]]},"/b":null}})");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // A null record is skipped, so of the two paths just "/a" remains. A record without a hash is
  // kept, with hasHash false.
  EXPECT_EQ(e->entries->size(), 1u);
  EXPECT_EQ(e->entries->at("/a").Size, 3);
  EXPECT_FALSE(e->entries->at("/a").hasHash);

  // JSON null decodes to a manifest without an id.
  auto n = decodeManifest("null");
  ASSERT_TRUE(n.has_value());
  // The decoder accepts this value; turning down a manifest without an id is left to loadBaseline,
  // which BaselineDecisions expects to report "manifest_unreadable".
  EXPECT_TRUE(n->id.empty());
}

// Known members are strict about type and range, in contrast to the unknown ones that
// ReadsLeniently lets pass. For example, 18446744073709551615 is 2^64-1 and too large for a signed
// 64-bit size, 4294967296 is 2^32 and too large for a 32-bit gid, and the mode "644" lacks its
// fourth digit.
TEST(ManifestCodecTest, RejectsWrongTypesAndMalformedValues) {
  // A null inside "changes" is an error, although a null record inside "entries" is skipped. The
  // last two inputs test the nesting limit: the first would fail anyway for not being an object,
  // while in the second the 300 arrays sit under an unknown key, so skipping a value must respect
  // the limit too.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "\"text\"",
      R"({"id":5})",
      R"({"id":"a","ruleset_rev":"1"})",
      R"({"id":"a","ruleset_rev":1.5})",
      R"({"id":"a","roots":"/etc"})",
      R"({"id":"a","roots":[1]})",
      R"({"id":"a","entries":[]})",
      R"({"id":"a","entries":{"/a":1}})",
      R"({"id":"a","entries":{"/a":{"size":"1"}}})",
      R"({"id":"a","entries":{"/a":{"size":18446744073709551615}}})",
      R"({"id":"a","entries":{"/a":{"uid":-1}}})",
      R"({"id":"a","entries":{"/a":{"gid":4294967296}}})",
      R"({"id":"a","entries":{"/a":{"unreadable":1}}})",
      R"({"id":"a","entries":{"/a":{"hash":"md5:00"}}})",
      R"({"id":"a","entries":{"/a":{"mode":"644"}}})",
      R"({"id":"a","entries":{"/a":{"path":7}}})",
      R"({"id":"a","unacked":[]})",
      R"({"id":"a","unacked":{"dropped":-1}})",
      R"({"id":"a","unacked":{"rebuilt":"yes"}})",
      R"({"id":"a","unacked":{"changes":[{"path":"/a","change":"renamed"}]}})",
      R"({"id":"a","unacked":{"changes":[{"path":"/a"}]}})",
      R"({"id":"a","unacked":{"changes":[{"path":"/a","change":"attr","size":1.0}]}})",
      R"({"id":"a","unacked":{"changes":[null]}})",
      R"({"id":"a","entries":{"/a":{"size":1})",
      "{\"id\":\"\xff\"}",
      std::string(300, '[') + std::string(300, ']'),
      R"({"id":"a","x":)" + std::string(300, '[') + std::string(300, ']') + "}",
  };
  for (const auto& text : bad) {
    auto m = decodeManifest(text);
    // The message is cut to 80 bytes because the deeply nested inputs are over 600 bytes long.
    EXPECT_FALSE(m.has_value()) << text.substr(0, 80);
  }
}

// The descriptor reader reads in chunks; whatever the input, it must give what the text reader
// gives, errors included.
TEST(ManifestCodecTest, DescriptorReaderAgreesWithTextReader) {
  Manifest withChanges = sample();
  withChanges.unacked.changes.push_back(Change{.Path = "/etc/group",
                                               .Kind = ChangeKind::kAttr,
                                               .Mode = "0600",
                                               .Detected = std::string(kDetectedWalk)});
  withChanges.unacked.dropped = 2;
  // The opening is left unfinished: it ends inside "entries", so a case adds records and then "}}"
  // to close the entries and the manifest. It has no version, which makes its records legacy
  // wherever it decodes.
  const std::string head = R"({"id":"a","ruleset_rev":1,"roots":["/r"],"entries":{)";
  // One complete record with its members in the order the encoder writes them. The 64 letters only
  // have to form a well-formed digest.
  const std::string rec = R"("/r/a":{"path":"/r/a","hash":"sha256:)" + std::string(64, 'c') +
                          R"(","mode":"0644","uid":0,"gid":7,"size":5,"mtime":9})";
  // No outcome is listed, because the text reader's answer is the expected one; a new case needs
  // just its text. The cases stay close to what the encoder writes and depart from it in one way
  // at a time: order, repeats, escapes, spacing, missing ends and numbers at their limits, such as
  // 9223372036854775807, the largest signed 64-bit value, and the one after it.
  const std::vector<std::string> cases = {
      encodeManifestString(sample()),
      encodeManifestString(withChanges),
      head + "}}",
      head + rec + "}}",
      head + rec + "}}trailing garbage",
      head + rec + "},}",  // a comma before the end
      head + rec + R"(},"unacked":{}})",
      head + rec + R"(},"entries":{"/r/b":{}}})",  // a second "entries" adds to the first
      head + rec + R"(},"roots":["/s"],"id":"b"})",
      head + rec + R"(},"unacked":{"dropped":-1}})",
      head + rec + R"(},"unacked":{"dropped":1})",  // the end is missing
      head + rec + "}",
      head + rec,
      head + R"("/r/a":{"size":5,"path":"/r/a"}}})",  // members out of order
      head + R"("/r/a":{"size":5,"size":6}}})",       // a member twice
      head + R"("/r/a":{"size":5,"other":1}}})",
      head + R"("/r/a":{}}})",
      head + R"("/r/a":null}})",
      head + R"("/r/a":{"hash":""}}})",
      head + R"("/r/a":{"hash":"sha256:00"}}})",
      head + R"("/r/a":{"hash":"sha256:)" + std::string(64, 'C') + R"("}}})",
      head + R"("/r/a":{"mode":""}}})",
      head + R"("/r/a":{"mode":"0800"}}})",
      head + R"("/r/a":{"hash_truncated":false,"unreadable":true}}})",
      head + R"("/r/a":{"unreadable":tru}}})",
      head + R"("/r/a":{"uid":4294967295,"gid":4294967296}}})",
      head + R"("/r/a":{"uid":-0}}})",
      head + R"("/r/a":{"size":-5,"mtime":0}}})",
      head + R"("/r/a":{"size":01}}})",
      head + R"("/r/a":{"size":1.5}}})",
      head + R"("/r/a":{"size":1e3}}})",
      head + R"("/r/a":{"size":-}}})",
      head + R"("/r/a":{"size":999999999999999999}}})",
      head + R"("/r/a":{"size":9223372036854775807}}})",
      head + R"("/r/a":{"size":9223372036854775808}}})",
      head + R"("/r/a\u0041":{},"/r/\u00e9":{},"/r/\t":{}}})",
      head + "\"/r/\xc3\xa9\":{},\"/r/\xff\":{}}}",
      head + R"("/r/a":{}, "/r/b":{}}})",
      R"( {"id":"a","ruleset_rev":1,"roots":[],"entries":{}})",
      R"({"id":"a","ruleset_rev":1,"roots":[],"entries":{}})",
      R"({"id":"a","ruleset_rev":1,"roots":["/r",],"entries":{}})",
      R"({"id":"a","ruleset_rev":"1","roots":[],"entries":{}})",
      R"({"id":"a","roots":[],"entries":{}})",
      "\xef\xbb\xbf" + head + "}}",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 160));
    auto want = decodeManifest(text);
    int fd = ::memfd_create("manifest", MFD_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The whole text must go in with one write; a short write would have the two readers compared
    // on different input.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing leaves the offset at the end, where the reader would find nothing to read.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto got = decodeManifestFd(fd);
    ::close(fd);
    // If the readers disagree, exactly one of them holds an error, and the message prints that
    // one.
    ASSERT_EQ(got.has_value(), want.has_value())
        << (want ? got.error().Text() : want.error().Text());
    // When both refuse the input, their messages must match as well. There are no manifests to
    // compare then, so the loop goes on to the next case.
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      continue;
    }
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->rulesetRev, want->rulesetRev);
    EXPECT_EQ(got->roots, want->roots);
    EXPECT_EQ(*got->entries, *want->entries);
    EXPECT_EQ(got->unacked, want->unacked);
  }
}

// A descriptor holding these bytes, read from its start.
int memfdOf(const std::string& text) {
  // The checks here are EXPECTs because gtest's ASSERT macros work only in functions that return
  // void. The caller owns the returned descriptor and closes it.
  int fd = ::memfd_create("manifest", MFD_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// The descriptor reader stops at its cap: a manifest whose value ends within it loads (the line
// feed after it need not fit), one that goes on past it is refused, in one buffer or after
// several.
TEST(ManifestCodecTest, DescriptorReaderStopsAtItsCap) {
  // Two thousand records of a little over 200 bytes each make about 450 KB of JSON, enough to take
  // several reads, while sample() is well under 1 KB.
  Manifest big = sample();
  EntryMap entries;
  for (int i = 0; i < 2000; ++i) {
    entries.emplace("/usr/share/doc/package-" + std::to_string(i) + "/changelog", entryOf("x"));
  }
  big.entries = std::make_shared<const EntryMap>(std::move(entries));
  for (const Manifest& m : {sample(), big}) {
    const std::string text = encodeManifestString(m);
    SCOPED_TRACE(text.size());
    // The caps below count back from the end of the text and rely on it ending with the closing
    // brace and one line feed.
    ASSERT_EQ(text.back(), '\n');
    // For a text of N bytes, a cap of N takes in everything and N-1 drops just the line feed. Both
    // leave the JSON value whole, so both must load.
    for (size_t cap : {text.size(), text.size() - 1}) {
      int fd = memfdOf(text);
      auto got = decodeManifestFd(fd, cap);
      ::close(fd);
      ASSERT_TRUE(got.has_value()) << cap << ": " << got.error().Text();
      EXPECT_EQ(*got->entries, *m.entries);
    }
    const size_t cap = text.size() - 2;  // the closing brace does not fit
    int fd = memfdOf(text);
    auto got = decodeManifestFd(fd, cap);
    ::close(fd);
    ASSERT_FALSE(got.has_value());
    // The message names the cap in force, not the size of the input.
    EXPECT_EQ(got.error().Text(), "manifest larger than " + std::to_string(cap) + " bytes");
  }
}

// A read that fails, at the first byte or after buffers of the manifest were read, is the
// error, whatever the JSON read so far.
TEST(ManifestCodecTest, DescriptorReaderReportsReadErrors) {
  TempDir tmp;
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives an
  // error on the very first read.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << std::strerror(errno);
  auto got = decodeManifestFd(dir);
  ::close(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), std::string("read: ") + std::strerror(EISDIR));

  // A pipe that holds the first 100 KiB of a manifest and is still open for writing: reading on
  // finds it empty.
  Manifest m = sample();
  EntryMap entries;
  for (int i = 0; i < 2000; ++i) entries.emplace("/srv/f" + std::to_string(i), entryOf("x"));
  m.entries = std::make_shared<const EntryMap>(std::move(entries));
  const std::string text = encodeManifestString(m);
  // 100 << 10 is 102400 bytes. The check that follows makes sure that this is a true prefix, so
  // the reader still needs more when the pipe runs dry.
  const size_t head = 100 << 10;
  ASSERT_GT(text.size(), head);
  int p[2];
  // With O_NONBLOCK a read from an empty pipe fails with EAGAIN; without it the test would wait
  // forever for more data.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
  // A pipe commonly holds 64 KiB by default on Linux, too little for the prefix, so it is enlarged
  // to 256 KiB. The call returns the size actually set, which may be rounded up, so it is compared
  // with what is needed and not with what was asked for.
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 256 << 10), static_cast<int>(head)) << std::strerror(errno);
  ASSERT_EQ(::write(p[1], text.data(), head), static_cast<ssize_t>(head));
  // The write end must stay open until this returns. Closed earlier, it would make the empty pipe
  // read as end of file, not as an error.
  got = decodeManifestFd(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), std::string("read: ") + std::strerror(EAGAIN));
}

// gtest makes a new fixture object for each test, so files, captured log records and the warning
// flag do not carry over from one test to the next.
class ManifestFileTest : public ::testing::Test {
 protected:
  // The directory is made private because loading refuses one that its group or others may write.
  // No manifest exists yet; a test adds one with writeRaw or saveManifest.
  void SetUp() override {
    dir_ = tmp_.Path("db");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    path_ = dir_ + "/fim-manifest";
  }
  // Puts text at path_ without going through saveManifest, so a test can choose contents and modes
  // that a save would not produce.
  void writeRaw(const std::string& text, mode_t mode = 0600) {
    tmp_.WriteFile("db/fim-manifest", text, static_cast<int>(mode));
  }
  log::Logger logger() { return log::Logger(sink_, log::Level::kDebug); }
  // Calls in one test share permWarned_, as repeated loads of one baseline would. This is what
  // lets a test count the warnings over several loads.
  Baseline baseline(const std::vector<std::string>& roots) {
    return loadBaseline(path_, roots, logger(), permWarned_);
  }

  TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::atomic<bool> permWarned_{false};
};

TEST_F(ManifestFileTest, SavesAndLoads) {
  // The directory and its missing parents are made with mode 0700.
  const std::string nested = tmp_.Path("a/b/fim-manifest");
  Manifest m = sample();
  ASSERT_TRUE(saveManifest(nested, m).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing holds the manifest alone, so the temporary file used by the save is gone once it
  // succeeds.
  EXPECT_EQ(dirNames(tmp_.Path("a/b")), std::vector<std::string>{"fim-manifest"});
  EXPECT_EQ(ReadFileOrEmpty(nested), encodeManifestString(m));

  auto r = loadManifest(nested);
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_TRUE(r.manifest);
  EXPECT_FALSE(r.otherAccess);
  EXPECT_EQ(*r.manifest->entries, *m.entries);
}

// Neither an error nor a manifest is how a load says that there is no file. loadBaseline turns
// this into a rebuild with an empty reason, as the "first start" case of BaselineDecisions
// expects.
TEST_F(ManifestFileTest, MissingFileIsNoError) {
  auto r = loadManifest(path_);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.manifest);
}

TEST_F(ManifestFileTest, UntrustedFiles) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The cases that have contents use a manifest that would load, so the refusal can come only from
  // the kind of file or its permissions.
  const std::string valid = encodeManifestString(sample());
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the first
  // case also shows that loading does not hang. The link points to a private, valid file, which
  // leaves the link itself as the reason for refusal.
  std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       "manifest is not trustworthy: " + path_ + " is not a regular file"},
      {"symlink",
       [&] {
         const std::string target = tmp_.WriteFile("elsewhere", valid, 0600);
         fs::create_symlink(target, path_);
       },
       "manifest is not trustworthy: " + path_ + " is a symbolic link"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); },
       "manifest is not trustworthy: " + path_ + " is not a regular file"},
      {"group-writable file", [&] { writeRaw(valid, 0664); },
       "manifest is not trustworthy: " + path_ + " is group- or world-writable (0664)"},
      {"world-writable directory",
       [&] {
         writeRaw(valid);
         // chmod sets the exact mode, whereas the mode given to mkdir is reduced by the umask.
         ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
       },
       "manifest is not trustworthy: " + dir_ + " is group- or world-writable (0777)"},
      {"group-writable directory",
       [&] {
         writeRaw(valid);
         ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0);
       },
       "manifest is not trustworthy: " + dir_ + " is group- or world-writable (0775)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a directory, FIFO or link at this path, which would make the
    // next setup fail because the name exists. A link is removed itself, not its target. The
    // directory's mode is then put back, so that one case's permissions do not decide the next.
    fs::remove_all(path_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    c.setup();
    auto r = loadManifest(path_);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), c.want);
    EXPECT_TRUE(base::Is(*r.err, kManifestUntrusted));
    EXPECT_FALSE(r.manifest);
    // The roots match those in the manifest, so the rebuild cannot be put down to changed roots.
    auto b = baseline(sample().roots);
    EXPECT_TRUE(b.rebuilt);
    EXPECT_EQ(b.reason, "manifest_untrusted");
  }
}

// A trusted manifest is reached without following a link on the way to it, and through
// directories that nobody else may write, as its saves are: a manifest that another user could
// have put or swapped in is not used.
TEST_F(ManifestFileTest, ReachedWithoutLinksThroughTrustedDirectories) {
  const std::string valid = encodeManifestString(sample());
  writeRaw(valid);
  ASSERT_EQ(::mkdir(tmp_.Path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp_.Path("open").c_str(), 0777), 0);
  tmp_.WriteFile("open/db/fim-manifest", valid);
  // One link stands for the manifest's own directory, the other for a directory further up, so the
  // check has to cover each step of the path and not just the last.
  fs::create_symlink(dir_, tmp_.Path("linked-db"));
  fs::create_symlink(tmp_.path(), tmp_.Path("linked-up"));
  struct Row {
    std::string path;
    std::string reason;  // after "manifest is not trustworthy: "
  };
  // Each reason names the part of the path that fails, not the manifest. For "open" that is the
  // parent of the manifest's directory, and the wording differs from the one UntrustedFiles
  // expects when the manifest's own directory is writable.
  const std::vector<Row> rows = {
      {tmp_.Path("linked-db/fim-manifest"), tmp_.Path("linked-db") + " is a symbolic link"},
      {tmp_.Path("linked-up/db/fim-manifest"), tmp_.Path("linked-up") + " is a symbolic link"},
      {tmp_.Path("open/db/fim-manifest"), tmp_.Path("open") + " is group/world writable (0777)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto lr = loadManifest(r.path);
    ASSERT_TRUE(lr.err);
    EXPECT_EQ(lr.err->Text(), "manifest is not trustworthy: " + r.reason);
    EXPECT_TRUE(base::Is(*lr.err, kManifestUntrusted));
    EXPECT_FALSE(lr.manifest);
    // The sink is emptied for each row so that the count of one warning below belongs to this row.
    sink_->Clear();
    auto b = loadBaseline(r.path, sample().roots, logger(), permWarned_);
    EXPECT_TRUE(b.rebuilt);
    EXPECT_EQ(b.reason, "manifest_untrusted");
    auto warned = sink_->WithMsg("FIM manifest not used; rebuilding baseline");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["error"], "manifest is not trustworthy: " + r.reason);
  }
  // The same file by its own path is used.
  auto lr = loadManifest(path_);
  EXPECT_FALSE(lr.err) << lr.err->Text();
  EXPECT_TRUE(lr.manifest);
}

TEST_F(ManifestFileTest, OwnerChecksNeedRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  writeRaw(encodeManifestString(sample()));
  ASSERT_EQ(::chown(path_.c_str(), 1234, 0), 0);
  auto r = loadManifest(path_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "manifest is not trustworthy: " + path_ + " is owned by uid 1234");

  // The file goes back to root before the directory is given away, so the second refusal can be
  // due only to the directory's owner.
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 1234, 0), 0);
  r = loadManifest(path_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "manifest is not trustworthy: " + dir_ + " is owned by uid 1234");
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);

  // The agent's own user is trusted as well as root.
  ASSERT_EQ(::chown(path_.c_str(), testutil::kNobody, testutil::kNobody), 0);
  ASSERT_EQ(::chown(dir_.c_str(), testutil::kNobody, testutil::kNobody), 0);
  // The other user needs search permission on the temporary directory to reach the manifest
  // beneath it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // The load runs as the user who now owns both file and directory, and its outcome is returned so
  // that it can be checked out here. An empty result would mean that the switch of user did not
  // work, which is a failure because this part already requires root.
  auto ok = testutil::asNobody([&] {
    auto lr = loadManifest(path_);
    return !lr.err && lr.manifest.has_value();
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST_F(ManifestFileTest, ReadableByOthersIsUsedWithOneWarning) {
  Manifest m = sample();
  writeRaw(encodeManifestString(m), 0644);
  auto r = loadManifest(path_);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(r.otherAccess);
  // Being readable by others does not make the manifest unusable: both loads return its id and
  // entries. The warning still comes once, because both share permWarned_.
  for (int i = 0; i < 2; ++i) {
    auto b = baseline(m.roots);
    EXPECT_FALSE(b.rebuilt);
    EXPECT_EQ(b.manifestID, m.id);
    EXPECT_EQ(*b.entries, *m.entries);
  }
  auto warned = sink_->WithMsg("FIM manifest is readable by other accounts");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["path"], path_);
  EXPECT_EQ(warned[0]["fix"], "chmod 600 " + path_);
  EXPECT_TRUE(sink_->WithMsg("FIM manifest not used; rebuilding baseline").empty());
}

TEST_F(ManifestFileTest, BaselineDecisions) {
  Manifest m = sample();
  m.unacked.changes.push_back(
      Change{.Path = "/etc/group", .Kind = ChangeKind::kModified, .Detected = "periodic_walk"});
  m.unacked.dropped = 2;

  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::vector<std::string> roots;
    bool rebuilt;
    std::string reason;
    // Unacked changes are expected back even when the baseline is rebuilt for a changed ruleset or
    // changed roots. They are absent where there is no file or its contents cannot be used.
    bool restoresUnacked;
    // Refers to the "not used" warning alone. It is expected for contents that cannot be used, but
    // not for a first start, changed roots or a changed ruleset, which rebuild without it.
    bool logged;
    // Serves twice: as the expected flag of the baseline, and as the expected legacy mark of each
    // entry in it.
    bool withoutLinks = false;
  };
  // What this format writes (revision 2), what its first agent wrote (revision 1), and a
  // revision neither knows.
  Manifest current = m;
  current.rulesetRev = kManifestRulesetRev;
  Manifest rev3 = m;
  rev3.rulesetRev = 3;
  Manifest noId = m;
  noId.id.clear();
  // The same manifest as the earlier version wrote it: no version, every record legacy.
  std::string old_format = encodeManifestString(m);
  // The comma is removed along with the member, so the text stays valid JSON:
  // {"id":"0123456789abcdef","ruleset_rev":1 and so on.
  old_format.erase(old_format.find(R"("version":2,)"), std::string_view(R"("version":2,)").size());
  // Revision 1 and the current revision are both usable, while 3 causes a rebuild. Roots are
  // compared in order: the same two roots swapped count as changed.
  const std::vector<Case> cases = {
      {"first start", "", m.roots, true, "", false, false},
      {"usable", encodeManifestString(current), m.roots, false, "", true, false},
      {"usable at ruleset revision 1", encodeManifestString(m), m.roots, false, "", true, false},
      {"earlier format", old_format, m.roots, false, "", true, false, true},
      {"ruleset changed", encodeManifestString(rev3), m.roots, true, "ruleset_changed", true,
       false},
      {"root added",
       encodeManifestString(m),
       {"/etc/group", "/etc/pam.d", "/etc/x"},
       true,
       "roots_changed",
       true,
       false},
      {"roots reordered",
       encodeManifestString(m),
       {"/etc/pam.d", "/etc/group"},
       true,
       "roots_changed",
       true,
       false},
      {"null", "null", m.roots, true, "manifest_unreadable", false, true},
      {"no id", encodeManifestString(noId), m.roots, true, "manifest_unreadable", false, true},
      {"not JSON", "{\"id\":", m.roots, true, "manifest_unreadable", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    sink_->Clear();
    // Without this check, the "first start" case would get an empty file, which is malformed,
    // instead of no file.
    if (!c.content.empty()) writeRaw(c.content);
    auto b = baseline(c.roots);
    EXPECT_EQ(b.rebuilt, c.rebuilt);
    EXPECT_EQ(b.reason, c.reason);
    ASSERT_NE(b.entries, nullptr);
    // A rebuilt baseline starts with an empty map, not a null one, and with a fresh id of 16
    // characters. Reusing the old id would make the new baseline look like the one it replaces.
    if (c.rebuilt) {
      EXPECT_TRUE(b.entries->empty());
      EXPECT_EQ(b.manifestID.size(), 16u);
      EXPECT_NE(b.manifestID, m.id);
    } else {
      EXPECT_EQ(b.entries->size(), m.entries->size());
      for (const auto& [path, e] : *b.entries) {
        // The expected entry is a copy of the original with its legacy mark set by the case, so
        // everything else that entry equality covers must have survived.
        Entry want = m.entries->at(path);
        want.legacy = c.withoutLinks;
        EXPECT_EQ(e, want) << path;
      }
      EXPECT_EQ(b.manifestID, m.id);
    }
    EXPECT_EQ(b.withoutLinks, c.withoutLinks);
    EXPECT_EQ(b.unacked.has_value(), c.restoresUnacked);
    if (b.unacked) {
      EXPECT_EQ(*b.unacked, m.unacked);
    }
    auto logged = sink_->WithMsg("FIM manifest not used; rebuilding baseline");
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logged[0]["reason"], c.reason);
      EXPECT_TRUE(logged[0]["error"].get<std::string>().starts_with("decoding manifest: "))
          << logged[0].dump();
    }
  }
  EXPECT_NE(newManifestID(), newManifestID());
}

// A manifest path through a link that another user could have planted, or through a
// directory another user may write, is refused; nothing is written where the link points.
TEST_F(ManifestFileTest, APathThroughAnotherUsersDirectoryIsRefused) {
  // A private directory that the links point to. It must still be empty after each refused save.
  const std::string outside = tmp_.Path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  struct Row {
    std::string dir;
    mode_t mode;
    uid_t owner;
    std::string reason;  // after "creating manifest dir: "
  };
  // In the sticky 01777 directory the link is what gets refused, while a plain 0777 directory is
  // refused itself before the link matters. The third directory has an acceptable mode, 0755, so
  // its owner is the only reason left.
  const std::vector<Row> rows = {
      {tmp_.Path("shared"), 01777, 0, tmp_.Path("shared/link") + " is a symbolic link"},
      {tmp_.Path("open"), 0777, 0, tmp_.Path("open") + " is group/world writable (0777)"},
      {tmp_.Path("theirs"), 0755, 1001, tmp_.Path("theirs") + " is owned by uid 1001"},
  };
  for (const auto& r : rows) {
    // Giving a directory to another user needs root. Without it this row is passed over and the
    // others still run.
    if (r.owner != 0 && ::geteuid() != 0) continue;
    SCOPED_TRACE(r.dir);
    ASSERT_EQ(::mkdir(r.dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(r.dir.c_str(), r.mode), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (r.dir + "/link").c_str()), 0);
    if (r.owner != 0) {
      // lchown changes the link itself; chown would follow it and change the owner of the
      // directory it points to.
      ASSERT_EQ(::lchown((r.dir + "/link").c_str(), r.owner, r.owner), 0);
      ASSERT_EQ(::chown(r.dir.c_str(), r.owner, r.owner), 0);
    }
    auto st = saveManifest(r.dir + "/link/fim-manifest", sample());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "creating manifest dir: " + r.reason);
    EXPECT_EQ(dirNames(outside), std::vector<std::string>{});
  }
  // Placed last so that the rows that work without root have been checked before the test is
  // reported as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "the directory of another user needs root to make";
}

TEST_F(ManifestFileTest, EachFailingSaveStepLeavesTheOldFile) {
  Manifest old = sample();
  ASSERT_TRUE(saveManifest(path_, old).has_value());
  const std::string before = ReadFileOrEmpty(path_);
  Manifest next = sample();
  // The new manifest has another id, so its text differs from the old one and a replaced file
  // would be noticed.
  next.id = "fedcba9876543210";

  struct Step {
    const char* want;
    std::function<void(SaveOps&)> breakIt;
  };
  // Each replacement acts like a failing system call: it sets errno and, through the comma
  // operator, returns -1. The text beside it is the prefix that tells which step of the save
  // failed.
  const std::vector<Step> steps = {
      {"chmod temp manifest: ",
       [](SaveOps& o) { o.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; }},
      {"encoding manifest: ",
       [](SaveOps& o) {
         o.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; };
       }},
      {"syncing manifest: ", [](SaveOps& o) { o.fsync = [](int) { return errno = EIO, -1; }; }},
      {"closing manifest: ",
       [](SaveOps& o) {
         // The descriptor is really closed before the failure is reported, so the test does not
         // leak it.
         o.close = [](int fd) {
           ::close(fd);
           return errno = EIO, -1;
         };
       }},
      {"renaming manifest into place: ",
       [](SaveOps& o) {
         o.rename = [](int, const char*, const char*) { return errno = EXDEV, -1; };
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.want);
    // Starting from the default operations leaves the other steps real, so a save gets as far as
    // the broken one.
    SaveOps ops = defaultSaveOps();
    s.breakIt(ops);
    auto st = saveManifestWith(path_, next, ops);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with(s.want)) << st.error().Text();
    EXPECT_EQ(ReadFileOrEmpty(path_), before);
    // A failed save must also remove its temporary file, not just leave the old manifest alone.
    EXPECT_EQ(dirNames(dir_), std::vector<std::string>{"fim-manifest"});
  }

  // A directory that cannot be made, and one where no file can be created.
  tmp_.WriteFile("file", "");
  // "file" is a regular file, so no directory can be made beneath it.
  auto st = saveManifest(tmp_.Path("file/sub/fim-manifest"), next);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("creating manifest dir: ")) << st.error().Text();
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // With 0755 the other user can enter the directory and passes the check on it, but cannot create
  // a file there. The save must therefore fail at the temporary file and not earlier.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto denied = testutil::asNobody([&] {
    auto s = saveManifest(path_, next);
    return !s.has_value() && s.error().Text().starts_with("creating temp manifest: ");
  });
  // The result is empty when the save could not be tried as the other user, and this part is then
  // left unchecked. The old file and the listing are compared in either case.
  if (denied) {
    EXPECT_TRUE(*denied);
  }
  EXPECT_EQ(ReadFileOrEmpty(path_), before);
  EXPECT_EQ(dirNames(dir_), std::vector<std::string>{"fim-manifest"});
}

// A manifest of about 2.5 MB, so a save takes long enough to be interrupted in the middle.
Manifest large(const std::string& id, int salt) {
  // The salt changes the contents but not the paths. With salts 1 and 7, file 10 holds "10" or
  // "70"; only file 0 is the same in both. A file mixed from two saves would thus match neither
  // manifest.
  Manifest m;
  m.id = id;
  m.rulesetRev = 1;
  m.roots = {"/usr/local/share/very/long/root/directory/name"};
  EntryMap entries;
  for (int i = 0; i < 10000; ++i) {
    entries.emplace(m.roots[0] + "/subdirectory-" + std::to_string(i % 100) + "/file-number-" +
                        std::to_string(i) + ".conf",
                    entryOf(std::to_string(i * salt)));
  }
  m.entries = std::make_shared<const EntryMap>(std::move(entries));
  return m;
}

TEST_F(ManifestFileTest, KillDuringASaveLeavesTheOldOrTheNewFile) {
  const Manifest a = large("aaaaaaaaaaaaaaaa", 1);
  const Manifest b = large("bbbbbbbbbbbbbbbb", 7);
  // A complete manifest is in place before the first kill, so a load has something to find even if
  // a child dies before finishing a save.
  ASSERT_TRUE(saveManifest(path_, a).has_value());
  // How long one save takes here, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(saveManifest(path_, b).has_value());
  const auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::mt19937 rng(12345);
  // Delays run from 0 to twice the measured time, with an upper bound of at least 1000
  // microseconds. If a save takes 10000, kills fall between 0 and 20000, so they can hit the first
  // save, the one after it or the gap between them. The fixed seed repeats the random sequence,
  // but the range still depends on the machine.
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(2 * save_us, 1000));
  int torn_candidates = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves the two manifests in turn until it is killed. The loop has no exit, so the
      // child does not go on into the rest of the test.
      for (int i = 0;; ++i) (void)saveManifest(path_, i % 2 == 0 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure that the child is gone, so nothing writes to the directory while it is
    // examined below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto r = loadManifest(path_);
    // Whatever the moment of the kill, the manifest must load without error; a partly written one
    // would fail to decode.
    ASSERT_FALSE(r.err) << "round " << round << ": " << r.err->Text();
    ASSERT_TRUE(r.manifest);
    // The id chooses which manifest to compare with, and the next check rejects an id that is
    // neither. Comparing the entries then shows that id and contents come from the same save.
    const Manifest& want = r.manifest->id == a.id ? a : b;
    ASSERT_TRUE(r.manifest->id == a.id || r.manifest->id == b.id) << r.manifest->id;
    EXPECT_EQ(*r.manifest->entries, *want.entries);
    // A killed process cannot clean up, so temporary files with the expected prefix are allowed
    // here. They are counted and removed, so that the next round counts only its own.
    for (const auto& n : dirNames(dir_)) {
      if (n == "fim-manifest") continue;
      EXPECT_TRUE(n.starts_with(".fim-manifest-")) << n;
      ++torn_candidates;
      fs::remove(dir_ + "/" + n);
    }
  }
  // Most kills land while a temporary file is being written.
  EXPECT_GT(torn_candidates, 0);
}

}  // namespace
}  // namespace stelvarin::collectors::fim
