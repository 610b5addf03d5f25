#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::agentid {

// Path gives the default location of the installation id file for an operating system
// ("freebsd", "linux", "darwin", "windows"), or "" when the platform keeps none (inside a
// Kubernetes pod nothing outlives the pod). program_data is the Windows ProgramData directory
// (C:\ProgramData when empty); config_path is the configuration file, whose directory holds the
// id on a Synology host.
std::string Path(std::string_view os, std::string_view program_data, std::string_view config_path,
                 bool synology, bool in_pod);

// Load returns the installation id stored at path. A missing file, or one that holds no valid
// id (a file over 4096 bytes never does), gets a freshly generated id stored in it. Anything
// but a regular file at the path (a FIFO, a device, a directory) is an error and left alone, and
// so is a file that store would not write: one behind a symbolic link, in a directory that
// another user may write or owns (on the way to it, or its own), or that another user may
// change; its id is not used, and no new one is made in its place. An id
// stored with upper-case letters or surrounding blanks is returned lower-cased and trimmed; the
// file is left as it is.
base::Result<std::string> Load(const std::string& path);

// Valid reports whether text is a lower-case UUID: 8-4-4-4-12 hexadecimal digits.
bool Valid(std::string_view text);

// generate makes a random version-4 UUID from the system's cryptographic random source.
base::Result<std::string> generate();

// store writes id and a line feed to path through a temporary file in the same directory
// (created with mode 0750 when missing), with mode 0600, flushed to disk before the rename.
base::Status store(const std::string& path, const std::string& id);

}  // namespace stelvarin::agentid
