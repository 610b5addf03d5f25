// Any bytes as the kernel's release name, split into the release artifact the signed statement
// names: "freebsd" and the text before the first ".", which must not be empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "selfupdate/install.h"
#include "selfupdate/signature.h"

namespace selfupdate = stelvarin::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string release(stelvarin::fuzz::Text(data, size));
  auto artifact = selfupdate::releaseArtifact(release);
  const size_t dot = release.find('.');
  if (artifact.has_value() != (dot != std::string::npos && dot > 0)) std::abort();
  if (!artifact) return 0;
  if (artifact->OS != "freebsd" + release.substr(0, dot) || artifact->Format != "pkg" ||
      artifact->Arch != "amd64") {
    std::abort();
  }
  const std::string statement = selfupdate::releaseStatement(
      "1.0.0", artifact->OS, artifact->Format, artifact->Arch, std::string(64, '0'));
  if (!statement.starts_with("stelvarin-agent-release-v1\n1.0.0\nfreebsd")) std::abort();
  return 0;
}
