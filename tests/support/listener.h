#pragma once

// Listening sockets of a test's making, for the tables that the endpoint checks read.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/owners.h"

namespace stelvarin::testing {

inline platform::TCPListener Listener(const platform::TCPAddress& local,
                                      std::optional<uint32_t> uid, bool v6only = false,
                                      uint64_t inode = 0, std::vector<int32_t> holders = {}) {
  platform::TCPListener l;
  l.Local = local;
  l.Uid = uid;
  l.V6Only = v6only;
  l.Inode = inode;
  l.Holders = std::move(holders);
  return l;
}

}  // namespace stelvarin::testing
