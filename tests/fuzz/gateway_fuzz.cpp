// Any bytes as a default route's gateway text (the first line) and the addresses of the
// interfaces it is looked up in (the rest, in records of 19 bytes: a byte whose low bit starts a
// new interface, the family (0 IPv4, 1 IPv6, else none), the prefix length and 16 address
// bytes). An interface found has an address of the gateway's family with a valid prefix.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/network/network.h"
#include "tests/fuzz/fuzz_support.h"

namespace platform = stelvarin::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const std::string gateway(text.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  std::vector<platform::InterfaceStat> ifaces;
  constexpr size_t kRecord = 19;
  for (; rest.size() >= kRecord; rest.remove_prefix(kRecord)) {
    if (ifaces.empty() || (rest[0] & 1) != 0) {
      ifaces.emplace_back();
      ifaces.back().Name = "if" + std::to_string(ifaces.size());
    }
    platform::InterfaceAddr a;
    const auto family = static_cast<uint8_t>(rest[1]);
    a.Family = family == 0 ? AF_INET : family == 1 ? AF_INET6 : 0;
    // A signed byte on purpose: negative prefix lengths are inputs too.
    a.PrefixLen = static_cast<int8_t>(rest[2]);  // NOLINT(bugprone-signed-char-misuse)
    std::memcpy(a.Bytes.data(), rest.data() + 3, a.Bytes.size());
    ifaces.back().Addrs.push_back(a);
  }

  const platform::InterfaceStat* found =
      stelvarin::collectors::network::interfaceHolding(gateway, ifaces);
  if (found == nullptr) return 0;
  unsigned char buf[16];
  const int family = ::inet_pton(AF_INET, gateway.c_str(), buf) == 1    ? AF_INET
                     : ::inet_pton(AF_INET6, gateway.c_str(), buf) == 1 ? AF_INET6
                                                                        : 0;
  const int bits = family == AF_INET ? 32 : 128;
  bool fits = false;
  for (const auto& a : found->Addrs) {
    fits = fits || (a.Family == family && a.PrefixLen >= 0 && a.PrefixLen <= bits);
  }
  if (family == 0 || !fits) std::abort();
  return 0;
}
