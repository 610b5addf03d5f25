#include "collectors/tripwire/plant.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace stelvarin::collectors::tripwire {

namespace {

constexpr std::string_view kTokenAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kTokenAlphabet.size() == 56);

// n symbols of the alphabet, each drawn uniformly: random bytes at or above the largest multiple
// of the alphabet's size are thrown away, so no symbol is favoured by the remainder.
std::string draw(std::string_view alphabet, size_t n) {
  const unsigned limit = 256 - 256 % alphabet.size();  // 224 for 56 symbols, 250 for 10
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    // The kernel's source never fails once it is seeded (it blocks until then); only a signal
    // can interrupt it.
    const ssize_t got = ::getrandom(buf, sizeof buf, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got; ++i) {
      const unsigned char b = buf[i];
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

base::Result<std::string> deflateRaw(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("deflate: cannot initialise");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("deflate: " + std::to_string(rc));
  out.resize(written);
  return out;
}

const char* const kServices[] = {
    "Email",          "Bank (checking)",  "Bank (savings)", "Brokerage",
    "Payroll portal", "Health insurance", "Utilities",      "Mobile carrier",
    "Cloud storage",  "Router admin",     "Tax software",   "Retirement 401k",
};

const char* const kInstitutions[] = {"First National", "Credit Union", "Online Savings",
                                     "Brokerage"};

// The path, then the error: "<path>: <error>".
base::Error atPath(const std::string& path, const base::Error& err) {
  return base::Error(path + ": " + err.Text(), err);
}

// Opens the directory name in dirfd without following a symbolic link; -1 and errno on failure.
int openDirAt(int dirfd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A symbolic link on the way to the folder is followed only when nobody but root and the user
// planting could have placed it: the link and the directory holding it belong to one of them,
// and nobody else may write into that directory (which would let them swap the link). This keeps
// links the system itself has (such as /home pointing into /usr) working.
bool trustedLink(const struct stat& link, const struct stat& dir) {
  const uid_t me = ::geteuid();
  auto ours = [me](uid_t u) { return u == 0 || u == me; };
  return ours(link.st_uid) && ours(dir.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr int kMaxLinks = 32;

// Opens folder one name at a time from "/" (from the working directory for a relative path),
// making each missing directory with mode 0755 and opening it the same way, so that every
// directory the decoys go into is one the walk verified itself. A link that the owner of a
// directory on the way could have placed (userdir/decoys -> /rootonly) stops the planting.
base::Result<base::UniqueFd> openFolder(const std::string& folder) {
  std::deque<std::string> names;
  auto queue = [&names](std::string_view path, bool front) {
    std::vector<std::string> parts;
    for (auto& n : base::Split(path, "/")) {
      if (!n.empty() && n != ".") parts.push_back(std::move(n));
    }
    if (front) {
      names.insert(names.begin(), parts.begin(), parts.end());
    } else {
      names.insert(names.end(), parts.begin(), parts.end());
    }
  };
  auto openTop = [](bool absolute, std::string& done) -> base::Result<base::UniqueFd> {
    done.assign(1, absolute ? '/' : '.');
    base::UniqueFd fd(::open(done.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return base::Fail(base::ErrnoError("open", done, errno));
    return fd;
  };
  std::string done;  // the directory opened last, for errors
  auto cur = openTop(!folder.empty() && folder[0] == '/', done);
  if (!cur) return cur;
  queue(folder, false);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const std::string at = base::JoinPath({done, name});
    int fd = openDirAt(cur->get(), name);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir", at, errno));
      }
      fd = openDirAt(cur->get(), name);
    }
    if (fd >= 0) {
      cur->reset(fd);
      done = at;
      continue;
    }
    const int err = errno;
    struct stat link {};
    if ((err != ENOTDIR && err != ELOOP) ||
        ::fstatat(cur->get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      return base::Fail(base::ErrnoError("open", at, err));
    }
    struct stat dir {};
    if (::fstat(cur->get(), &dir) != 0 || !trustedLink(link, dir)) {
      return base::Fail(at + ": a symbolic link that another user could have placed");
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(cur->get(), name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target || ++links > kMaxLinks) {
      return base::Fail(base::ErrnoError("open", at, n < 0 ? errno : ELOOP));
    }
    const std::string_view to(target, static_cast<size_t>(n));
    // The target's names come next, read from the link's directory or from "/".
    if (!to.empty() && to[0] == '/') {
      cur = openTop(true, done);
      if (!cur) return cur;
    }
    queue(to, true);
  }
  return cur;
}

}  // namespace

std::string token(size_t n) { return draw(kTokenAlphabet, n); }
std::string digits(size_t n) { return draw("0123456789", n); }

std::string Planted::Config() const { return Path + "@sha256:" + SHA256; }

std::string decoyPasswords() {
  std::string out = "PASSWORDS - keep private\n\n";
  for (const char* label : kServices) {
    out += fmt::format("{:<18} user: {}  pass: {}\n", label, base::ToLower(token(7)), token(14));
  }
  out += "\nWifi (home): " + token(16) + "\n";
  return out;
}

std::string decoyAccounts() {
  std::string out =
      "Institution,Account type,Routing,Account number,Online login,Online password\n";
  for (const char* inst : kInstitutions) {
    out += fmt::format("{},{},{},{},{},{}\n", inst, "Checking", digits(9), digits(12),
                       base::ToLower(token(8)), token(12));
  }
  return out;
}

std::string decoyPDF() {
  const std::string title = fmt::format("Form 1040 (2025) - Return {} - Refund due: ${}.{}",
                                        digits(8), digits(4), digits(2));
  const std::string content = fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", title);
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << "
       "/Font << /F1 5 0 R >> >> >>"),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", std::size(objects) + 1);
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n", std::size(objects) + 1,
                     xref);
  out += "%%EOF\n";
  return out;
}

base::Result<std::string> decoyDocx() {
  constexpr std::string_view kDecl =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string content_types =
      std::string(kDecl) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "</Types>";
  const std::string rels =
      std::string(kDecl) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/>"
      "</Relationships>";
  const std::string document =
      std::string(kDecl) +
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>" +
      fmt::format("Service agreement no. {}. Signed copy. Payment account {}.", digits(6),
                  digits(12)) +
      "</w:t></w:r></w:p></w:body></w:document>";
  return writeZip({{"[Content_Types].xml", content_types},
                   {"_rels/.rels", rels},
                   {"word/document.xml", document}});
}

base::Result<std::string> writeZip(const std::vector<zipEntry>& entries) {
  constexpr uint16_t kVersion = 20;  // 2.0: deflate
  constexpr uint16_t kDeflate = 8;
  std::string out, central;
  for (const auto& e : entries) {
    auto packed = deflateRaw(e.data);
    if (!packed) return base::Fail(packed.error().Wrap("zip " + e.name));
    if (out.size() > UINT32_MAX || e.data.size() > UINT32_MAX || e.name.size() > UINT16_MAX) {
      return base::Fail("zip " + e.name + ": too large");
    }
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Local file header; DOS time and date 0.
    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, 0);  // flags
    put16(out, kDeflate);
    put16(out, 0);  // time
    put16(out, 0);  // date
    put32(out, crc);
    put32(out, static_cast<uint32_t>(packed->size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);  // extra length
    out += e.name;
    out += *packed;
    // Its central directory record.
    put32(central, 0x02014b50);
    put16(central, kVersion);  // made by
    put16(central, kVersion);  // needed
    put16(central, 0);
    put16(central, kDeflate);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed->size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);  // comment length
  return out;
}

PlantResult PlantCanaries(const std::string& folder) {
  PlantResult r;
  auto dir = openFolder(folder);
  if (!dir) {
    r.err = dir.error();
    return r;
  }
  struct Decoy {
    const char* name;
    std::function<base::Result<std::string>()> make;
  };
  const Decoy decoys[] = {
      {"Passwords.txt", [] { return base::Result<std::string>(decoyPasswords()); }},
      {"Bank accounts.csv", [] { return base::Result<std::string>(decoyAccounts()); }},
      {"Tax return 2025.pdf", [] { return base::Result<std::string>(decoyPDF()); }},
      {"Contract (signed).docx", decoyDocx},
  };
  for (const auto& d : decoys) {
    auto content = d.make();
    if (!content) {
      r.err = content.error();
      return r;
    }
    const std::string path = base::JoinPath({folder, d.name});
    // Exclusively, in the directory verified above and never through a link: an operator's file
    // or a planted link of that name is neither truncated nor followed.
    base::UniqueFd fd(
        ::openat(dir->get(), d.name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      r.err = atPath(path, base::ErrnoError("open", path, errno));
      return r;
    }
    if (auto st = base::WriteAll(fd.get(), *content); !st) {
      r.err = atPath(path, st.error());
      return r;
    }
    // The mode is set on the descriptor, so the file-creation mask cannot narrow it.
    if (::fchmod(fd.get(), 0644) != 0) {
      r.err = atPath(path, base::ErrnoError("chmod", path, errno));
      return r;
    }
    if (::close(fd.release()) != 0) {
      r.err = atPath(path, base::ErrnoError("close", path, errno));
      return r;
    }
    // The pin is the digest of what was written: the folder's owner may replace the file once
    // it is closed, and a second read by name would pin whatever was put there.
    r.planted.push_back(Planted{path, base::Sha256Hex(*content)});
  }
  return r;
}

}  // namespace stelvarin::collectors::tripwire
