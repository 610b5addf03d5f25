#pragma once

// The header lines of an answer as libcurl hands them over, one call per line, for every header
// block a transfer sees: interim 1xx answers and the redirects it follows come before the final
// answer's block.

#include <cstddef>
#include <string_view>

#include "http/client.h"

namespace stelvarin::http::internal {

// The most header lines, and bytes of their names and values, kept of one header block. A server
// that sends more cannot grow the transfer's memory with them: the lines past either bound are
// not kept.
inline constexpr size_t kMaxHeaderLines = 256;
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// Takes one header line (its line end included, as libcurl gives it) into the transfer's status,
// headers and done flag: a status line starts a new block, a "name: value" line is kept (the
// value trimmed of surrounding white space), a line without a colon is ignored, and the empty
// line ends the block. True when this line ended the final answer's headers (a block of status
// 200 or more that is not a redirect req goes on to follow), which happens once per block; the
// caller then calls req.OnHeaders.
bool takeHeaderLine(const Request& req, std::string_view line, int& status, HeaderList& headers,
                    bool& done);

}  // namespace stelvarin::http::internal
