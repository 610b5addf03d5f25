#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::http {

// Gzip compresses a whole buffer into one gzip member at the given level (1 fastest, 12
// smallest; 0 stores it uncompressed).
base::Result<std::string> Gzip(std::string_view data, int level = 1);
// Gunzip decodes gzip (or zlib) data; more than max_bytes of output is an error.
base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes = 64 << 20);

}  // namespace stelvarin::http
