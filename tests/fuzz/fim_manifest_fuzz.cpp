// Any bytes as a file-integrity manifest: the streaming reader over a buffer and over a
// descriptor (which must agree), and, for what decodes, the writer, whose output must decode to
// the same manifest again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/fim/manifest.h"

using namespace stelvarin::collectors::fim;

namespace {

bool same(const Manifest& a, const Manifest& b) {
  return a.id == b.id && a.rulesetRev == b.rulesetRev && a.roots == b.roots &&
         *a.entries == *b.entries && a.unacked == b.unacked;
}

// The text decoded from a descriptor, or nothing when no descriptor could be made.
std::optional<stelvarin::base::Result<Manifest>> fromFd(std::string_view text) {
  int fd = ::memfd_create("manifest", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<stelvarin::base::Result<Manifest>> out;
  bool written =
      text.empty() || ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (written && ::lseek(fd, 0, SEEK_SET) == 0) out = decodeManifestFd(fd);
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decodeManifest(text);

  auto from_fd = fromFd(text);
  if (from_fd) {
    if (from_fd->has_value() != m.has_value()) std::abort();
    if (m && !same(*m, **from_fd)) std::abort();
    if (!m && m.error().Text() != from_fd->error().Text()) std::abort();
  }
  if (!m) return 0;
  (void)rollupDigest(*m->entries);
  const std::string written = encodeManifestString(*m);
  auto again = decodeManifest(written);
  // What is written is of the current format and keeps every record as it was, legacy or not.
  if (!again || !same(*m, *again) || again->version != kManifestVersion) std::abort();
  // What the writer wrote, read back from a descriptor.
  auto again_fd = fromFd(written);
  if (again_fd && (!again_fd->has_value() || !same(*m, **again_fd))) std::abort();
  return 0;
}
