#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace stelvarin::base {

// Opening files whose content decides trust. Every open is relative to a directory handle (or
// AT_FDCWD for a path), never follows a final symbolic link, and is made with O_NONBLOCK so that
// a FIFO or device put in place of the file cannot hang the open; O_NONBLOCK is cleared once the
// descriptor exists. What was opened is then checked on the descriptor itself with fstat, so a
// swap between the status check and the open is noticed.

// The entry was not of the type asked for (a symbolic link, FIFO, device, or the wrong one of
// file and directory).
inline constexpr ErrorKind kWrongFileType{"wrong file type"};
// The descriptor opened is not the entry whose status was taken just before.
inline constexpr ErrorKind kFileChanged{"file changed while being opened"};
// The owner or the permission bits are not acceptable.
inline constexpr ErrorKind kUntrusted{"not trusted"};

enum class FileKind { kRegular, kDirectory };

// StatNoFollowAt takes the status of name relative to dirfd without following a final symbolic
// link. A missing entry gives an error of kind kNotExist.
Result<struct stat> StatNoFollowAt(int dirfd, const std::string& name);

// OpenNoFollowAt opens name relative to dirfd with flags plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY
// and O_CLOEXEC, then clears O_NONBLOCK. A symbolic link fails with ELOOP, as an error of kind
// kWrongFileType.
Result<UniqueFd> OpenNoFollowAt(int dirfd, const std::string& name, int flags = O_RDONLY);

Result<struct stat> StatFd(int fd);

// SameFile reports whether two statuses describe the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

bool IsKind(const struct stat& st, FileKind kind);

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// OpenVerifiedAt takes the entry's status without following links, requires the kind
// (kWrongFileType otherwise), opens it read-only without following links (a directory with
// O_DIRECTORY), and requires the descriptor to be that same file and still of the kind
// (kFileChanged otherwise). A missing entry gives kNotExist; other failures carry errno's text.
Result<OpenedFile> OpenVerifiedAt(int dirfd, const std::string& name, FileKind kind);

// CheckOwnerMode requires the owner to be one of owners and the group-write and other-write bits
// to be clear. Errors are of kind kUntrusted and read "owned by uid 5, want 0" (or "want 0 or
// 1000") and "group/world writable (0775)".
Status CheckOwnerMode(const struct stat& st, std::initializer_list<uid_t> owners);

// OpenRegularFile opens path read-only, following symbolic links, with O_NONBLOCK so that a FIFO
// or device cannot hang the open, and requires the descriptor to be a regular file: a FIFO,
// device, socket or directory fails with kWrongFileType and "<path> is not a regular file", so
// nothing blocks on or reads endlessly from it. O_NONBLOCK is cleared once the file is known to
// be regular. A missing file gives kNotExist; other failures carry errno's text.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// OpenTrustedAt is OpenVerifiedAt followed by CheckOwnerMode.
Result<OpenedFile> OpenTrustedAt(int dirfd, const std::string& name, FileKind kind,
                                 std::initializer_list<uid_t> owners);

}  // namespace stelvarin::base
