// Any bytes as one of the procfs, sysfs and /etc files that the host statistics parse. The first
// byte picks the parser; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "platform/linux/procfs.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = stelvarin::platform::linux_impl;
  if (size == 0) return 0;
  std::string_view text = stelvarin::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      (void)p::ParseCPUTimes(text, false, 100);
      break;
    case 1:
      (void)p::ParseCPUTimes(text, true, 100);
      break;
    case 2:
      (void)p::ParseBootTime(text);
      break;
    case 3:
      (void)p::VirtualMemoryFromMeminfo(text);
      break;
    case 4:
      (void)p::SwapMemoryFromMeminfo(text);
      break;
    case 5:
      (void)p::ParseMounts(text);
      break;
    case 6:
      (void)p::ParseNetDev(text);
      break;
    case 7:
      (void)p::ParseDefaultGateways(text);
      break;
    case 8:
      (void)p::ParsePidStat(text);
      break;
    case 9:
      (void)p::ParseCmdline(text);
      break;
    case 10:
      (void)p::ParseLoadavg(text);
      break;
    case 11:
      (void)p::ParseUptime(text);
      break;
    case 12: {
      // os-release and debian_version, separated by a NUL byte.
      size_t nul = text.find('\0');
      std::string_view dv =
          nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
      (void)p::PlatformFromOsRelease(text.substr(0, nul), dv);
      break;
    }
    default:
      (void)p::ParseUtmp(text);
      break;
  }
  return 0;
}
