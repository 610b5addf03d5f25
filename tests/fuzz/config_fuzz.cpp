// Any bytes as the configuration file, through the whole loader: line splitting, values, keys,
// defaults and validation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The file lives in memory; the loader opens it by its /proc/self/fd path like any other file.
int memoryFile() {
  static int fd = [] {
    int f = ::memfd_create("stelvarin-config-fuzz", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = stelvarin::config;
  int fd = memoryFile();
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  config::LoadOptions opts;
  opts.opnsense_marker = "/nonexistent/opnsense";
  opts.synology_marker = "/nonexistent/synology";
  opts.effective_uid = 0;
  opts.in_pod = false;
  auto c = config::LoadConfig("/proc/self/fd/" + std::to_string(fd), opts);
  if (c) {
    // Every loaded configuration has the values the loader promises.
    if (c->TenantID.empty() || c->APIKey.empty() || c->ServerURL.empty() || c->LogLevel.empty() ||
        c->ServerURL.back() == '/') {
      std::abort();
    }
    return 0;
  }
  // Every failure is one of the loader's own.
  const std::string& text = c.error().Text();
  if (text != "tenant_id is required" && text != "api_key is required" &&
      !text.starts_with("configuration validation failed: ") &&
      !text.starts_with("error reading config file: ")) {
    std::abort();
  }
  return 0;
}
