#pragma once

// What the listening ports collector reads from any socket table: the socket records, the
// bounds of a reading and the counts of public, loopback and management sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace stelvarin::collectors::security {

// One listening socket.
struct listeningSocket {
  std::string proto;  // "tcp" or "udp"
  int64_t port = 0;   // 1 to 65535
  std::string bindAddr;
  std::string processName;  // empty when sockstat shows "?" or no holder is seen
  int64_t pid = 0;          // 0 when sockstat shows no number or no holder is seen
  bool operator==(const listeningSocket&) const = default;
};

// The record as the snapshot carries it: "proto", "port", "bind_addr", "process_name", "pid".
base::Json socketJson(const listeningSocket& s);

// The most sockets the snapshot lists; the counts and gauges cover every row.
inline constexpr size_t kMaxListedSockets = 2000;

// How much of a socket table is read: past either bound the rest is passed over. maxLines
// counts sockstat's lines, or the kernel tables' sockets; maxBytes bounds sockstat's output.
struct socketLimits {
  size_t maxLines = 1000000;
  size_t maxBytes = size_t{64} << 20;
  size_t maxListed = kMaxListedSockets;
};

// The address without its IPv6 zone (the text from "%" on).
std::string_view stripZone(std::string_view addr);
bool isLoopbackBindAddr(std::string_view addr);

struct socketCounts {
  int64_t total = 0;
  int64_t publicBind = 0;
  int64_t loopback = 0;
  int64_t management = 0;
  // "ssh/22" and the like, each port once, in order of first appearance.
  std::vector<std::string> managementList;
};

// Counts sockets one at a time: every row is counted as public, loopback or neither, and each
// management port on a non-loopback address is listed once.
class socketClassifier {
 public:
  void add(const listeningSocket& s);
  const socketCounts& counts() const { return counts_; }

 private:
  socketCounts counts_;
  std::vector<int64_t> listedPorts_;  // at most the ten management ports
};

socketCounts classifySockets(const std::vector<listeningSocket>& sockets);

// A socket table as read: every row counted, the first maxListed kept, in the table's order.
struct socketTable {
  std::vector<listeningSocket> listed;
  socketCounts counts;
  // The table went past a bound of its limits, and its rest was not read.
  bool cut = false;
  // What was read, the gauges' "source": "sockstat", "sock_diag" (every kernel table through
  // sock_diag netlink), or "proc_net" (some from /proc/net).
  std::string source = "sockstat";
};

}  // namespace stelvarin::collectors::security
