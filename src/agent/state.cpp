/*
 * Keeps a small JSON status document in memory and mirrors it to disk. newStateFile fills in the
 * facts that stay fixed and touches no file; Init and Update then change the document under one
 * mutex and end in writeLocked, which serializes all of it and replaces the file. A failed write
 * is only logged, so callers do not learn of it, and the next write carries the complete state
 * again.
 */
#include "agent/state.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/trusted_open.h"

namespace stelvarin::agent {

namespace {

base::Json optionalText(const std::optional<std::string>& s) {
  return s ? base::Json(*s) : base::Json(nullptr);
}

}  // namespace

base::Json stateDoc::ToJson() const {
  base::Json j = base::Json::object();
  j["v"] = v;
  j["agent_version"] = agent_version;
  j["started_at"] = started_at;
  j["pid"] = pid;
  base::Json s = base::Json::object();
  s["supported"] = spool.supported;
  s["version"] = spool.version;
  s["dir"] = spool.dir;
  j["spool"] = std::move(s);
  j["interval_seconds"] = interval_seconds;
  j["last_post_attempt_at"] = optionalText(last_post_attempt_at);
  // Unlike its neighbours this key is omitted while unset, so a reader has to test for its
  // presence, not for null.
  if (last_post_ok_at) j["last_post_ok_at"] = *last_post_ok_at;
  j["last_post_status"] = last_post_status ? base::Json(*last_post_status) : base::Json(nullptr);
  j["last_error"] = optionalText(last_error);
  j["events_sent_total"] = events_sent_total;
  j["events_pending"] = events_pending;
  return j;
}

stateFile::stateFile(std::string path, stateDoc doc, log::Logger logger)
    : path_(std::move(path)), logger_(std::move(logger)), doc_(std::move(doc)) {}

std::unique_ptr<stateFile> newStateFile(const std::string& spool_dir, std::string version,
                                        base::Time start, const log::Logger& logger) {
  // DirPath drops the last element: /x/db/spool gives /x/db/state.json, a sibling of the spool and
  // not a file inside it.
  std::string dir = spool_dir.empty() ? std::string(kDefaultStateDir) : base::DirPath(spool_dir);
  stateDoc doc;
  doc.agent_version = std::move(version);
  doc.started_at = base::FormatRFC3339UTC(start);
  doc.pid = static_cast<int64_t>(::getpid());
  doc.spool.supported = !spool_dir.empty();
  doc.spool.dir = spool_dir;
  return std::make_unique<stateFile>(base::JoinPath({dir, "state.json"}), std::move(doc),
                                     logger.With("component", "state"));
}

namespace {

// Truncates toward zero: 90.9 s is recorded as 90.
int64_t wholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void stateFile::Init(base::Duration interval) {
  std::lock_guard lock(mu_);
  doc_.interval_seconds = wholeSeconds(interval);
  writeLocked();
}

void stateFile::Update(base::Time attempt_time, const base::Status& result, int last_status,
                       base::Duration interval, int64_t events_sent, int64_t events_pending) {
  std::lock_guard lock(mu_);
  std::string at = base::FormatRFC3339UTC(attempt_time);
  doc_.last_post_attempt_at = at;
  doc_.last_post_status = last_status > 0 ? std::optional<int>(last_status) : std::nullopt;
  // A failure leaves last_post_ok_at alone, so it keeps naming the last success.
  if (!result) {
    // The file is readable by every account: a password in a URL never goes into it.
    doc_.last_error = base::RedactURL(result.error().Text());
  } else {
    doc_.last_post_ok_at = at;
    doc_.last_error.reset();
  }
  doc_.interval_seconds = wholeSeconds(interval);
  doc_.events_sent_total = events_sent;
  doc_.events_pending = events_pending;
  writeLocked();
}

stateDoc stateFile::Document() const {
  std::lock_guard lock(mu_);
  return doc_;
}

// The caller holds mu_, which guards doc_ and lastWarn_. It stays held during the disk write, so
// files are replaced in the order of the updates and Document waits meanwhile.
void stateFile::writeLocked() {
  auto st = writeAtomic(path_, base::Dump(doc_.ToJson()), 0644);
  if (st) {
    lastWarn_.clear();
    return;
  }
  std::string key = writeErrorKey(st.error());
  // Only the latest key is remembered, so failures that alternate between two kinds are logged
  // each time.
  if (key == lastWarn_) return;
  lastWarn_ = std::move(key);
  logger_.Warn("could not write agent state file", {{"path", path_}, log::ErrAttr(st.error())});
}

std::string writeErrorKey(const base::Error& err) {
  // Failed operations on named files read "<op> <file names>: <reason>".
  static constexpr std::array<std::string_view, 8> kFileOps = {
      "open", "write", "chmod", "sync", "close", "rename", "mkdir", "remove"};
  const std::string& text = err.Text();
  size_t space = text.find(' ');
  // Searches from the end because a file name may itself contain ": ".
  size_t reason = text.rfind(": ");
  // In "write: No space left on device" the colon comes before the first space (5 < 6): there is
  // no file name to remove, and the text is its own key.
  if (space == std::string::npos || reason == std::string::npos || reason < space) return text;
  std::string_view op(text.data(), space);
  for (std::string_view known : kFileOps) {
    if (op == known) return std::string(op) + ": " + text.substr(reason + 2);
  }
  return text;
}

base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomicTrusted(path, data, {.mode = mode, .sync = false}, 0755);
}

}  // namespace stelvarin::agent
