/*
 * Exercises the decoys from the inside out: first the random draws, then the generated contents as
 * strings, and last whole plantings on a real file system. The content tests compare fixed layouts
 * and match random fields by pattern, because the values differ on every call. Where outside
 * programs are installed, the PDF and docx are also handed to them, so the formats are not judged
 * only by this code. The planting tests work in temporary directories, and some change the
 * process-wide umask or need root, so they restore the mask at once or skip.
 */
#include "collectors/tripwire/plant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/digest.h"
#include "base/re2.h"
#include "base/strings.h"
#include "collectors/tripwire/test_util.h"
#include "collectors/tripwire/tripwire.h"
#include "log/logger.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using stelvarin::testing::RunProcess;
using stelvarin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// In planting order, which the tests rely on when they compare kNames[i] with planted[i].
const char* const kNames[] = {"Passwords.txt", "Bank accounts.csv", "Tax return 2025.pdf",
                              "Contract (signed).docx"};

// Uses lstat, so a link would be reported itself and not its target. The mask drops the file type
// but keeps the setuid, setgid and sticky bits; if lstat fails, the zeroed struct yields 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts of each symbol over many draws; a plain modulo of random bytes would favour the first
// 256 % n symbols by a share of 1 / (256 / n).
void expectUniform(const std::string& drawn, std::string_view alphabet, double tolerance) {
  std::map<char, size_t> counts;
  for (char c : drawn) counts[c]++;
  // Must come before the loop below, where counts[c] inserts a zero for a symbol that was never
  // drawn. If a foreign symbol took the place of a missing one, the sizes would still agree, but
  // the missing one would then fail with a count of 0.
  ASSERT_EQ(counts.size(), alphabet.size());
  // For tokens this is 224000 / 56 = 4000 with 400 allowed either way; for digits it is 1000000 /
  // 10 = 100000 with 1500 allowed.
  const double expected = static_cast<double>(drawn.size()) / static_cast<double>(alphabet.size());
  for (char c : alphabet) {
    EXPECT_NEAR(static_cast<double>(counts[c]), expected, expected * tolerance) << c;
  }
}

TEST(Random, TokensAndDigitsAreUniform) {
  const std::string_view alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  EXPECT_EQ(token(0), "");
  EXPECT_EQ(token(14).size(), 14u);
  EXPECT_EQ(digits(12).size(), 12u);
  // Modulo bias would be 25 % for 56 symbols and 4 % for 10; these bounds are over 5 standard
  // deviations away from a fair draw.
  expectUniform(token(56 * 4000), alphabet, 0.10);
  expectUniform(digits(1000000), "0123456789", 0.015);
}

TEST(Decoys, PasswordList) {
  const std::string text = decoyPasswords();
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 17u) << text;  // heading, blank, 12 accounts, blank, wifi, ""
  EXPECT_EQ(lines[0], "PASSWORDS - keep private");
  EXPECT_EQ(lines[1], "");
  const char* labels[] = {"Email",        "Bank (checking)", "Bank (savings)",
                          "Brokerage",    "Payroll portal",  "Health insurance",
                          "Utilities",    "Mobile carrier",  "Cloud storage",
                          "Router admin", "Tax software",    "Retirement 401k"};
  // The user class is wider than the password's because user names are lower-cased after the draw:
  // an upper-case L is in the alphabet and becomes an l, which a password can never contain.
  const RE2 account(R"((.{18}) user: ([a-z2-9]{7})  pass: ([a-km-np-zA-HJ-NP-Z2-9]{14}))");
  for (int i = 0; i < 12; ++i) {
    std::string label, user, pass;
    ASSERT_TRUE(RE2::FullMatch(lines[2 + i], account, &label, &user, &pass)) << lines[2 + i];
    EXPECT_EQ(base::TrimSpace(label), labels[i]);
    EXPECT_EQ(label.size(), 18u);
  }
  EXPECT_EQ(lines[14], "");
  EXPECT_TRUE(RE2::FullMatch(lines[15], R"(Wifi \(home\): [a-km-np-zA-HJ-NP-Z2-9]{16})"))
      << lines[15];
  EXPECT_EQ(lines[16], "");
  EXPECT_NE(decoyPasswords(), text);  // fresh values every time
}

TEST(Decoys, AccountSheet) {
  auto lines = base::Split(decoyAccounts(), "\n");
  // The header, four institutions, and the empty string after the final newline.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "Institution,Account type,Routing,Account number,Online login,Online password");
  const char* inst[] = {"First National", "Credit Union", "Online Savings", "Brokerage"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(RE2::FullMatch(
        lines[1 + i],
        std::string(inst[i]) +
            R"(,Checking,[0-9]{9},[0-9]{12},[a-z2-9]{8},[a-km-np-zA-HJ-NP-Z2-9]{12})"))
        << lines[1 + i];
  }
  EXPECT_EQ(lines[5], "");
}

TEST(Decoys, PDFCrossReferencePointsAtTheObjects) {
  const std::string pdf = decoyPDF();
  ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  const size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // "startxref\n" is 10 characters long, and stoul stops at the newline after the number.
  const size_t xref = std::stoul(pdf.substr(startxref + 10));
  EXPECT_EQ(pdf.substr(xref, 5), "xref\n");
  // 29 bytes are "xref\n" (5), "0 6\n" (4) and the 20-byte entry of the free object 0. The 6
  // counts that entry as well as the five real objects.
  EXPECT_EQ(pdf.substr(xref, 29), "xref\n0 6\n0000000000 65535 f \n");
  for (int i = 1; i <= 5; ++i) {
    // Entries are exactly 20 bytes each, and a reader finds them by arithmetic alone. The table's
    // first 9 bytes are its two heading lines, so object 1 is at xref + 29 and object 5 at xref +
    // 109.
    const std::string entry = pdf.substr(xref + 9 + 20 * static_cast<size_t>(i), 20);
    ASSERT_TRUE(RE2::FullMatch(entry, R"([0-9]{10} 00000 n \n)")) << entry;
    const size_t off = std::stoul(entry.substr(0, 10));
    // The 7 is the length of " 0 obj\n", so the comparison covers the object's number and its
    // whole opening line.
    EXPECT_EQ(pdf.substr(off, std::to_string(i).size() + 7), std::to_string(i) + " 0 obj\n") << i;
  }
  EXPECT_THAT(pdf, HasSubstr("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n"));
  std::string title;
  // The title holds random digits, so it is read back from the page content and then used to
  // rebuild the expected stream.
  ASSERT_TRUE(RE2::PartialMatch(
      pdf, R"(\((Form 1040 \(2025\) - Return [0-9]{8} - Refund due: \$[0-9]{4}\.[0-9]{2})\) Tj)",
      &title));
  // The stream's length is the content's.
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + title + ") Tj ET";
  EXPECT_THAT(pdf, HasSubstr("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                             content + "\nendstream"));
}

// The validators run on real files; one that is missing skips its check by name.
class Validators : public ::testing::Test {
 protected:
  // Asks the shell, whose "command -v" exits with 0 only if it finds the name. The name is pasted
  // into the script unquoted, so it must be a plain program name.
  static bool have(const std::string& prog) {
    auto r = RunProcess({"sh", "-c", "command -v " + prog});
    return r.exit_code == 0;
  }
  std::string write(const std::string& name, const std::string& data) {
    return dir_.WriteFile(name, data, 0644);
  }
  // googletest builds a new fixture for each test, so files written by one test are not seen by
  // another.
  TempDir dir_;
};

// A macro and not a function because GTEST_SKIP returns from the function it is expanded in, which
// has to be the test body. prog must be a string literal, since it is joined to the message by
// literal concatenation.
#define REQUIRE_TOOL(prog) \
  if (!have(prog)) GTEST_SKIP() << prog " is not installed (scripts/install-deps installs it)"

TEST_F(Validators, QpdfAcceptsThePDF) {
  REQUIRE_TOOL("qpdf");
  auto r = RunProcess({"qpdf", "--check", write("t.pdf", decoyPDF())});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A wrong offset is what qpdf would notice.
  std::string broken = decoyPDF();
  // Object 1 starts right after "%PDF-1.4\n", which is 9 bytes, so its offset is the same in every
  // PDF. Offset 11 falls inside "1 0 obj", and replacing ten digits by ten leaves the rest of the
  // file where it was.
  const size_t at = broken.find("0000000009 00000 n");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 10, "0000000011");
  r = RunProcess({"qpdf", "--check", write("broken.pdf", broken)});
  // qpdf can often repair a bad cross-reference table, but it then exits with its warning status,
  // which is also not 0.
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(Validators, PopplerReadsOnePageWithTheTitle) {
  REQUIRE_TOOL("pdfinfo");
  REQUIRE_TOOL("pdftotext");
  const std::string pdf = decoyPDF();
  const std::string path = write("t.pdf", pdf);
  auto info = RunProcess({"pdfinfo", path});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // pdfinfo prints many lines; (?m) lets ^ and $ match at each of them.
  EXPECT_TRUE(RE2::PartialMatch(info.out, R"((?m)^Pages:\s+1$)")) << info.out;
  auto text = RunProcess({"pdftotext", path, "-"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::string title;
  ASSERT_TRUE(RE2::PartialMatch(pdf, R"(\((Form 1040 .*)\) Tj)", &title));
  // The title's own brackets around 2025 are balanced, which a PDF string allows without escapes;
  // the extracted text shows that the string did not end early.
  EXPECT_THAT(text.out, HasSubstr(title));
}

TEST_F(Validators, FileNamesBothTypes) {
  REQUIRE_TOOL("file");
  auto docx = decoyDocx();
  ASSERT_TRUE(docx);
  auto r = RunProcess({"file", "-b", write("t.pdf", decoyPDF()), write("t.docx", *docx)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("PDF document, version 1.4"));
  EXPECT_THAT(r.out, HasSubstr("Microsoft Word 2007+"));
}

TEST_F(Validators, TheDocxIsAZipOfThreeWellFormedParts) {
  REQUIRE_TOOL("unzip");
  auto docx = decoyDocx();
  ASSERT_TRUE(docx);
  const std::string path = write("t.docx", *docx);
  auto test = RunProcess({"unzip", "-t", path});
  // unzip -t inflates each entry and compares its CRC-32, so this covers both the raw deflate data
  // and the stored checksums.
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  auto list = RunProcess({"unzip", "-Z1", path});
  // The listing follows the central directory, so it also pins the order in which the entries were
  // passed to writeZip.
  EXPECT_EQ(list.out, "[Content_Types].xml\n_rels/.rels\nword/document.xml\n");
  const char* parts[] = {"[Content_Types].xml", "_rels/.rels", "word/document.xml"};
  std::string document;
  for (const char* part : parts) {
    // unzip reads the name as a pattern; the brackets must be escaped.
    std::string pattern = part;
    if (pattern[0] == '[') pattern = "\\[Content_Types\\].xml";
    auto content = RunProcess({"unzip", "-p", path, pattern});
    ASSERT_EQ(content.exit_code, 0) << part;
    EXPECT_TRUE(
        content.out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"))
        << part;
    // xmllint is optional here, unlike unzip: without it the remaining checks on each part still
    // run.
    if (have("xmllint")) {
      auto lint = RunProcess({"xmllint", "--noout", write("part.xml", content.out)});
      EXPECT_EQ(lint.exit_code, 0) << part << ": " << lint.err;
    }
    if (std::string_view(part) == "word/document.xml") document = content.out;
  }
  EXPECT_TRUE(RE2::PartialMatch(
      document,
      R"(<w:t>Service agreement no\. [0-9]{6}\. Signed copy\. Payment account [0-9]{12}\.</w:t>)"))
      << document;
  // Comes last because the skip returns from the test; any earlier and it would drop the checks
  // above.
  if (!have("xmllint")) GTEST_SKIP() << "xmllint is not installed; the parts were not linted";
}

TEST_F(Validators, PythonZipfileAcceptsTheDocx) {
  REQUIRE_TOOL("python3");
  auto docx = decoyDocx();
  ASSERT_TRUE(docx);
  const std::string path = write("t.docx", *docx);
  auto r = RunProcess({"python3", "-m", "zipfile", "-t", path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = RunProcess({"python3", "-c",
                  "import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time)\n",
                  path});
  // Type 8 is deflate. A DOS date of 0 decodes to year 1980, month 0 and day 0, so the archive
  // does not reveal when it was made.
  EXPECT_EQ(r.out,
            "[Content_Types].xml 8 (1980, 0, 0, 0, 0, 0)\n"
            "_rels/.rels 8 (1980, 0, 0, 0, 0, 0)\n"
            "word/document.xml 8 (1980, 0, 0, 0, 0, 0)\n")
      << r.err;
}

TEST(PlantCanaries, PlantsFourDecoysIntoANewNestedFolder) {
  TempDir dir;
  const std::string folder = dir.Path("a/b/Finance");
  // The mask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test.
  const mode_t old = ::umask(077);
  auto r = PlantCanaries(folder);
  ::umask(old);
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_EQ(r.planted.size(), 4u);
  // The folder keeps the mask's narrowing; the decoys do not.
  EXPECT_EQ(modeOf(folder), 0700u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.planted[i].Path, folder + "/" + kNames[i]);
    // With mask 077 the open alone would give 0600; the fchmod afterwards restores 0644. The
    // directories get no such call, so their 0755 becomes 0700.
    EXPECT_EQ(modeOf(r.planted[i].Path), 0644u) << kNames[i];
    // The pin was computed from the bytes in memory and this digest from the file, so they agree
    // only if the whole content reached the disk.
    EXPECT_EQ(r.planted[i].SHA256,
              base::Sha256Hex(stelvarin::testing::ReadFileOrEmpty(r.planted[i].Path)));
    EXPECT_EQ(r.planted[i].Config(), r.planted[i].Path + "@sha256:" + r.planted[i].SHA256);
  }
  ::umask(022);
  auto again = PlantCanaries(dir.Path("x/y"));
  ::umask(old);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(modeOf(dir.Path("x/y")), 0755u);
  EXPECT_NE(again.planted[0].SHA256, r.planted[0].SHA256);  // fresh values every planting

  // The pins read intact through a tripwire collection.
  std::vector<std::string> specs;
  // Passes the pins on in their printed form, so the collector has to split path and digest again,
  // here with spaces and brackets in the file names.
  for (const auto& p : r.planted) specs.push_back(p.Config());
  auto c = NewCollector(
      "h", {WithCanaries(specs), WithStatePath(dir.Path("state.json")),
            WithVolumePattern(dir.Path("volume*")), WithLogger(log::Logger::Discard())});
  auto ms = c->Collect(base::Context::Background());
  ASSERT_TRUE(ms);
  for (const auto& p : r.planted) {
    EXPECT_EQ(testutil::canaryState(*ms, "tripwire_canary_intact", p.Path), "intact") << p.Path;
  }
  EXPECT_EQ(testutil::value(*ms, "tripwire_canaries_tampered"), 0);
}

TEST(PlantCanaries, ExistingNamesAreNeverWritten) {
  TempDir dir;
  const std::string folder = dir.Path("Finance");
  ASSERT_FALSE(PlantCanaries(folder).err);
  std::map<std::string, std::string> before;
  for (const char* n : kNames) before[n] = stelvarin::testing::ReadFileOrEmpty(folder + "/" + n);
  auto r = PlantCanaries(folder);
  ASSERT_TRUE(r.err);
  // The exclusive create fails on the first decoy, so the planting ends there with nothing listed.
  EXPECT_THAT(r.err->Text(), ::testing::StartsWith(folder + "/Passwords.txt: "));
  EXPECT_TRUE(r.planted.empty());
  for (const char* n : kNames) {
    EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(folder + "/" + n), before[n]) << n;
  }

  // An operator's own "Bank accounts.csv": the password list comes first and is returned with
  // the error; the operator's file is untouched.
  const std::string other = dir.Path("Other");
  const std::string mine = dir.WriteFile("Other/Bank accounts.csv", "my own accounts\n", 0600);
  r = PlantCanaries(other);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->Text(), ::testing::StartsWith(mine + ": "));
  ASSERT_EQ(r.planted.size(), 1u);
  EXPECT_EQ(r.planted[0].Path, other + "/Passwords.txt");
  EXPECT_TRUE(fs::exists(r.planted[0].Path));
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(mine), "my own accounts\n");
  // Mode 0600 shows that the fchmod to 0644 was not reached for a file the planting did not
  // create.
  EXPECT_EQ(modeOf(mine), 0600u);
  EXPECT_FALSE(fs::exists(other + "/Tax return 2025.pdf"));

  // A link named like a decoy is not followed, dangling or not.
  for (bool dangling : {false, true}) {
    const std::string linked = dir.Path(dangling ? "Dangling" : "Linked");
    const std::string target = dir.WriteFile(dangling ? "t2.txt" : "target.txt", "target\n", 0600);
    if (dangling) fs::remove(target);
    fs::create_directories(linked);
    fs::create_symlink(target, linked + "/Passwords.txt");
    r = PlantCanaries(linked);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->Text(), ::testing::StartsWith(linked + "/Passwords.txt: "));
    EXPECT_TRUE(r.planted.empty());
    if (dangling) {
      // Following a dangling link while creating would have made the target, so its absence is the
      // proof here.
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(target), "target\n");
    }
  }
}

// Root plants into a folder below a directory another user owns: a link that user placed on
// the way must not send the decoys, or the directories made for them, anywhere else.
TEST(PlantCanaries, LinksAnotherUserCouldHavePlacedAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories and links to another user";
  // The link check accepts root and the effective user. Both are 0 in this test, so this id counts
  // as another user.
  constexpr uid_t kNobody = 65534;
  const std::string kRefused = "a symbolic link that another user could have placed";
  struct Case {
    std::string name;
    std::string folder;  // below the temporary directory
    std::string link, target;
    uid_t linkOwner;
    std::string refused;  // empty: the planting succeeds
  } cases[] = {
      {"the folder itself", "userdir/decoys", "userdir/decoys", "rootonly", kNobody, kRefused},
      {"a directory on the way", "userdir/sub/nested/deeper", "userdir/sub", "rootonly", kNobody,
       kRefused},
      {"a relative link", "userdir/up/decoys", "userdir/up", "../rootonly", kNobody, kRefused},
      // The user owns the directory holding root's link and may swap it.
      {"root's link in the user's directory", "userdir/decoys", "userdir/decoys", "rootonly", 0,
       kRefused},
      {"root's link in a directory anyone may write", "shared/decoys", "shared/decoys", "rootonly",
       0, kRefused},
      // Links of the system itself, like /home -> usr/home, are followed.
      {"root's link in root's directory", "sys/home/alice/decoys", "sys/home", "sys/usr/home", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // sys is made as a parent and stays root's. The last case also needs the umask to withhold
    // group and world write from it, or its link would be refused.
    for (const char* d : {"rootonly", "userdir", "shared", "sys/usr/home"}) {
      fs::create_directories(tmp.Path(d));
    }
    ASSERT_EQ(::chmod(tmp.Path("rootonly").c_str(), 0700), 0);
    ASSERT_EQ(::chown(tmp.Path("userdir").c_str(), kNobody, kNobody), 0);
    // World-writable with the sticky bit, like /tmp. The link check looks only at the write bits,
    // so the sticky bit does not make the link acceptable.
    ASSERT_EQ(::chmod(tmp.Path("shared").c_str(), 01777), 0);
    // A "../" target stays relative and is resolved from the link's own directory: userdir/up
    // leads to rootonly. The others become absolute, which makes the walk start again from "/".
    const std::string target = c.target.starts_with("../") ? c.target : tmp.Path(c.target);
    ASSERT_EQ(::symlink(target.c_str(), tmp.Path(c.link).c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the target.
    ASSERT_EQ(::lchown(tmp.Path(c.link).c_str(), c.linkOwner, c.linkOwner), 0);

    auto r = PlantCanaries(tmp.Path(c.folder));
    if (!c.refused.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err->Text(), HasSubstr(c.refused));
      EXPECT_TRUE(r.planted.empty());
      // Also catches directories: in the nested case, a followed link would have left "nested" in
      // here.
      EXPECT_TRUE(fs::is_empty(tmp.Path("rootonly")));
      continue;
    }
    ASSERT_FALSE(r.err) << r.err->Text();
    ASSERT_EQ(r.planted.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      // The reported path is the folder as it was given, not the resolved one, so the file is read
      // below through its real location to show that both name the same content.
      EXPECT_EQ(r.planted[i].Path, tmp.Path(c.folder) + "/" + kNames[i]);
      const std::string real = tmp.Path("sys/usr/home/alice/decoys/") + kNames[i];
      EXPECT_EQ(r.planted[i].SHA256, base::Sha256Hex(stelvarin::testing::ReadFileOrEmpty(real)));
    }
  }
}

TEST(PlantCanaries, AFolderThatCannotBeMadeWritesNothing) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  // The walk meets a regular file where it needs a directory; as that is not a link either, it
  // stops before any decoy is made.
  auto r = PlantCanaries(file + "/Finance");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.planted.empty());
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
