#pragma once

#include <string_view>

#include "base/error.h"

namespace stelvarin::http {

// CheckURL reports whether a request to url can be built at all: libcurl's URL parser must
// accept it ("parse \"<url>\": <reason>" otherwise). Whether the scheme and host then work is
// for the transfer to find out.
base::Status CheckURL(std::string_view url);

}  // namespace stelvarin::http
