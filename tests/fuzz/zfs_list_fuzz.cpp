// Any bytes as the output of `zfs list -Hp`: parsed whole or refused, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/disk/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = stelvarin::collectors::disk::parseZfsList(text);
  if (table) {
    for (const auto& [name, row] : *table) {
      (void)stelvarin::collectors::disk::zfsPoolName(name);
      (void)(row.Used + row.Avail);
    }
  }
  return 0;
}
