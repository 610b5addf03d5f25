#pragma once

// Sockets a test opens itself, to find them in this machine's socket tables: TCP listeners,
// UDP sockets bound without a peer, and those that are not listening (bound only, connected).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/file.h"

namespace stelvarin::testing {

struct OwnSocket {
  base::UniqueFd fd;
  int family = 0;
  bool udp = false;
  std::string ip;  // as bound: "127.0.0.1", "0.0.0.0", "::1", "::"
  uint16_t port = 0;
  uint64_t inode = 0;
};

enum class SocketUse { kListen, kBindOnly, kConnect };

// A socket bound to ip on a free port; with kListen a TCP one listens, with kConnect a UDP one
// is connected to itself. None when the machine refuses (no IPv6).
inline std::optional<OwnSocket> OpenOwnSocket(bool udp, const std::string& ip,
                                              SocketUse use = SocketUse::kListen) {
  OwnSocket s;
  s.udp = udp;
  s.ip = ip;
  s.family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  s.fd.reset(::socket(s.family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!s.fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (s.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return std::nullopt;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    len = sizeof *a;
  }
  if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  socklen_t got = sizeof ss;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &got) != 0) return std::nullopt;
  s.port = ntohs(s.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (use == SocketUse::kListen && !udp && ::listen(s.fd.get(), 4) != 0) return std::nullopt;
  if (use == SocketUse::kConnect &&
      ::connect(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), got) != 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return std::nullopt;
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

}  // namespace stelvarin::testing
