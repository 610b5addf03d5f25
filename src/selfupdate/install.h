#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/client.h"
#include "log/logger.h"
#include "selfupdate/target.h"

namespace stelvarin::selfupdate {

// Where and how a release is downloaded and handed to the update program. The defaults are the
// installation's; tests replace them.
struct InstallOptions {
  std::string UpdatesDir = "/var/db/stelvarin/updates";
  std::string UpdateProgram = "/usr/local/libexec/stelvarin/apply-update";
  std::string Daemon = "/usr/sbin/daemon";
  // The running kernel's release name; the machine's own when empty.
  std::function<base::Result<std::string>(const base::Context&)> KernelRelease;
  // Trust for the download; the platform's trust store when empty.
  std::optional<http::TLSOptions> TLS;
  base::Duration DownloadLimit = std::chrono::minutes(15);
  uint64_t MaxReleaseBytes = 268435456;  // a release must stay below this
  base::Duration ReplacementWait = std::chrono::minutes(15);
};

inline constexpr const char* kWhereToLook = "/var/log/messages (stelvarin-update)";

struct Artifact {
  std::string OS;      // "freebsd" and the kernel's major release number
  std::string Format;  // "pkg"
  std::string Arch;    // "amd64"
  std::string Joined() const { return OS + "/" + Format + "/" + Arch; }
};

// Downloads, checks and hands the release to the update program, then waits to be replaced.
base::Status applyUpdate(const base::Context& ctx, const Target& target,
                         const std::vector<std::string>& signers, const log::Logger& logger,
                         const InstallOptions& opts = {});

// The directory is one itself (not a link), root's, and writable by nobody else.
base::Status rootOnly(const std::string& dir);
// The artifact words of a kernel release name such as "14.1-RELEASE-p3".
base::Result<Artifact> releaseArtifact(const std::string& kernel_release);
base::Status fetchVerified(const base::Context& ctx, const std::string& file,
                           const std::vector<std::string>& signers, const log::Logger& logger,
                           const Target& target, const InstallOptions& opts);
base::Status downloadTo(const base::Context& ctx, const std::string& url, const std::string& file,
                        const InstallOptions& opts);
base::Result<std::string> fileSHA256(const std::string& file);
base::Status awaitReplacement(const base::Context& ctx, base::Duration wait,
                              const std::string& where, const Target& target);

}  // namespace stelvarin::selfupdate
