// Any bytes as one of the tables whose owners decide where a database login may go: the rows of
// /proc/net/tcp, tcp6 and unix, /proc/<pid>/status, login.defs, sock_diag replies, and FreeBSD's
// procstat and sockstat output. The first byte picks the parser; the rest is the text.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/owners.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = stelvarin::platform;
  if (size == 0) return 0;
  std::string_view text = stelvarin::fuzz::Text(data + 1, size - 1);
  static const p::TCPAddress to = *p::ParseTCPAddress("127.0.0.1", 3306);
  auto use = [](const p::TCPListener& l) {
    (void)l.Local.String();
    (void)p::MayAccept(l, to);
  };
  switch (data[0] % 10) {
    case 0:
    case 1: {
      const int family = data[0] % 6 == 0 ? AF_INET : AF_INET6;
      for (auto line : stelvarin::fuzz::SplitAt(text, "\n")) {
        if (auto row = p::linux_impl::ParseProcNetTCPRow(line, family)) use(*row);
      }
      break;
    }
    case 2:
      (void)p::linux_impl::ParseStatusIds(text);
      break;
    case 3:
      (void)p::ParseLoginDefsUIDMin(text);
      break;
    case 4: {
      // The same text as both tables, the binaries asked for the processes it lists.
      std::map<int32_t, std::string> comms;
      for (const auto& c : p::ParseProcstatCredentials(text)) comms[c.Pid] = c.Comm;
      (void)p::ParseProcstatBinaries(text, comms);
      break;
    }
    case 5:
      for (const auto& l : p::ParseSockstatListeners(text, [](const std::string& name) {
             return name == "mysql" ? std::optional<uint32_t>(88) : std::nullopt;
           })) {
        use(l);
      }
      break;
    case 6: {
      // A reply in one or more datagrams, split where the text says.
      std::vector<p::TCPListener> out;
      bool done = false;
      for (auto part : stelvarin::fuzz::SplitAt(text, "--datagram--")) {
        if (done || !p::linux_impl::ParseInetDiagReply(part, out, done)) break;
      }
      for (const auto& l : out) use(l);
      break;
    }
    case 7: {
      std::vector<p::linux_impl::UnixDiagListener> out;
      bool done = false;
      for (auto part : stelvarin::fuzz::SplitAt(text, "--datagram--")) {
        if (done || !p::linux_impl::ParseUnixDiagReply(part, out, done)) break;
      }
      break;
    }
    case 8:
      for (auto line : stelvarin::fuzz::SplitAt(text, "\n")) {
        (void)p::linux_impl::ParseProcNetUnixRow(line);
      }
      break;
    default:
      (void)p::ParseSockstatUnixListeners(text);
      break;
  }
  return 0;
}
