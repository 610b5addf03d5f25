#pragma once

// The listening sockets of a Linux host for the listening ports collector: its four socket
// tables (TCP and UDP, IPv4 and IPv6) read through the platform, each through sock_diag netlink
// where the kernel answers it and from /proc/net otherwise, and a process that holds each listed
// socket found through the processes' descriptors.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "collectors/security/ports_table.h"
#include "platform/listening.h"

namespace stelvarin::collectors::security {

// Where the tables are read: /proc (its net/ tables and its processes) and whether sock_diag is
// asked first.
struct kernelTables {
  std::string procRoot = "/proc";
  bool sockDiag = true;
  platform::HolderLimits holders;
};

// Reads the kernel's tables into a socketTable as sockstat's rows would give it: every socket
// counted, the first maxListed listed in the tables' order (TCP over IPv4, then IPv6, then UDP
// likewise), each with the pid and command name of a process that holds it (the lowest pid
// seen), or none. Keeps what it found of the holders from one call to the next, so it is one
// part of one collector: calls must not overlap.
class kernelSocketReader {
 public:
  explicit kernelSocketReader(kernelTables tables);

  // The error names the table that neither source could read, with each source's error.
  base::Result<socketTable> read(const base::Context& ctx, const socketLimits& limits);
  // Whether the holders of the last read were looked for within their bounds.
  bool holdersCut() const { return holders_.LastWalkCut(); }
  const platform::HolderLimits& holderLimits() const { return tables_.holders; }
  const platform::SocketHolders& holders() const { return holders_; }

 private:
  kernelTables tables_;
  platform::SocketHolders holders_;
};

}  // namespace stelvarin::collectors::security
