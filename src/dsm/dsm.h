#pragma once

#include <string>

namespace stelvarin::dsm {

// The file every Synology DSM installation carries.
inline constexpr const char* kMarkerPath = "/etc.defaults/synoinfo.conf";

// Is reports whether this is a Synology DSM host: true when the marker file can be stat'ed.
// Tests pass a marker path of their own.
bool Is(const std::string& marker = kMarkerPath);

}  // namespace stelvarin::dsm
