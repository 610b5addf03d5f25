#pragma once

// Finding local servers: whether a process of a given name runs, and whether an address names
// this host's loopback. The database collectors use both.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::procscan {

// The time the search gets, from a context of its own.
inline constexpr std::chrono::seconds kProbeTimeout{5};

// Running reports whether a process whose name is exactly one of names runs: the match that
// `pgrep -x` makes, over the platform's process table in this process (no program is run). The
// search has kProbeTimeout, not bounded by any caller's context so that a cancelled cycle cannot
// make a running server look absent; a table that cannot be read is no running server.
bool Running(const std::vector<std::string>& names);

// IsLoopbackHost reports whether address (a host, or host:port, or [v6]:port) names this
// host's loopback: an empty host, "localhost" in any letter case, or an IP literal in
// 127.0.0.0/8 or ::1. Other host names are not loopback, even if they resolve to it.
bool IsLoopbackHost(std::string_view address);

// SplitHostPort splits "host:port", "[v6]:port" like the usual network address form: false when
// the address has no port part or more than one unbracketed colon.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace stelvarin::procscan
