// Any bytes as a file-integrity manifest: the streaming reader over a buffer and over a
// descriptor (which must agree), and, for what decodes, the writer, whose output must decode to
// the same manifest again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/fim/manifest.h"

using namespace stelvarin::collectors::fim;

namespace {

bool same(const Manifest& a, const Manifest& b) {
  return a.id == b.id && a.rulesetRev == b.rulesetRev && a.roots == b.roots &&
         *a.entries == *b.entries && a.unacked == b.unacked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decodeManifest(text);

  int fd = ::memfd_create("manifest", MFD_CLOEXEC);
  if (fd >= 0) {
    bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    if (written && ::lseek(fd, 0, SEEK_SET) == 0) {
      auto from_fd = decodeManifestFd(fd);
      if (from_fd.has_value() != m.has_value()) std::abort();
      if (m && !same(*m, *from_fd)) std::abort();
    }
    ::close(fd);
  }
  if (!m) return 0;
  (void)rollupDigest(*m->entries);
  auto again = decodeManifest(encodeManifestString(*m));
  if (!again || !same(*m, *again)) std::abort();
  return 0;
}
