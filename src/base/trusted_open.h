#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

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
// A directory that was missing could not be created.
inline constexpr ErrorKind kNotCreated{"directory not created"};

enum class FileKind { kRegular, kDirectory };

// StatNoFollowAt takes the status of name relative to dirfd without following a final symbolic
// link. A missing entry gives an error of kind kNotExist.
Result<struct stat> StatNoFollowAt(int dirfd, const std::string& name);

// OpenNoFollowAt opens name relative to dirfd with flags plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY
// and O_CLOEXEC, then clears O_NONBLOCK unless flags hold O_DIRECTORY (a directory handle keeps
// it: nothing read from a directory blocks). A symbolic link fails with ELOOP, as an error of
// kind kWrongFileType.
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

// CheckDirOnPath judges one directory on the way to a file whose content matters: it must be
// owned by root or by owner, and writable by neither group nor others, except that a sticky
// directory owned by root (a shared temporary directory such as /tmp) is accepted where
// sticky_ok is set: others may add entries to it, but cannot rename or remove those of root or
// of owner. Errors are of kind kUntrusted and read "<name> is owned by uid 5" and "<name> is
// group/world writable (0777)".
Status CheckDirOnPath(const std::string& name, const struct stat& st, uid_t owner, bool sticky_ok);

// OpenOrMakeDirAt opens the directory name below dirfd as OpenVerifiedAt does (no symbolic
// link followed, the descriptor checked to be the entry whose status was taken), creating it
// with mode (less the umask) when it is missing; created, when given, tells whether this call
// made it. A failed creation reads "mkdir <display>: <reason>" (kind kNotCreated), a failed open
// "<display>: " and OpenVerifiedAt's error, whose kind it keeps.
Result<OpenedFile> OpenOrMakeDirAt(int dirfd, const std::string& name, mode_t mode,
                                   const std::string& display, bool* created = nullptr);

// OpenTrustedDirPath opens the directory dir for writing the agent's own files into it. The
// walk starts at "/" and opens every directory of the path relative to the handle of the one
// above it, without following symbolic links; missing directories are created with mode (less
// the umask). A relative dir is taken from the working directory. Every directory on the way
// must pass CheckDirOnPath with the agent's effective user as owner; a sticky directory of root
// is passed through (the entry that follows in it must be root's or the agent's user's, so
// nobody else can swap it), but dir itself never may be one: an atomic write creates its
// temporary file there and renames it over the file's name, and both need a directory in which
// nobody else can add, replace or remove names. So a path through a link or through a
// directory another user may write is refused, and nothing is written there.
// Errors: "<dir> is a symbolic link", "<dir> is not a directory" (kind kWrongFileType), the
// texts of CheckDirOnPath (kind kUntrusted), "<dir> changed while being opened" (kind
// kFileChanged), "mkdir <dir>: <reason>" (kind kNotCreated).
Result<UniqueFd> OpenTrustedDirPath(const std::string& dir, mode_t mode);

// One of the agent's own files opened for reading, with the directory it lies in.
struct TrustedFile {
  OpenedFile dir;
  OpenedFile file;
};

// OpenTrustedFile opens path for reading through the walk that OpenTrustedDirPath makes to
// write it, creating nothing: every directory above the file's own must pass CheckDirOnPath as
// there, and the file is opened as OpenVerifiedAt opens a regular file (no link followed, no
// FIFO or device waited on, the descriptor checked to be the entry whose status was taken). A
// reader thus takes nothing from a place the agent would refuse to write to, such as a file
// that another user put in a directory of theirs. The file's own directory and the file come
// back with their statuses for the caller to judge; CheckOwnFile applies the writes' rule.
// Errors: a missing directory or file gives kNotExist; "<path> is a symbolic link" and
// "<path> is not a regular file" (kind kWrongFileType), the walk's errors for a directory
// above, "<path> changed while being opened" (kind kFileChanged).
Result<TrustedFile> OpenTrustedFile(const std::string& path);

// CheckOwnFile judges what OpenTrustedFile opened as the agent's writes need it: the directory
// and the file each owned by root or the agent's effective user and writable by neither group
// nor others (a sticky directory does not pass). Errors are CheckDirOnPath's.
Status CheckOwnFile(const std::string& path, const TrustedFile& f);

// ReadTrustedFile is OpenTrustedFile and CheckOwnFile, then reads at most max_bytes.
Result<std::string> ReadTrustedFile(const std::string& path, size_t max_bytes);

// WriteFileAtomicTrusted writes path as WriteFileAtomicAt does, into the directory of path as
// OpenTrustedDirPath opens it (creating missing directories with dir_mode).
Status WriteFileAtomicTrusted(const std::string& path, std::string_view data,
                              const AtomicWriteOptions& opts, mode_t dir_mode);

}  // namespace stelvarin::base
