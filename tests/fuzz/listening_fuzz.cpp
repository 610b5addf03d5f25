// Any bytes as one of the tables the listening-ports collector reads on Linux: sock_diag replies
// of any states, the rows of /proc/net/tcp, tcp6, udp and udp6, and descriptor link texts. The
// first byte picks the parser (and for a reply the states); the rest is the input.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/listening.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = stelvarin::platform;
  if (size == 0) return 0;
  std::string_view text = stelvarin::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A reply in one or more datagrams, split where the text says; the states asked for and
      // where the caller stops come from the first byte.
      const uint32_t states = 1U << (data[0] >> 3);
      const size_t stop_after = (data[0] >> 2) % 2 == 0 ? SIZE_MAX : 2;
      size_t rows = 0;
      bool done = false;
      for (auto part : stelvarin::fuzz::SplitAt(text, "--datagram--")) {
        auto st = p::linux_impl::ParseInetDiagSockets(
            part, states,
            [&](const p::linux_impl::InetDiagSocket& s) {
              (void)s.Local.String();
              return ++rows < stop_after;
            },
            done);
        if (!st || done) break;
      }
      if (rows > stop_after) std::abort();
      break;
    }
    case 1:
    case 2: {
      const int family = data[0] % 4 == 1 ? AF_INET : AF_INET6;
      for (auto line : stelvarin::fuzz::SplitAt(text, "\n")) {
        for (const char* state : {"0A", "07"}) {
          if (auto row = p::linux_impl::ParseProcNetInetRow(line, family, state)) {
            if (row->Local.Family != family) std::abort();
            (void)row->Local.String();
          }
        }
      }
      break;
    }
    default:
      for (auto line : stelvarin::fuzz::SplitAt(text, "\n")) (void)p::SocketInodeOfLink(line);
      break;
  }
  return 0;
}
