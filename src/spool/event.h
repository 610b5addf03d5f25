#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace stelvarin::spool {

// Limits of one event record. Characters are code points; an invalid UTF-8 byte counts as one.
inline constexpr size_t kMaxTitleChars = 200;
inline constexpr size_t kMaxDedupeKeyChars = 200;
inline constexpr size_t kMaxDetailChars = 4000;
inline constexpr size_t kMaxLabels = 32;

// Event is one security or exposure finding handed to the agent through the spool. The JSON keys
// are "v", "type", "severity", "title", "detail" (left out when empty), "occurred_at",
// "dedupe_key" and "labels" (left out when empty), written in this order.
struct Event {
  int64_t V = 0;                              // format version, must be 1
  std::string Type;                           // dotted lower-case words, "web.probe"
  std::string Severity;                       // "info", "warning" or "critical"
  std::string Title;                          // 1 to 200 characters
  std::string Detail;                         // at most 4000 characters
  std::string OccurredAt;                     // RFC 3339
  std::string DedupeKey;                      // 1 to 200 characters
  std::map<std::string, std::string> Labels;  // at most 32 entries

  bool operator==(const Event&) const = default;
};

// ParseEvent decodes one line of an events file (without its surrounding white space) and
// validates it. Members the record does not have are ignored; member names match regardless of
// letter case; of a repeated member the last one counts. Invalid UTF-8 inside strings is
// replaced by U+FFFD, one per byte.
base::Result<Event> ParseEvent(std::string_view line);

// ToJson gives the record as written to files and reports, keys in field order.
base::Json ToJson(const Event& e);
// EncodeEvent is ToJson in compact text.
std::string EncodeEvent(const Event& e);
// EncodedSize is the length of EncodeEvent(e), found without encoding.
size_t EncodedSize(const Event& e);

// WriteEvents writes the batch as dir/events/<name>.jsonl, one event a line, replacing a file of
// that name. Every event is encoded and checked as the reader will check it first; one invalid
// event rejects the whole batch before anything is written. The spool and events directories are
// created (0700) when missing; both are opened without following symbolic links and must be the
// process's effective user's and writable by nobody else, or the batch fails with the reason
// and nothing is written. The file appears whole or not at all. An empty batch does nothing.
base::Status WriteEvents(const std::string& dir, const std::string& name,
                         const std::vector<Event>& events);

}  // namespace stelvarin::spool
