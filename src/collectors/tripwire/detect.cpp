/*
 * Judges a file from its name and first bytes alone, without touching the disk. suspicious cuts a
 * path to its last element, lower-cases it, and returns the first reason found: the name checks
 * come before the content checks, so a bad name is reported even with an empty head. Content is
 * then compared with the magic table or, for text extensions, measured by entropy. The tables are
 * built on first use and only read afterwards, so concurrent callers can share them.
 */
#include "collectors/tripwire/detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace stelvarin::collectors::tripwire {

namespace {

using namespace std::string_view_literals;

using nameSet = std::unordered_set<std::string_view>;

// The tables are built once and never destroyed, so a walk task still running while the process
// exits never meets a destroyed one.

const nameSet& skippedDirs() {
  static const nameSet* s = new nameSet{"@eaDir", ".Spotlight-V100", ".fseventsd"};
  return *s;
}

// Entries need the leading dot and lower case, because suspicious looks up the lower-cased name
// from its last dot on. The set holds views, so its entries must be literals or other text that
// lives as long as the set.
const nameSet& ransomwareExtensions() {
  static const nameSet* s = new nameSet{
      ".locked", ".encrypted", ".crypt", ".crypted", ".cry",       ".lockbit", ".lockbit3",
      ".ryk",    ".conti",     ".akira", ".basta",   ".blacksuit", ".royal",   ".clop",
      ".cl0p",   ".phobos",    ".eking", ".wncry",   ".wnry",      ".wncryt",  ".cerber",
      ".locky",  ".zepto",     ".odin",  ".thor",    ".aesir",     ".zzzzz",   ".micro",
      ".vvv",    ".ecc",       ".ezz",   ".exx",     ".crab",      ".krab",    ".gdcb",
      ".medusa", ".rhysida",   ".8base", ".hive",    ".darkness",  ".rapid",   ".kraken",
  };
  return *s;
}

const nameSet& noteNames() {
  static const nameSet* s = new nameSet{"_readme.txt", "!!!readme!!!.txt"};
  return *s;
}

const nameSet& noteExtensions() {
  static const nameSet* s = new nameSet{"", ".txt", ".html", ".htm", ".hta", ".rtf", ".url"};
  return *s;
}

// Each fragment may stand anywhere in the stem, as decrypt does in how_to_decrypt. The array size
// must follow the list: a spare element would be an empty view, which is found in every stem, and
// so every .txt file that gets this far would be reported as a note.
constexpr std::array<std::string_view, 9> kNoteFragments{
    "decrypt",
    "ransom",
    "files_are_encrypted",
    "files-are-encrypted",
    "restore_my_files",
    "restore-my-files",
    "restore_files",
    "recover_files",
    "recovery_instructions",
};

const nameSet& entropyExtensions() {
  static const nameSet* s = new nameSet{
      ".txt",  ".md",  ".csv", ".tsv",  ".json", ".xml", ".html", ".htm", ".log",
      ".yaml", ".yml", ".ini", ".conf", ".go",   ".py",  ".js",   ".ts",  ".java",
      ".c",    ".h",   ".rb",  ".sh",   ".sql",  ".rtf", ".tex",
  };
  return *s;
}

const std::unordered_map<std::string_view, magic>& magicTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, magic>;
    const magic jpeg{{"\xFF\xD8\xFF"sv}};
    const magic png{{"\x89\x50\x4E\x47"sv}};
    const magic gif{{"GIF87a"sv, "GIF89a"sv}};
    const magic pdf{{"%PDF"sv}, 0, 1024};
    const magic zip{{"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv}};
    const magic ole{{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}};
    const magic ftyp{{"ftyp"sv}, 4};
    // The sv suffix keeps the final NUL as the sixteenth byte; a conversion from a plain char
    // pointer would stop before it. Sixteen bytes is also kMagicMinBytes, so the shortest head
    // judged can still match.
    const magic sqlite{{"SQLite format 3\0"sv}};
    for (auto e : {".jpg", ".jpeg"}) t->emplace(e, jpeg);
    t->emplace(".png", png);
    t->emplace(".gif", gif);
    t->emplace(".pdf", pdf);
    for (auto e : {".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".zip", ".epub"}) {
      t->emplace(e, zip);
    }
    for (auto e : {".doc", ".xls", ".ppt"}) t->emplace(e, ole);
    for (auto e : {".mp4", ".mov", ".m4a", ".heic", ".heif"}) t->emplace(e, ftyp);
    t->emplace(".sqlite", sqlite);
    return t;
  }();
  return *table;
}

// c * log2(c) for every count a head can reach, so the entropy of a head costs one lookup per
// byte value.
constexpr size_t kTableCounts = 4096;

const std::array<double, kTableCounts + 1>& countLog2Count() {
  static const std::array<double, kTableCounts + 1> t = [] {
    std::array<double, kTableCounts + 1> a{};
    // Starts at 1 because 0 * log2(0) is not a number; a[0] keeps its initial 0, so absent byte
    // values add nothing.
    for (size_t c = 1; c <= kTableCounts; ++c) {
      a[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }
    return a;
  }();
  return t;
}

}  // namespace

bool magic::matches(std::string_view head) const {
  for (std::string_view p : prefixes) {
    if (within > 0) {
      // The whole prefix must lie inside the window: with four bytes and within = 1024, the last
      // start that matches is 1020.
      if (head.substr(0, std::min(head.size(), within)).find(p) != std::string_view::npos) {
        return true;
      }
    } else if (head.size() >= at + p.size() && head.substr(at, p.size()) == p) {
      return true;
    }
  }
  return false;
}

bool isSkippedDir(std::string_view name) { return skippedDirs().contains(name); }

bool notJudged(std::string_view lower) {
  return lower.starts_with("._") || lower.starts_with("~$") || lower.starts_with(".~lock.") ||
         lower == "thumbs.db" || lower == ".ds_store" || lower == "desktop.ini";
}

double entropy(std::string_view bytes) {
  if (bytes.empty()) return 0;
  // Four histograms, so that runs of one byte value do not wait on their own increments.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  // Plain char may be signed, and a byte such as 0xFF would then give a negative index.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][p[i]];
  // -sum p log2 p with p = c/n is log2 n - (sum c log2 c) / n.
  const auto& table = countLog2Count();
  // For "aab" the counts are 2 and 1, so sum is 2 * 1 + 1 * 0 = 2 and the result is log2(3) - 2/3,
  // about 0.918.
  double sum = 0;
  for (size_t v = 0; v < 256; ++v) {
    const size_t c = size_t{counts[0][v]} + counts[1][v] + counts[2][v] + counts[3][v];
    sum +=
        c <= kTableCounts ? table[c] : static_cast<double>(c) * std::log2(static_cast<double>(c));
  }
  const double dn = static_cast<double>(n);
  // Rounding could leave a tiny negative value, which max turns into 0.
  return std::max(0.0, std::log2(dn) - sum / dn);
}

std::string suspicious(std::string_view name, std::string_view head) {
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const std::string n = base::ToLower(name);
  if (notJudged(n)) return {};
  // ext and stem are views into n, so n must stay unchanged while they are used. Without a dot ext
  // is empty and stem is the whole name, which lets restore-my-files be judged as a note.
  const size_t dot = n.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(n).substr(dot);
  const std::string_view stem = std::string_view(n).substr(0, n.size() - ext.size());

  // The former extension still shows: report.docx.locked, not a plain photo.locked.
  if (ransomwareExtensions().contains(ext) && stem.find('.') != std::string_view::npos) {
    return "ransomware extension " + std::string(ext);
  }
  if (noteNames().contains(n)) return "ransom note name";
  if (noteExtensions().contains(ext)) {
    for (std::string_view f : kNoteFragments) {
      if (stem.find(f) != std::string_view::npos) return "ransom note name";
    }
  }
  if (head.size() >= kMagicMinBytes) {
    const auto& table = magicTable();
    if (auto it = table.find(ext); it != table.end() && !it->second.matches(head)) {
      return "content does not match " + std::string(ext);
    }
  }
  // Entropy comes last because it reads the whole head. A head of n bytes cannot exceed log2(n)
  // bits per byte, so 128 bytes reach 7 at most and could never pass the limit of 7.2; 512 bytes
  // leave room up to 8.
  if (head.size() >= kEntropyMinBytes && entropyExtensions().contains(ext) &&
      entropy(head) > kEntropyLimit) {
    return "text file looks encrypted";
  }
  return {};
}

}  // namespace stelvarin::collectors::tripwire
