#include "http/byte_source.h"

#include <algorithm>
#include <cstring>

namespace stelvarin::http {

base::Result<size_t> memorySource::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  if (take > 0) std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

base::Result<size_t> countingReader::Read(char* buf, size_t len) {
  auto got = r.Read(buf, len);
  if (got) n += static_cast<int64_t>(*got);
  return got;
}

}  // namespace stelvarin::http
