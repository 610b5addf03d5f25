/*
 * Reads the four socket tables one after another through a single callback, which bounds,
 * classifies and lists each socket, then fills in the holders of the listed ones. A table goes to
 * sock_diag first if that is enabled and to /proc/net when it fails; a table that neither gives
 * fails the whole read. Counts, list and inodes grow together across the tables, so a retried
 * table has to be taken back out of all of them.
 */
#include "collectors/security/ports_kernel.h"

#include <netinet/in.h>

#include <utility>
#include <vector>

namespace stelvarin::collectors::security {

namespace {

struct table {
  platform::SocketProto proto;
  int family;
  const char* name;
};
constexpr table kTables[] = {
    {platform::SocketProto::kTCP, AF_INET, "tcp4"},
    {platform::SocketProto::kTCP, AF_INET6, "tcp6"},
    {platform::SocketProto::kUDP, AF_INET, "udp4"},
    {platform::SocketProto::kUDP, AF_INET6, "udp6"},
};

listeningSocket record(const platform::ListeningSocket& s) {
  listeningSocket r;
  r.proto = s.Proto == platform::SocketProto::kTCP ? "tcp" : "udp";
  r.port = s.Local.Port;
  r.bindAddr = s.Local.IP();
  if (!s.Zone.empty()) r.bindAddr += "%" + s.Zone;
  return r;
}

}  // namespace

kernelSocketReader::kernelSocketReader(kernelTables tables)
    : tables_(std::move(tables)), holders_(tables_.procRoot, tables_.holders) {}

base::Result<socketTable> kernelSocketReader::read(const base::Context& ctx,
                                                   const socketLimits& limits) {
  socketTable out;
  socketClassifier classifier;
  std::vector<uint64_t> inodes;  // of the sockets listed
  size_t rows = 0;
  bool every_diag = true;
  auto each = [&](const platform::ListeningSocket& s) {
    if (++rows > limits.maxLines) {
      out.cut = true;
      return false;
    }
    listeningSocket r = record(s);
    classifier.add(r);
    if (out.listed.size() < limits.maxListed) {
      out.listed.push_back(std::move(r));
      // inodes stays parallel to out.listed, because the holders are matched back by index.
      inodes.push_back(s.Inode);
    }
    return true;
  };

  for (const table& t : kTables) {
    if (out.cut) break;
    // A table that sock_diag fails part-way is read again, whole, from /proc/net.
    const socketClassifier classified = classifier;
    const size_t listed = out.listed.size();
    const size_t counted = rows;
    std::optional<base::Error> diag_err;
    if (tables_.sockDiag) {
      auto st = platform::ReadListeningSockets(ctx, platform::SocketSource::kSockDiag, t.proto,
                                               t.family, each);
      if (st) continue;
      // An expired or cancelled context would fail the second source too, so its error is returned
      // at once.
      if (auto err = ctx.Err()) return base::Fail(*err);
      diag_err = st.error();
      // Without going back to the marks, rows seen before the failure would be counted twice: once
      // here and again from /proc/net.
      classifier = classified;
      out.listed.resize(listed);
      inodes.resize(listed);
      rows = counted;
      out.cut = false;
    }
    // One table from /proc/net is enough to label the whole result "proc_net".
    every_diag = false;
    auto st = platform::ReadListeningSockets(ctx, platform::SocketSource::kProcNet, t.proto,
                                             t.family, each, tables_.procRoot);
    if (!st) {
      std::string text = std::string(t.name) + " sockets: ";
      if (diag_err) text += diag_err->Text() + "; ";
      return base::Fail(text + st.error().Text());
    }
  }
  out.counts = classifier.counts();
  out.source = every_diag ? "sock_diag" : "proc_net";

  auto held = holders_.Find(ctx, inodes);
  for (size_t i = 0; i < out.listed.size() && i < held.size(); ++i) {
    if (!held[i]) continue;
    out.listed[i].pid = held[i]->Pid;
    out.listed[i].processName = held[i]->Name;
  }
  return out;
}

}  // namespace stelvarin::collectors::security
