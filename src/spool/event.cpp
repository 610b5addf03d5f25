#include "spool/event.h"

#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "spool/dirs.h"
#include "spool/event_decode.h"

namespace stelvarin::spool {
namespace {

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Two or more words of [a-z0-9_] joined by single dots.
bool validType(std::string_view t) {
  int words = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < t.size() && isWordChar(t[i])) ++i;
    if (i == start) return false;
    ++words;
    if (i == t.size()) return words >= 2;
    if (t[i] != '.') return false;
    ++i;
  }
}

base::Result<Event> decode(std::string_view line) {
  std::string fixed;
  if (!base::ValidUTF8(line)) {
    fixed = base::ToValidUTF8(line);
    line = fixed;
  }
  Event ev;
  std::string err;
  if (!decodeEvent(line, ev, err)) return base::Fail("not a valid event object: " + err);
  return ev;
}

}  // namespace

base::Result<Event> ParseEvent(std::string_view line) {
  auto ev = decode(line);
  if (!ev) return ev;
  const Event& e = *ev;
  if (e.V != 1) return base::Fail("unsupported v=" + std::to_string(e.V));
  if (!validType(e.Type)) return base::Fail("invalid type " + base::Quote(e.Type));
  if (e.Severity != "info" && e.Severity != "warning" && e.Severity != "critical") {
    return base::Fail("invalid severity " + base::Quote(e.Severity));
  }
  size_t n = base::RuneCount(e.DedupeKey);
  if (n == 0 || n > kMaxDedupeKeyChars) {
    return base::Fail("dedupe_key must be 1-" + std::to_string(kMaxDedupeKeyChars) + " chars");
  }
  n = base::RuneCount(e.Title);
  if (n == 0 || n > kMaxTitleChars) {
    return base::Fail("title must be 1-" + std::to_string(kMaxTitleChars) + " chars");
  }
  if (base::RuneCount(e.Detail) > kMaxDetailChars) {
    return base::Fail("detail longer than " + std::to_string(kMaxDetailChars) + " chars");
  }
  if (e.Labels.size() > kMaxLabels) {
    return base::Fail("more than " + std::to_string(kMaxLabels) + " labels");
  }
  if (auto t = base::ParseRFC3339(e.OccurredAt); !t) {
    return base::Fail(base::Wrap(t.error(), "occurred_at is not RFC3339"));
  }
  return ev;
}

base::Json ToJson(const Event& e) {
  base::Json j = base::Json::object();
  j["v"] = e.V;
  j["type"] = e.Type;
  j["severity"] = e.Severity;
  j["title"] = e.Title;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  j["occurred_at"] = e.OccurredAt;
  j["dedupe_key"] = e.DedupeKey;
  if (!e.Labels.empty()) {
    base::Json labels = base::Json::object();
    for (const auto& [k, v] : e.Labels) labels[k] = v;
    j["labels"] = std::move(labels);
  }
  return j;
}

std::string EncodeEvent(const Event& e) { return base::Dump(ToJson(e)); }

namespace {

// The encoded length of a JSON string, quotes included, escaped as the encoder escapes:
// short escapes for the quote, the backslash, \b \f \n \r \t; \u00XX for other control
// characters; everything else as it is.
bool quotedSize(std::string_view s, size_t& out) {
  size_t n = 2;
  bool high = false;
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      n += 1;
      high |= c >= 0x80;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
               c == '\t') {
      n += 2;
    } else {
      n += 6;
    }
  }
  out += n;
  return !high || base::ValidUTF8(s);
}

}  // namespace

size_t EncodedSize(const Event& e) {
  // {"v":1,"type":,"severity":,"title":,"occurred_at":,"dedupe_key":} around the values.
  size_t n = std::string_view(R"({"v":,"type":,"severity":,"title":,"occurred_at":,"dedupe_key":})")
                 .size();
  n += std::to_string(e.V).size();
  bool valid = quotedSize(e.Type, n) & quotedSize(e.Severity, n) & quotedSize(e.Title, n) &
               quotedSize(e.OccurredAt, n) & quotedSize(e.DedupeKey, n);
  if (!e.Detail.empty()) {
    n += std::string_view(R"(,"detail":)").size();
    valid &= quotedSize(e.Detail, n);
  }
  if (!e.Labels.empty()) {
    n += std::string_view(R"(,"labels":{})").size() + e.Labels.size() * 2 - 1;  // ':' and ','
    for (const auto& [k, v] : e.Labels) valid &= quotedSize(k, n) & quotedSize(v, n);
  }
  // Invalid UTF-8 is replaced when encoded; measure the encoding itself then.
  return valid ? n : EncodeEvent(e).size();
}

base::Status WriteEvents(const std::string& dir, const std::string& name,
                         const std::vector<Event>& events) {
  if (events.empty()) return base::Ok();
  // The name is one entry of the events directory that the reader lists.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    return base::Fail("invalid events file name " + base::Quote(name));
  }
  std::string buf;
  for (size_t i = 0; i < events.size(); ++i) {
    std::string line = EncodeEvent(events[i]);
    if (auto ok = ParseEvent(line); !ok) {
      return base::Fail(base::Wrap(ok.error(), "event " + std::to_string(i)));
    }
    buf += line;
    buf += '\n';
  }
  // The spool must pass the reader's checks, or the events would never be delivered: the files
  // the agent writes are its effective user's, which is the owner the reader trusts (root, or
  // the agent's own user on a volume of its own).
  auto events_fd = openEventsForWrite(dir, ::geteuid());
  if (!events_fd) return base::Fail(events_fd.error());
  // The temporary file is created exclusively and never through a symbolic link, and its name
  // does not end in ".jsonl", so the reader never lists a half-written batch.
  return base::WriteFileAtomicAt(events_fd->get(), name + ".jsonl", buf, {.mode = 0600});
}

}  // namespace stelvarin::spool
