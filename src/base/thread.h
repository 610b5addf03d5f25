#pragma once

#include <string_view>

namespace stelvarin::base {

// SetThreadName names the calling thread so an operator can tell the agent's threads apart in
// `top -H` or /proc/PID/task/*/comm. The system keeps at most 15 bytes; longer names are cut.
void SetThreadName(std::string_view name);

}  // namespace stelvarin::base
