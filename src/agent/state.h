#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "log/logger.h"

namespace stelvarin::agent {

// Where the state file goes when no spool directory is configured.
inline constexpr std::string_view kDefaultStateDir = "/var/db/stelvarin";

// The content of state.json, encoded in member order by ToJson.
struct stateDoc {
  int v = 1;
  std::string agent_version;
  std::string started_at;
  int64_t pid = 0;
  struct Spool {
    bool supported = false;
    int version = 1;
    std::string dir;
  } spool;
  int64_t interval_seconds = 0;
  std::optional<std::string> last_post_attempt_at;  // null before the first attempt
  std::optional<std::string> last_post_ok_at;       // left out until the first success
  std::optional<int> last_post_status;              // null without a response
  std::optional<std::string> last_error;            // null after a success
  int64_t events_sent_total = 0;
  int64_t events_pending = 0;

  base::Json ToJson() const;
};

// stateFile keeps state.json beside the spool directory: which agent runs, since when, and how
// its last report went, for readers outside the agent. It is written, never read back. A write
// failure is logged once per kind of failure and again after a successful write.
class stateFile {
 public:
  stateFile(std::string path, stateDoc doc, log::Logger logger);

  // Sets the reporting interval and writes the file; called once when the agent is built.
  void Init(base::Duration interval);
  // Records one post attempt that started at attempt_time: its outcome, the HTTP status of its
  // last response (0 when there was none), the current interval and the spool counters.
  void Update(base::Time attempt_time, const base::Status& result, int last_status,
              base::Duration interval, int64_t events_sent, int64_t events_pending);

  const std::string& path() const { return path_; }
  stateDoc Document() const;

 private:
  void writeLocked();

  const std::string path_;
  log::Logger logger_;
  mutable std::mutex mu_;
  stateDoc doc_;
  std::string lastWarn_;
};

// newStateFile prepares the state file for spool_dir: dir(spool_dir)/state.json, or
// /var/db/stelvarin/state.json when the spool is off. Nothing is written until Init.
std::unique_ptr<stateFile> newStateFile(const std::string& spool_dir, std::string version,
                                        base::Time start, const log::Logger& logger);

// writeErrorKey names the kind of a write failure: for an operation on a named file, the
// operation and the reason without the file names (temporary names change on every write).
std::string writeErrorKey(const base::Error& err);

// writeAtomic creates path's directory (mode 0755) and replaces path with data through a
// temporary file in that directory, which is given mode before the rename. The directory is
// reached as base::OpenTrustedDirPath walks to it: never through a symbolic link or a directory
// that another user may write.
base::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace stelvarin::agent
