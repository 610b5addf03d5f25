/*
 * Checks the detector from its parts up to real files: suspicious on a table of names and heads,
 * magic at the edges of its windows, entropy against a direct computation, and files made by real
 * programs before and after encryption. The generated inputs use fixed seeds, so a failure repeats
 * with the same bytes. The last test needs sqlite3, qpdf, python3 and openssl, and works in a
 * temporary directory.
 */
#include "collectors/tripwire/detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using stelvarin::testing::ReadFileOrEmpty;
using stelvarin::testing::RunProcess;
using stelvarin::testing::TempDir;

std::string randomBytes(size_t n, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so taking its low bits directly
  // gives the same bytes on every platform, which a library distribution would not promise.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string repeatTo(const std::string& unit, size_t n) {
  // unit must not be empty, or the loop never ends. The last copy may be cut: "not a png" to 16
  // bytes ends in "not a p".
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Random characters of the CJK block, as UTF-8, cut to n bytes.
std::string cjkText(size_t n) {
  std::mt19937 gen(7);
  std::string s;
  while (s.size() < n) {
    // Every code point here takes three bytes in UTF-8; 0x4E00 becomes E4 B8 80. With six possible
    // lead bytes and 64 continuation bytes the entropy stays below 6, so such text must not look
    // encrypted.
    const uint32_t cp = 0x4E00 + gen() % (0x9FFF - 0x4E00);
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  // This may split the last character, which does no harm because entropy counts bytes.
  s.resize(n);
  return s;
}

std::string base64Text(size_t n) {
  // With 64 symbols and the newline, entropy cannot exceed log2(65), about 6.02, and so stays
  // under the limit of 7.2.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 gen(3);
  std::string s;
  while (s.size() < n) s += (s.size() % 77 == 76) ? '\n' : alphabet[gen() % 64];
  return s;
}

const std::string kEnglish =
    "Quarterly figures for the northern region came in above plan, with the warehouse "
    "project finished two weeks early and the new hires settling in well. ";

TEST(Suspicious, Table) {
  const std::string random4k = randomBytes(4096, 1);
  // The marker ends at byte 904 here, inside the 1024-byte window; in the next string it starts at
  // 1100, beyond it.
  std::string pdf900 = std::string(900, ' ') + "%PDF-1.7" + std::string(200, ' ');
  std::string pdf1100 = std::string(1100, ' ') + "%PDF-1.7" + std::string(200, ' ');
  // The length is given because the literal begins with NUL bytes and would otherwise be read as
  // empty.
  std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypmp42" + std::string(20, '\0');
  struct Case {
    std::string name;
    std::string head;
    std::string want;
  };
  // Many rows differ from a neighbour in one respect, to pin down a boundary: holiday.locked has
  // no former extension, a 10-byte head is below the 16 needed for magic, and 511 against 512
  // bytes decides whether entropy is measured. The rows with random4k and no reason show names
  // exempt from judging or extensions without any expectation.
  const Case cases[] = {
      {"Q3 report.docx.locked", random4k, "ransomware extension .locked"},
      {"archive.tar.LockBit3", "", "ransomware extension .lockbit3"},
      {"holiday.locked", random4k, ""},
      {"a/b/plan.xlsx.akira", "", "ransomware extension .akira"},  // the last element counts
      {"README.TXT", repeatTo(kEnglish, 4096), ""},
      {"_readme.txt", "", "ransom note name"},
      {"!!!README!!!.txt", "", "ransom note name"},
      {"HOW_TO_DECRYPT.html", "", "ransom note name"},
      {"restore-my-files", "", "ransom note name"},
      {"Recovery_Instructions.url", "", "ransom note name"},
      {"decrypt_tool.py", repeatTo(kEnglish, 4096), ""},  // not a note's extension
      {"photo.png", repeatTo("not a png", 16), "content does not match .png"},
      {"photo.png", repeatTo("not a png", 10), ""},  // too short to judge by content
      {"PHOTO.JPG", repeatTo("x", 64), "content does not match .jpg"},
      {"photo.jpeg", "\xFF\xD8\xFF\xE0" + std::string(60, '\0'), ""},
      {"anim.gif", "GIF89a" + std::string(60, '\0'), ""},
      {"anim.gif", "GIF90a" + std::string(60, '\0'), "content does not match .gif"},
      {"x.pdf", pdf900, ""},
      {"x.pdf", pdf1100, "content does not match .pdf"},
      {"clip.mp4", ftyp, ""},
      {"clip.mov", "ftyp" + std::string(60, '\0'), "content does not match .mov"},
      {"old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(60, '\0'), ""},
      {"old.xls", "PK\x03\x04" + std::string(60, '\0'), "content does not match .xls"},
      {"book.epub", "PK\x07\x08" + std::string(60, '\0'), ""},
      {"data.csv", random4k, "text file looks encrypted"},
      {"data.bin", random4k, ""},
      {"data.csv", random4k.substr(0, 511), ""},
      {"data.csv", random4k.substr(0, 512), "text file looks encrypted"},
      {"data.csv", base64Text(4096), ""},
      {"notes.md", cjkText(4096), ""},
      {"~$budget.xlsx", random4k, ""},
      {"._photo.jpg", random4k, ""},
      {".~lock.report.odt#", random4k, ""},
      {"Thumbs.db", random4k, ""},
      {".DS_Store", random4k, ""},
      {"desktop.ini", random4k, ""},
      {"noext", random4k, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suspicious(c.name, c.head), c.want) << c.name << " (" << c.head.size() << " bytes)";
  }
}

TEST(Magic, PrefixesAndWindows) {
  const magic pdf{{"%PDF"}, 0, 1024};
  // The marker fills bytes 1020 to 1023 and just fits; one more space pushes its last byte out.
  EXPECT_TRUE(pdf.matches(std::string(1020, ' ') + "%PDF"));
  EXPECT_FALSE(pdf.matches(std::string(1021, ' ') + "%PDF"));  // straddles the window
  EXPECT_TRUE(
      pdf.matches("%PD"
                  "F"));
  EXPECT_FALSE(pdf.matches("%PD"));
  const magic ftyp{{"ftyp"}, 4};
  EXPECT_FALSE(ftyp.matches("\0\0\0\0fty"));
  // Eight bytes is the shortest head that can match: offset 4 plus the four of the prefix.
  EXPECT_TRUE(ftyp.matches(std::string("\0\0\0\0ftyp", 8)));
  const magic two{{"AB", "CD"}};
  EXPECT_TRUE(two.matches("CDxx"));
  EXPECT_FALSE(two.matches("xABx"));
}

// -sum p log2 p computed the slow way, in long double.
double naiveEntropy(const std::string& s) {
  if (s.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : s) ++counts[c];
  long double h = 0;
  for (size_t c : counts) {
    // log2(0) is minus infinity, and multiplied by 0 it would turn the whole sum into NaN.
    if (c == 0) continue;
    const long double p = static_cast<long double>(c) / static_cast<long double>(s.size());
    h -= p * std::log2(p);
  }
  return static_cast<double>(h);
}

TEST(Entropy, AgreesWithTheDefinition) {
  // The inputs reach each path in entropy: lengths such as 1, 2, 3 and 999 leave bytes over after
  // the steps of four, 4096 equal bytes use the last table entry, and 5000 equal bytes exceed the
  // table and take the direct logarithm.
  const std::string inputs[] = {
      "",
      "a",
      "ab",
      "aab",
      std::string(4096, 'z'),
      randomBytes(4096, 9),
      randomBytes(512, 10),
      randomBytes(5000, 11),
      std::string(5000, 'q') + "r",
      repeatTo(kEnglish, 4096),
      cjkText(999),
  };
  for (const auto& s : inputs) {
    EXPECT_NEAR(entropy(s), naiveEntropy(s), 1e-9) << s.size() << " bytes";
  }
  EXPECT_EQ(entropy(""), 0);
  EXPECT_EQ(entropy(std::string(4096, 'z')), 0);
  EXPECT_DOUBLE_EQ(entropy("ab"), 1);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Each of the 256 values occurs 16 times, so the sum is 256 * 16 * 4 = 16384 and the result is
  // 12 - 16384/4096 = 8.
  EXPECT_NEAR(entropy(repeatTo(all, 4096)), 8, 1e-12);
}

// Real files made by the programs that write them, before and after encryption in place.
class RealFiles : public ::testing::Test {
 protected:
  // Runs a program; skips the test when it is not installed.
  void run(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv);
    if (!r.start_error.empty()) GTEST_SKIP() << argv[0] << " is not installed: " << r.start_error;
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  }
  std::string head(const std::string& path) { return ReadFileOrEmpty(path).substr(0, 4096); }
  // Encrypts the file with AES-256-CTR and writes the ciphertext under its own name.
  void encrypt(const std::string& path) {
    // Counter mode keeps the length, and -nosalt leaves out the header openssl would otherwise
    // write, so the file starts with ciphertext at byte 0. The rename below then keeps the old
    // extension, leaving only the content to give the file away.
    run({"openssl", "enc", "-aes-256-ctr", "-nosalt", "-pass", "pass:x", "-in", path, "-out",
         path + ".enc"});
    ASSERT_EQ(std::rename((path + ".enc").c_str(), path.c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(RealFiles, MagicOfRealFilesPassesAndTheirCiphertextFails) {
  const std::string db = dir_.Path("books.sqlite");
  run({"sqlite3", db, "create table t(x text); insert into t values ('ledger');"});
  const std::string pdf = dir_.Path("empty.pdf");
  run({"qpdf", "--empty", pdf});
  // The raw string passes the backslashes on for Python to interpret. The documents are only zip
  // containers with office names, which is enough because the magic check looks at the start
  // alone.
  const std::string py = R"(
import sys, zipfile, zlib, struct
d = sys.argv[1]
for name in ("report.docx", "sheet.xlsx"):
    with zipfile.ZipFile(d + "/" + name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>" * 200)
        z.writestr("word/document.xml", "<w:document>hello</w:document>" * 100)
def chunk(kind, data):
    c = struct.pack(">I", len(data)) + kind + data
    return c + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
raw = b"".join(b"\0" + bytes((x * y) & 0xff for x in range(64)) for y in range(64))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(d + "/logo.png", "wb").write(png)
)";
  run({"python3", "-c", py, dir_.path()});
  // A .csv has no entry in the magic table, so only entropy can catch it; 8192 bytes fill the
  // 4096-byte head.
  const std::string csv =
      dir_.WriteFile("ledger.csv", repeatTo("2026-01-04,rent,-1200.00\n", 8192));

  // The order must match after below, since the two are paired by index.
  const std::string files[] = {
      db, pdf, dir_.Path("report.docx"), dir_.Path("sheet.xlsx"), dir_.Path("logo.png"), csv};
  for (const auto& f : files) {
    EXPECT_EQ(suspicious(f, head(f)), "") << f;
  }
  const std::string after[] = {
      "content does not match .sqlite", "content does not match .pdf",
      "content does not match .docx",   "content does not match .xlsx",
      "content does not match .png",    "text file looks encrypted",
  };
  for (size_t i = 0; i < std::size(files); ++i) {
    encrypt(files[i]);
    EXPECT_EQ(suspicious(files[i], head(files[i])), after[i]) << files[i];
  }
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
