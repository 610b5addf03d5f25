/*
 * Writes the help text and the version block to a stream chosen by the caller, so Run can send
 * help to its error stream and the version to its output stream.
 */
#include "cmd/stelvarin/usage.h"

#include <fmt/format.h>

#include "base/build_info.h"
#include "config/config.h"
#include "platform/host.h"

namespace stelvarin::cmd {

void WriteUsage(std::ostream& out, const std::string& program) {
  out << "Stelvarin Agent - infrastructure and security monitoring\n\n"
      << fmt::format("Usage: {} [OPTIONS]\n\n", program) << "Options:\n"
      << "  --config PATH, -c PATH\n"
      << fmt::format("        Path to configuration file (default: {})\n",
                     config::kDefaultConfigPath)
      << "  --version\n"
      << "        Show version information and exit\n"
      << "  --create-config\n"
      << "        Create example configuration file and exit\n"
      << "  --service-debug\n"
      << "        Run in Windows service debug mode (Windows only)\n"
      << "  --help, -h\n"
      << "        Show this help message\n";
}

// Clang is tested first because it defines __GNUC__ too; in the other order a clang build would
// report itself as gcc.
std::string ToolchainName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

void WriteVersion(std::ostream& out) {
  // Values line up because each label is padded to twelve characters: "Version:" has eight and
  // takes four spaces.
  out << "Stelvarin Agent\n"
      << fmt::format("Version:    {}\n", base::BuildVersion())
      << fmt::format("Build Date: {}\n", base::BuildDate())
      << fmt::format("Git Commit: {}\n", base::BuildCommit())
      << fmt::format("Toolchain:  {}\n", ToolchainName())
      << fmt::format("Platform:   {}/{}\n", platform::BuildOS(), platform::BuildArch());
}

}  // namespace stelvarin::cmd
