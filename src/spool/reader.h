#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::spool {

// Size caps of the files read from the spool directory.
inline constexpr size_t kIdentityCap = 16384;
inline constexpr size_t kExposureCap = 262144;
inline constexpr int64_t kEventsFileCap = 10485760;
// One pass reads at most this many events files and packs at most this many events.
inline constexpr size_t kMaxFilesPerPass = 2000;
inline constexpr size_t kMaxEventsPerPost = 500;
// Longest events line kept, its line end included.
inline constexpr size_t kMaxLineBytes = 32768;

class Reader;
using Option = std::function<void(Reader&)>;

// What Next hands out: the snapshots for the report and the operation that makes their delivery
// final. commit is never empty; run it once after the post that carried the snapshots was
// accepted and drop it otherwise.
//
// giveUp is never empty either: run it instead of commit when the service refused the post for
// good, so that refused data cannot come back in every later post. It settles what was handed
// out as commit does (files read to their end are deleted, the exposure document counts as
// sent) without counting the events as delivered, and logs one error line naming the files and
// how many items of each were given up.
struct NextResult {
  std::vector<metrics::Snapshot> snapshots;
  std::function<void()> commit;
  std::function<void()> giveUp;
};

// Reader turns what local producers leave in the spool directory into parts of the reports:
// identity facts (identity.json), the exposure document (exposure.json, as a "network_exposure"
// snapshot) and the events of events/*.jsonl (as one "events" snapshot per report). Events files
// are tailed by byte offset in name order; what was handed out stays provisional until the
// commit, which advances the offsets and deletes the files read to their end.
//
// Every read checks the spool first: the directories above it, the spool and events directories
// and each file must be owned by the trusted owner (root, or the agent's own user with
// WithOwnVolume) and not be writable by group or others; entries are opened relative to an open
// directory handle without following symbolic links. A problem is logged once and the spool, or
// the one file, is skipped until it is fixed. Within a cycle (BeginCycle) the spool and events
// directories are checked once, by the first read that needs each, and the reads after it use
// the handles it verified; each file is checked at every read. Outside a cycle every read checks
// the whole chain.
//
// The agent calls, from its run task:
//   - EnsureDirs() once after New when it runs as root (CanCreateDirs()) or has a spool volume;
//   - BeginCycle() at the start of each cycle's delivery, keeping the scope until its end;
//   - Identity() when it builds the device identity;
//   - Next(room_for_snapshots, room_in_bytes) when it assembles the first batch of a report, and
//     the returned commit after that post was accepted;
//   - Pending() and SentTotal() after every post attempt, for the state file.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Creates dir and dir/events (0700) when missing; existing directories keep their modes.
  // Does nothing for an empty dir.
  base::Status EnsureDirs();
  // True when the process runs as root, so it may create the spool directories.
  bool CanCreateDirs() const;

  // The identity facts of identity.json: only "korvalis_version", a string of 1 to 64 bytes.
  std::optional<std::map<std::string, base::Json>> Identity();

  // The snapshots that fit into a report with room for maxSnapshots more snapshots and budget
  // more bytes of JSON: the exposure document when it is due, then up to 500 events.
  NextResult Next(int maxSnapshots, int64_t budget);

  // While a Cycle lives, the reads check the spool directory and the events directory once, the
  // first time each is needed, and reuse the handles they opened: a change of the directories
  // takes effect at the next cycle. One cycle at a time; a scope made while another lives does
  // nothing. The scope, the reads and the commits run on one task.
  class Cycle {
   public:
    Cycle() = default;
    Cycle(Cycle&& o) noexcept : reader_(std::exchange(o.reader_, nullptr)) {}
    Cycle& operator=(Cycle&&) = delete;
    ~Cycle();

   private:
    friend class Reader;
    explicit Cycle(Reader* r) : reader_(r) {}
    Reader* reader_ = nullptr;
  };
  Cycle BeginCycle();

  // Events delivered since start.
  int64_t SentTotal() const;
  // Undelivered non-blank lines in the trusted events files.
  int64_t Pending();

 private:
  friend std::shared_ptr<Reader> New(std::string dir, const std::vector<Option>& options);
  friend Option WithLogger(std::optional<log::Logger> logger);
  friend Option WithOwnVolume(std::string volume);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);

  // Where an events file stands: the offset of its first undelivered line, valid for the file
  // with this device and inode.
  struct fileOffset {
    int64_t offset = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct stall {
    std::string name;
    int64_t offset = 0;
    int cycles = 0;
  };
  struct pendingEntry {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t offset = 0;
    int64_t count = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct fileProgress {
    std::string name;
    int64_t offset = 0;  // where the next pass begins
    bool done = false;   // read to its end
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t packed = 0;  // events of this file in the snapshot
  };
  // An unterminated last line that did not decode, with the file state it was found in.
  struct heldTail {
    int64_t offset = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const heldTail&) const = default;
  };
  struct part {
    metrics::Snapshot snapshot;
    int64_t cost = 0;
    std::function<void()> commit;
    // Settles the part as given up, adds its files with their item counts to files and its
    // events to events.
    std::function<void(base::Json& files, int64_t& events)> giveUp;
  };
  struct openedFile {
    base::UniqueFd fd;
    struct stat st {};
  };
  // A checked directory: a handle of its own, or one of the cycle's that it borrows.
  class dirHandle {
   public:
    dirHandle() = default;
    explicit dirHandle(base::UniqueFd own) : own_(std::move(own)), fd_(own_.get()) {}
    static dirHandle borrow(int fd) {
      dirHandle h;
      h.fd_ = fd;
      return h;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    base::UniqueFd own_;
    int fd_ = -1;
  };
  // The cycle's handles: checked once each, kept until the cycle ends (none when the check
  // failed).
  struct cycleHandles {
    bool active = false;
    bool spoolChecked = false;
    base::UniqueFd spool;
    bool eventsChecked = false;
    base::UniqueFd events;
  };

  explicit Reader(std::string dir);

  // Trust checks and opens; within a cycle they hand out the cycle's handles.
  dirHandle openSpool();
  dirHandle openEvents(int spool_fd);
  base::UniqueFd checkSpool();
  base::UniqueFd checkEvents(int spool_fd);
  bool trustedRoot(const struct stat& st, const std::string& key, const std::string& name);
  std::optional<openedFile> openTrusted(int dir_fd, const std::string& name,
                                        const std::string& display, int64_t cap);
  std::optional<std::string> readSmall(const std::string& name, size_t cap);
  std::optional<std::string> readSmallAt(int spool_fd, const std::string& name, size_t cap);
  std::string eventsDir() const;
  void warn(const std::string& key, const std::string& message, const log::Attrs& attrs = {});
  // Forgets the warnings under keys beginning with prefix unless keep(rest of the key) is true.
  void forgetWarnings(const std::string& prefix,
                      const std::function<bool(std::string_view rest)>& keep);

  // Reading.
  // Both read from the spool directory handle that Next opened and checked once for the two.
  std::optional<part> exposure(int spool_fd, int64_t budget);
  std::optional<part> events(int spool_fd, int64_t budget);
  std::optional<std::vector<std::string>> eventNames(int events_fd);
  void forgetVanishedLocked(const std::vector<std::string>& names);
  bool stalledLocked(const std::string& name, int64_t offset, int64_t size, int64_t budget);
  // Whether the unterminated invalid last line at offset was found at the same place in the same,
  // unchanged file (device, inode, size, modification time) by an earlier pass; otherwise
  // remembers it and gives false.
  bool staleTailLocked(const std::string& name, int64_t offset, const struct stat& st);
  void applyLocked(int events_fd, const fileProgress& p);
  void removeLocked(int events_fd, const fileProgress& p);
  // Whether st is the file of p as it was read to its end.
  static bool isDeliveredFile(const struct stat& st, const fileProgress& p);
  void commitEventsLocked(const std::vector<fileProgress>& progress, int64_t packed);
  std::optional<int64_t> countPending(int fd, const std::string& name);

  std::string dir_;
  log::Logger logger_;
  uid_t uid_ = 0;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  std::string volume_;
  cycleHandles cycle_;
  // Full checks of the spool directory and of the events directory, for tests.
  int64_t spoolChecks_ = 0;
  int64_t eventsChecks_ = 0;

  // The message last logged under each warning key.
  std::mutex wmu_;
  std::map<std::string, std::string> warned_;

  mutable std::mutex mu_;
  std::map<std::string, fileOffset> offsets_;
  std::optional<stall> stalled_;
  std::map<std::string, pendingEntry> pending_;
  std::map<std::string, heldTail> tails_;
  int64_t sent_ = 0;
  std::string exposureHash_;
  base::Time exposureSent_{};

  // Called with the name of a delivered file after its check and before its removal; tests use
  // it to change the file in between.
  friend struct ReaderTestPeer;
  friend struct TrustTestPeer;
  std::function<void(const std::string& name)> beforeRemove_;
};

// New makes a reader of the spool directory dir: trusted owner root, the default logger, the
// real clock, then the options in order.
std::shared_ptr<Reader> New(std::string dir, const std::vector<Option>& options = {});

// WithLogger sets the reader's logger; an absent logger keeps the default.
Option WithLogger(std::optional<log::Logger> logger);
// WithOwnVolume trusts the process's effective user instead of root, for a spool on a volume of
// its own; the volume and the directories between it and the spool are not checked.
Option WithOwnVolume(std::string volume);
// WithClock replaces the clock that times the hourly resend of the exposure document.
Option WithClock(std::shared_ptr<const base::Clock> clock);

}  // namespace stelvarin::spool
