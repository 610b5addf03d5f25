#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace stelvarin::collectors::k8s {

// Longest access-log line (kubelet time stamp included, line end removed) that is parsed whole.
// A longer line is read in its first kMaxAccessLineBytes only (a head).
inline constexpr size_t kMaxAccessLineBytes = 16384;
// What ends the path of a record whose line was cut inside the path: "…".
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// One request read from an ingress controller's access log.
struct accessRecord {
  // When the request was logged: the line's own time, else the kubelet's receive time. It keeps
  // the zone offset the text carried.
  base::ParsedTime Time{};
  std::string Client;  // canonical address text: IPv4 for mapped addresses, no zone
  std::string Method;  // upper case
  std::string Host;    // JSON lines only
  std::string Path;    // without query and fragment, begins with "/"
  std::string Protocol;
  int Status = 0;     // 100-599
  int64_t Bytes = 0;  // 0 or more
  std::string UserAgent;
  std::string ContentType;   // JSON lines only
  std::string ResponseType;  // JSON lines only
  std::string NextAction;    // JSON lines only
  std::string RSC;           // JSON lines only
  std::string Namespace;     // JSON lines only
  std::string Ingress;       // JSON lines only
  std::string Upstream;
  std::string RequestID;
  // A JSON line that carries all of host, content_type, response_type, next_action and rsc.
  bool Full = false;
  // The line was longer than kMaxAccessLineBytes and only its head was read: the client is
  // known, every other field only when the head held it whole (Status 0 when the answer was not
  // in it). A path the head cut ends in kCutMark.
  bool Truncated = false;

  // Empties every field; strings keep their capacity so a reused record does not allocate.
  void Clear();
};

// ParseAccessLine reads one line as the Kubernetes log API delivers it (kubelet time stamp, a
// blank, then the controller's line) into rec. It returns false, with rec cleared, for a line
// that is no usable access line. rec may be reused from line to line. A line past
// kMaxAccessLineBytes is read in its head (parseLongAccess): a client can make its own lines
// that long, with one long header, and must not hide its requests that way.
bool ParseAccessLine(std::string_view line, accessRecord& rec);
// The head of a longer line: usable when it holds a client address and is, as far as it goes,
// the start of a line of either shape; the record is marked Truncated.
bool parseLongAccess(std::string_view head, accessRecord& rec);

// IsControllerMessage reports whether the line (after the kubelet time stamp) is one of the
// controller's own messages: an nginx error-log line or a controller diagnostic line.
bool IsControllerMessage(std::string_view line);

struct splitLine {
  std::optional<base::ParsedTime> time;  // nullopt when the line carries no time stamp
  std::string_view rest;                 // the whole line when there is no time stamp
};
// splitLogTimestamp separates the kubelet's RFC 3339 receive time from the rest of the line.
splitLine splitLogTimestamp(std::string_view line);

// The two line shapes. Both leave rec cleared and return false when the text is not usable;
// a usable record from a line without a time of its own has no time set (Time{} and the flag
// below false).
bool parseJSONAccess(std::string_view text, accessRecord& rec, bool& has_time);
bool parseDefaultAccess(std::string_view text, accessRecord& rec, bool& has_time);
// The same for the head of a line cut at kMaxAccessLineBytes: the members, or the parts of the
// default format, that the head holds whole are taken; a path cut by the end of the head is
// kept with kCutMark.
bool parseJSONHead(std::string_view text, accessRecord& rec, bool& has_time);
bool parseDefaultHead(std::string_view text, accessRecord& rec, bool& has_time);

// The groups of the default access-log format: client, local time, request line, status, body
// bytes, user agent, upstream name and request id.
struct defaultFormatGroups {
  std::string_view client, time, request, status, bytes, user_agent, upstream, request_id;
};
// matchDefaultFormat matches the whole text against the default format in one pass.
bool matchDefaultFormat(std::string_view text, defaultFormatGroups& g);
// How far the head of a default-format line goes: each stage includes the ones before it.
enum class defaultHead {
  kNone,        // not even the client address and its blank: no usable head
  kClient,      // the client
  kTime,        // the local time
  kCutRequest,  // the request line began and was cut (g.request holds what the head has of it)
  kRequest,     // the whole request line
  kAnswer,      // status and body bytes
  kUserAgent,   // the user agent
  kUpstream,    // the upstream name
};
// matchDefaultHead matches a head against the start of the default format; a part that does
// not match (rather than one cut by the end of the head) gives kNone.
defaultHead matchDefaultHead(std::string_view text, defaultFormatGroups& g);
// The request line as method, target and protocol: three parts at single blanks whose third
// begins "HTTP/", or two parts (an HTTP/0.9 request, which names no protocol).
bool splitRequestLine(std::string_view request, std::string_view& method, std::string_view& target,
                      std::string_view& protocol);

// clean returns s as valid UTF-8 (each run of invalid bytes one U+FFFD) without the control
// characters U+0000-U+001F and U+007F.
std::string clean(std::string_view s);
void cleanInto(std::string_view s, std::string& out);

// clientAddress gives the canonical text of an IPv4 or IPv6 address (surrounding white space
// trimmed, an IPv6 zone accepted and dropped, IPv4-mapped addresses unmapped); false when the
// text is no single address.
bool clientAddress(std::string_view s, std::string& out);
// method: one to sixteen ASCII letters, returned in upper case.
bool method(std::string_view s, std::string& out);
// requestPath: the text before the first "?" or "#", which must begin with "/", cleaned.
bool requestPath(std::string_view s, std::string& out);
// statusAndBytes: a decimal status from 100 to 599 and a decimal byte count of 0 or more.
bool statusAndBytes(std::string_view status_text, std::string_view bytes_text, int& status,
                    int64_t& bytes);

// Time layouts of the log lines, checked the way the controller's own tooling checks them.
// "2006-01-02T15:04:05Z07:00" with an optional fraction of a second.
std::optional<base::ParsedTime> parseLogRFC3339(std::string_view s);
// "02/Jan/2006:15:04:05 -0700".
std::optional<base::ParsedTime> parseNginxTime(std::string_view s);

// FormatIP renders a 16-byte IPv6 address as RFC 5952 text (the longest run of two or more zero
// groups shortened to "::", lower-case hex, no embedded dotted quad).
std::string FormatIPv6(const uint8_t addr[16]);

}  // namespace stelvarin::collectors::k8s
