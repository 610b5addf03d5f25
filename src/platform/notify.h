#pragma once

// The seam for file-change notification: watch directories, then wait for events that name
// the entries that changed in them. NewFileNotifier gives the implementation of this machine
// (inotify on Linux); tests hand their users a fake.
//
// A notifier watches one directory at a time, never its subdirectories: a user that wants a
// tree watches each directory of it.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace stelvarin::platform {

// One change: Path is the entry of a watched directory that was written, changed in its
// attributes, created, deleted or moved (either side), or the directory itself.
struct FileEvent {
  std::string Path;
  bool Created = false;  // the entry was created or moved in
};

// The notifier's queue ran over and events were lost.
inline constexpr base::ErrorKind kEventsLost{"file-change events were lost"};

class FileNotifier {
 public:
  virtual ~FileNotifier() = default;

  // Watches the entries of the directory dir. Watching a directory again changes nothing.
  virtual base::Status Watch(const std::string& dir) = 0;

  // Waits for the next event or error (kEventsLost after an overflow). Returns none once Close
  // has been called, also to a call already waiting. One thread at a time calls Next; Watch and
  // Close may be called from others.
  virtual std::optional<base::Result<FileEvent>> Next() = 0;

  // Ends every wait of Next; a second call does nothing.
  virtual void Close() = 0;
};

// The notifier of this machine, or the error that prevented it (for instance the per-user limit
// of notifier instances).
base::Result<std::unique_ptr<FileNotifier>> NewFileNotifier();

}  // namespace stelvarin::platform
