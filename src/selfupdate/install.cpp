/*
 * Installs an offered agent release and waits for the running agent to be replaced. applyUpdate
 * drives the steps in order: prepare a root-owned directory, fetch and verify the package, start
 * the update program on it, then wait. The offer's signature is checked before the download, and
 * the digest it covers is compared with the file on disk afterwards, so nothing is launched until
 * both hold. A failure before the launch has succeeded removes the package file, while a started
 * install keeps it. Since a successful update ends this process, outlasting the wait counts as a
 * failure.
 */
#include "selfupdate/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/digest.h"
#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/runner.h"
#include "selfupdate/signature.h"

namespace stelvarin::selfupdate {

namespace {

std::string releaseFile(const std::string& dir, const Target& target) {
  return dir + "/stelvarin-agent-" + target.Version + ".pkg";
}

// A callback in the options takes precedence over the host's own answer, so the release can be
// supplied without asking the platform.
base::Result<std::string> kernelRelease(const base::Context& ctx, const InstallOptions& opts) {
  if (opts.KernelRelease) return opts.KernelRelease(ctx);
  return platform::DefaultHost()->KernelRelease(ctx);
}

// The body of the download goes straight into the release file, created once the status is 200.
struct ReleaseWriter {
  std::string path;
  // Stays empty until the first piece of the body arrives, which is how downloadTo recognises a
  // body that had none.
  base::UniqueFd fd;
  uint64_t written = 0;
  bool failed = false;  // an error of our own (create or write) ended the transfer

  base::Status create() {
    // O_EXCL makes the open fail if the name already exists, even as a symlink, so the bytes only
    // ever go into a file made here. This is why applyUpdate unlinks a leftover of the same name
    // first.
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0) {
      failed = true;
      return base::Fail(base::Wrap(base::ErrnoError("open", path, errno), "create release file"));
    }
    fd.reset(f);
    return base::Ok();
  }
  base::Status write(std::string_view piece) {
    if (!fd) {
      if (auto st = create(); !st) return st;
    }
    if (auto st = base::WriteAll(fd.get(), piece); !st) {
      failed = true;
      return base::Fail(base::Wrap(st.error(), "write release file"));
    }
    written += piece.size();
    return base::Ok();
  }
};

}  // namespace

// Accepts a directory only if root owns it and neither group nor others may write to it, since
// whoever can write there could swap the package between its verification and its install. lstat
// does not follow a symlink, so a link to a directory is refused as well. Mode 0755 passes; 0775
// has the group write bit and fails.
base::Status rootOnly(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("lstat", dir, errno), "update directory"));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("update directory " + dir + " is not a directory");
  if (st.st_uid != 0) return base::Fail("update directory " + dir + " is not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail("update directory " + dir + " is writable by others");
  }
  return base::Ok();
}

// Keeps only the major version, the text before the first dot: "14.1-RELEASE" gives "freebsd14".
// Text with no dot, or with nothing before it, is refused. The package format and architecture are
// fixed.
base::Result<Artifact> releaseArtifact(const std::string& kernel_release) {
  size_t dot = kernel_release.find('.');
  if (dot == std::string::npos || dot == 0) {
    return base::Fail("unrecognized FreeBSD release " + base::Quote(kernel_release));
  }
  return Artifact{"freebsd" + kernel_release.substr(0, dot), "pkg", "amd64"};
}

// Reads the file back from disk in 64 KiB pieces, so the digest covers what was stored and memory
// use does not grow with the package.
base::Result<std::string> fileSHA256(const std::string& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return base::Fail(base::Wrap(base::ErrnoError("open", file, errno), "open release file"));
  base::Sha256Stream hash;
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came; the same read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Wrap(base::ErrnoError("read", file, errno), "hash release file"));
    }
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
  }
  return base::HexLower(hash.Final());
}

// Expects that file does not exist yet, and may leave a partial one behind on failure, which
// applyUpdate removes. The order of the checks after the request decides which error the caller
// sees.
base::Status downloadTo(const base::Context& ctx, const std::string& url, const std::string& file,
                        const InstallOptions& opts) {
  http::TransportOptions transport;
  transport.ProxyFromEnvironment = true;
  auto client = http::BuildClientWithTLS(opts.TLS, transport);
  if (!client) return base::Fail(base::Wrap(client.error(), "build request"));

  ReleaseWriter writer{file, {}, 0, false};
  http::Request req;
  req.Method = "GET";
  req.URL = url;
  req.FollowRedirects = true;
  req.HTTPSRedirectsOnly = true;  // a redirect must not take the release off TLS
  req.Timeout = opts.DownloadLimit;
  // One byte past the limit is enough to know the release is too large.
  req.MaxResponseBytes = static_cast<size_t>(opts.MaxReleaseBytes);
  req.BodySink = [&](const http::Response& head, std::string_view piece) -> base::Status {
    // Keeps an error page out of the release file. This text is not what the caller gets: the
    // status check after the request comes before the BodyError check, so a 404 is reported as
    // "download: status 404".
    if (head.Status != 200) return base::Fail("unexpected status");  // stops reading
    return writer.write(piece);
  };
  auto resp = client->WithTimeout(opts.DownloadLimit).Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "download"));
  if (resp->Status != 200) return base::Fail("download: status " + std::to_string(resp->Status));
  if (resp->BodyError) {
    // Our own failure to create or write the file, or the transfer's (a time-out, a cut
    // connection, a stop), which is a failure of the download.
    if (writer.failed) return base::Fail(*resp->BodyError);
    return base::Fail(base::Wrap(*resp->BodyError, "download release"));
  }
  if (!writer.fd) {
    // The sink was never called, so the file is made here; fileSHA256 can then open it and the
    // digest comparison judges it like any other download.
    if (auto st = writer.create(); !st) return st;  // an empty body
  }
  if (writer.written >= opts.MaxReleaseBytes) {
    return base::Fail("release exceeded " + std::to_string(opts.MaxReleaseBytes) + " bytes");
  }
  if (::fsync(writer.fd.get()) != 0) return base::Fail(base::ErrnoError("sync", file, errno));
  return base::Ok();
}

base::Status fetchVerified(const base::Context& ctx, const std::string& file,
                           const std::vector<std::string>& signers, const log::Logger& logger,
                           const Target& target, const InstallOptions& opts) {
  auto kernel = kernelRelease(ctx, opts);
  if (!kernel) return base::Fail(base::Wrap(kernel.error(), "read FreeBSD release"));
  auto artifact = releaseArtifact(*kernel);
  if (!artifact) return base::Fail(artifact.error());

  // The signature is checked over the statement of what the offer offers (its version, this
  // platform's artifact and its digest) before anything is fetched, and the download must then
  // have that digest: so an offer that a pinned key did not sign as it stands, with any version
  // or digest, costs no request at all.
  auto signer = checkReleaseSigner(target.Signature, target.Certificate, signers);
  if (!signer) return base::Fail(base::Wrap(signer.error(), "release signature rejected"));
  if (target.SHA256.empty()) return base::Fail("the release offer carries no sha256");
  // fileSHA256 gives lower-case hex, so an offer written in upper case would never match without
  // this. The signed statement is built from the same lower-case form.
  const std::string offered = base::ToLower(target.SHA256);
  std::string statement =
      releaseStatement(target.Version, artifact->OS, artifact->Format, artifact->Arch, offered);
  if (auto st = verifyRelease(*signer, statement); !st) {
    return base::Fail(base::Wrap(st.error(), "release signature rejected"));
  }

  logger.Info("downloading agent release", {{"url", base::RedactURL(target.URL)}});
  if (auto st = downloadTo(ctx, target.URL, file, opts); !st) {
    return base::Fail(base::RedactError(st.error()));
  }
  auto digest = fileSHA256(file);
  if (!digest) return base::Fail(digest.error());
  if (*digest != offered) {
    return base::Fail("release digest mismatch: got " + *digest + ", expected " + target.SHA256);
  }
  logger.Info("agent release verified",
              {{"version", target.Version}, {"artifact", artifact->Joined()}});
  return base::Ok();
}

// Returns success only when the wait was cut short by something other than a deadline, such as the
// stop that comes with being replaced. Both a full wait and an expired deadline mean the old agent
// is still alive, and both fail with the time that passed.
base::Status awaitReplacement(const base::Context& ctx, base::Duration wait,
                              const std::string& where, const Target& target) {
  auto start = base::SteadyClock::now();
  bool waited = ctx.Sleep(wait);
  auto still = [&](base::Duration d) {
    return base::Fail("still running " + target.Current + " " + base::FormatDuration(d) +
                      " after starting the upgrade to " + target.Version + "; see " + where);
  };
  if (waited) return still(wait);
  // The task's own limit rather than a stop ended the wait: the old agent is still running.
  if (auto err = ctx.Err(); err && base::Is(*err, base::kDeadlineExceeded)) {
    // The deadline ended the sleep early, so the measured time is reported instead of the planned
    // one: a ten-minute wait cut off after four minutes says four.
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - start);
    return still(elapsed);
  }
  return base::Ok();
}

// The directory is checked before anything is written into it, and the package name is cleared
// before the download because the file is created exclusively.
base::Status applyUpdate(const base::Context& ctx, const Target& target,
                         const std::vector<std::string>& signers, const log::Logger& logger,
                         const InstallOptions& opts) {
  if (auto st = base::MkdirAll(opts.UpdatesDir, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "update directory"));
  }
  if (auto st = rootOnly(opts.UpdatesDir); !st) return st;
  std::string file = releaseFile(opts.UpdatesDir, target);
  ::unlink(file.c_str());
  if (auto st = fetchVerified(ctx, file, signers, logger, target, opts); !st) {
    ::unlink(file.c_str());
    return st;
  }
  platform::Command cmd;
  cmd.Name = opts.Daemon;
  cmd.Args = {"-f", opts.UpdateProgram, file, target.Version};
  cmd.CombinedOutput = true;
  platform::Output out = platform::Run(ctx, cmd);
  // Success here means only that the launching command ended well, not that the package is
  // installed; that shows in awaitReplacement. The file stays in place from here on, as the
  // started program was given its path.
  if (!out.ok()) {
    ::unlink(file.c_str());
    return base::Fail("start " + opts.UpdateProgram + ": " + out.Err->Text() + " (" +
                      std::string(base::TrimSpace(out.Stdout)) + ")");
  }
  logger.Info("package install started", {{"version", target.Version}});
  return awaitReplacement(ctx, opts.ReplacementWait, kWhereToLook, target);
}

}  // namespace stelvarin::selfupdate
