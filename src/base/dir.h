#pragma once

// Listing a directory through a handle without a heap buffer: a directory stream (opendir)
// allocates 32 KiB for its entries on every open, which a task that lists a few directories
// every cycle would take from the heap and give back each time.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

// The bytes of entries read per system call, on the caller's stack.
inline constexpr size_t kDirReadBytes = 4096;

// Calls each(name, type) for every entry of the directory open at dir_fd, "." and ".."
// included, from its start (the handle's position is moved); type is the entry's d_type
// (DT_UNKNOWN where the file system does not tell), and name ends with a NUL in place (name.data()
// is a C string), valid during the call. each returns false to stop the listing.
// path names the directory in an error.
Status ForEachDirEntry(int dir_fd, std::string_view path,
                       const std::function<bool(std::string_view name, unsigned char type)>& each);

}  // namespace stelvarin::base
