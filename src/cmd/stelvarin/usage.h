#pragma once

#include <ostream>
#include <string>

namespace stelvarin::cmd {

// WriteUsage writes the help text (the command line's usage output) naming program.
void WriteUsage(std::ostream& out, const std::string& program);

// WriteVersion writes the version block: product line, then version, build date, commit, tool
// chain and platform under labels 12 characters wide.
void WriteVersion(std::ostream& out);

// The release name of the compiler that built the program, such as "gcc 12.2.0".
std::string ToolchainName();

}  // namespace stelvarin::cmd
