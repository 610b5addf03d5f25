#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace stelvarin::spool {

// mkdirPrivate creates path and its missing parents (0700 less the umask), then sets path's own
// mode to 0700 through a handle opened without following links.
base::Status mkdirPrivate(const std::string& path);

// ensureDirs creates dir and dir/events with mkdirPrivate where their status (not following
// links) cannot be read. Existing directories are left alone, their modes unchanged.
base::Status ensureDirs(const std::string& dir);

// openEventsForWrite opens dir/events for a writer of events files, as the reader will find it:
// the spool directory is opened relative to a handle of its parent and events relative to the
// spool's handle, neither through a symbolic link, and both must be directories owned by owner
// and not writable by group or others. A missing parent, spool or events directory is created
// (0700); an existing one keeps its mode. A failed check gives the reader's text for it, with
// the directory and the reason: "spool directory is not trusted: /x/spool: group/world writable
// (0770)" (kind kUntrusted), "spool path is not a plain directory: /x/spool/events" (kind
// kWrongFileType), "spool directory changed while being opened: /x/spool" (kind kFileChanged).
base::Result<base::UniqueFd> openEventsForWrite(const std::string& dir, uid_t owner);

}  // namespace stelvarin::spool
