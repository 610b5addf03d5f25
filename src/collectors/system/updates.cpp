// OS package updates and vulnerable packages, through the package tool `pkg`.

#include <chrono>

#include "base/strings.h"
#include "cache/cache.h"
#include "collectors/system/pkg_audit.h"
#include "collectors/system/system.h"
#include "platform/runner.h"

namespace stelvarin::collectors::system {

namespace {

constexpr auto kPkgTimeout = std::chrono::seconds(30);

struct PkgRun {
  std::string Stdout;
  std::optional<base::Error> Err;
  int ExitCode = -1;
};

// Runs the package tool under a 30 s deadline derived from ctx.
PkgRun runPkg(const base::Context& ctx, std::vector<std::string> args) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kPkgTimeout);
  base::CancelOnDestroy done(cancel);
  auto out = platform::Run(run_ctx, "pkg", std::move(args));
  PkgRun r;
  r.ExitCode = out.ExitCode;
  if (out.ok() && out.Stderr.find("'pkg update' required") != std::string::npos) {
    r.Err = base::MakeError("repository catalog missing, run pkg update");
    return r;
  }
  if (out.Err) {
    std::string_view err_text = base::TrimSpace(out.Stderr);
    if (!err_text.empty()) {
      // "<run error>: <standard error>", with the run's error (an exit status, a deadline)
      // kept as the cause so that callers still recognise it.
      r.Err = base::Error(out.Err->Text() + ": " + std::string(err_text), *out.Err);
    } else {
      r.Err = out.Err;
    }
  }
  r.Stdout = std::move(out.Stdout);
  return r;
}

// The audit's output. The audit exits with status 1 when it finds vulnerable packages, so that
// status with output is a success.
base::Result<std::string> auditOutput(const base::Context& ctx, std::vector<std::string> args) {
  auto r = runPkg(ctx, std::move(args));
  if (!r.Err) return std::move(r.Stdout);
  if (base::Is(*r.Err, platform::kExitError) && r.ExitCode == 1 &&
      !base::TrimSpace(r.Stdout).empty()) {
    return std::move(r.Stdout);
  }
  return base::Fail(base::Wrap(*r.Err, "pkg audit"));
}

}  // namespace

base::Result<int> Collector::GetAvailableUpdates(const base::Context& ctx) {
  auto r = runPkg(ctx, {"version", "-R", "-U", "-v", "-l", "<"});
  if (r.Err) return base::Fail(base::Wrap(*r.Err, "pkg version"));
  return countLines(r.Stdout);
}

base::Result<std::vector<VulnerablePackage>> Collector::auditPackages(const base::Context& ctx) {
  if (auto out = auditOutput(ctx, {"audit", "--raw=json-compact"})) {
    if (auto found = parsePkgAuditJSON(*out)) return found;
  }
  auto quiet = auditOutput(ctx, {"audit", "-q"});
  if (!quiet) return base::Fail(quiet.error());
  return parsePkgAuditQuiet(*quiet);
}

base::Result<int> Collector::GetSecurityUpdates(const base::Context& ctx) {
  auto found = auditPackages(ctx);
  if (!found) return base::Fail(found.error());
  int n = static_cast<int>(found->size());
  setVulnerable(std::move(*found));
  return n;
}

void Collector::setVulnerable(std::vector<VulnerablePackage> list) {
  std::lock_guard lock(mu_);
  vulnerable_ = std::move(list);
}

std::vector<VulnerablePackage> Collector::VulnerablePackages() {
  std::lock_guard lock(mu_);
  return vulnerable_;
}

void Collector::RecordUpdateCheck(int available, std::optional<int> security, base::Time checked_at,
                                  base::Duration ttl) {
  UpdateCounts counts;
  counts.Available = available;
  if (security) {
    counts.Security = *security;
    counts.Vulnerable = VulnerablePackages();
  } else {
    counts.SecurityUnknown = true;
  }
  counts.CheckedAt = checked_at;
  cache::DefaultManager().Set(UpdatesCacheKey(hostname_), std::move(counts), ttl);
}

}  // namespace stelvarin::collectors::system
