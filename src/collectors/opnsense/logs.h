#pragma once

// The counts the log sources make of one cycle's new lines: intrusion-detection events, packet
// filter decisions and audit-log logins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collectors/opnsense/frame.h"

namespace stelvarin::collectors::opnsense {

// The kernel capture counters of a statistics record, each only when the record had it.
struct eveStats {
  std::optional<double> kernel_packets;
  std::optional<double> kernel_drops;
};

struct idsTally {
  int64_t alerts = 0;
  int64_t blocked = 0;
  countMap bySeverity;  // severity text ("unknown" when absent) to alerts
  countMap sources;     // canonical source address to alerts
  countMap signatures;  // signature id text to alerts
  std::map<std::string, std::string, std::less<>> signatureNames;  // id to the last text seen
  std::optional<eveStats> lastStats;
  int64_t unparsed = 0;

  // Counts one event-log line.
  void add(std::string_view line);
};

// One decoded event-log line; the members the tally uses.
struct eveEvent {
  std::string event_type;
  std::string src_ip;
  std::string action;
  std::string signature_id;
  std::string signature;
  std::string category;
  std::string severity;
  eveStats stats;
};

// Decodes one event-log line: a JSON object whose members are matched exactly, then without
// regard to letter case. A member of the wrong type fails. Invalid UTF-8 inside strings is
// replaced by U+FFFD.
base::Result<eveEvent> parseEveEvent(std::string_view line);

// The fields of a packet filter record that are counted. The views point into the line.
struct filterRecord {
  std::string_view iface;
  std::string_view action;
  std::string_view direction;
  std::string_view source;
  std::string_view port;
};

// A "filterlog" syslog line's record; nullopt when the line is not a usable record.
std::optional<filterRecord> parseFilterLog(std::string_view line);

struct filterTally {
  countMap blocked;  // interface to block and reject lines
  countMap passed;   // interface to pass lines
  countMap sources;  // canonical source address to inbound blocked lines
  countMap ports;    // destination port to inbound blocked lines
  int64_t unparsed = 0;

  // Counts one filter-log line. Counting a line whose interface, address and port were seen
  // before does not allocate.
  void add(std::string_view line);
};

struct authTally {
  int64_t guiFailures = 0;
  int64_t sshFailures = 0;
  int64_t guiSuccesses = 0;
  int64_t sshSuccesses = 0;
  countMap users;  // user name to failed logins
  countMap ips;    // canonical client address to failed logins

  // Counts one audit-log line.
  void add(std::string_view line);
  // Counts one failed login.
  void fail(std::string_view user, std::string_view address);
};

// A pid file holds a number; anything longer is not one.
inline constexpr size_t kPidFileMax = 4096;
// The process id a pid file holds: one decimal number with an optional sign and white space
// around it, from 1 to INT_MAX; none for anything else, or for more than kPidFileMax bytes.
std::optional<int> parsePidFile(std::string_view bytes);

}  // namespace stelvarin::collectors::opnsense
