#include "spool/event.h"

#include <cstring>
#include <exception>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "spool/dirs.h"

namespace stelvarin::spool {
namespace {

// Member of the record a key refers to.
enum class Field {
  kUnknown,
  kV,
  kType,
  kSeverity,
  kTitle,
  kDetail,
  kOccurredAt,
  kDedupeKey,
  kLabels
};

struct FieldName {
  const char* name;
  Field field;
};
constexpr FieldName kFields[] = {
    {"v", Field::kV},
    {"type", Field::kType},
    {"severity", Field::kSeverity},
    {"title", Field::kTitle},
    {"detail", Field::kDetail},
    {"occurred_at", Field::kOccurredAt},
    {"dedupe_key", Field::kDedupeKey},
    {"labels", Field::kLabels},
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys match exactly first, then without regard to ASCII letter case. The record's keys differ
// from each other in more than case, so both rules find the same field.
Field fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.name) return f.field;
  }
  for (const auto& f : kFields) {
    size_t n = std::strlen(f.name);
    if (key.size() != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = lowerAscii(key[i]) == f.name[i];
    if (same) return f.field;
  }
  return Field::kUnknown;
}

const char* fieldKey(Field f) {
  for (const auto& x : kFields) {
    if (x.field == f) return x.name;
  }
  return "?";
}

// Decodes one JSON document straight into an Event without building a document tree.
class EventDecoder {
 public:
  using Json = base::Json;

  explicit EventDecoder(Event& out) : ev_(out) {}

  const std::string& error() const { return err_; }

  bool null() {
    if (skip_ > 0) return true;
    if (depth_ == 0) return true;  // null leaves every field empty
    if (depth_ == 2) {
      ev_.Labels[labelKey_];  // a null label value stores the empty text
      return true;
    }
    if (field_ == Field::kLabels) ev_.Labels.clear();
    return true;  // null leaves a scalar member as it was
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(Json::number_integer_t v) {
    if (skip_ > 0 || depth_ != 1 || field_ != Field::kV) return scalar("number");
    ev_.V = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (skip_ > 0 || depth_ != 1 || field_ != Field::kV) return scalar("number");
    if (v > static_cast<Json::number_unsigned_t>(INT64_MAX)) {
      return fail("number " + std::to_string(v) + " overflows member \"v\"");
    }
    ev_.V = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(Json::number_float_t, const std::string& text) {
    if (skip_ == 0 && depth_ == 1 && field_ == Field::kV) {
      return fail("cannot decode number " + text + " into member \"v\" of type integer");
    }
    return scalar("number");
  }
  bool string(std::string& s) {
    if (skip_ > 0) return true;
    if (depth_ == 2) {
      ev_.Labels[labelKey_] = std::move(s);
      return true;
    }
    if (depth_ == 0) return fail("cannot decode string into an event");
    switch (field_) {
      case Field::kType:
        ev_.Type = std::move(s);
        return true;
      case Field::kSeverity:
        ev_.Severity = std::move(s);
        return true;
      case Field::kTitle:
        ev_.Title = std::move(s);
        return true;
      case Field::kDetail:
        ev_.Detail = std::move(s);
        return true;
      case Field::kOccurredAt:
        ev_.OccurredAt = std::move(s);
        return true;
      case Field::kDedupeKey:
        ev_.DedupeKey = std::move(s);
        return true;
      case Field::kUnknown:
        return true;
      default:
        return wrongType("string");
    }
  }
  bool binary(Json::binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return depth_ = 1, true;
    if (depth_ == 1) {
      if (field_ == Field::kUnknown) return skip_ = 1, true;
      if (field_ == Field::kLabels) {
        ev_.Labels.clear();  // a repeated member replaces the earlier one
        return depth_ = 2, true;
      }
      return wrongType("object");
    }
    return fail("cannot decode object into label " + base::Quote(labelKey_) + " of type string");
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      field_ = fieldFor(k);
    } else {
      labelKey_ = std::move(k);
    }
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    --depth_;
    field_ = Field::kUnknown;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return fail("cannot decode array into an event");
    if (depth_ == 1 && field_ == Field::kUnknown) return skip_ = 1, true;
    return wrongType("array");
  }
  bool end_array() {
    if (skip_ > 0) --skip_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const std::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

 private:
  bool scalar(const char* type) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return fail(std::string("cannot decode ") + type + " into an event");
    if (depth_ == 1 && field_ == Field::kUnknown) return true;
    return wrongType(type);
  }
  bool wrongType(const char* type) {
    if (depth_ == 2) {
      return fail(std::string("cannot decode ") + type + " into label " + base::Quote(labelKey_) +
                  " of type string");
    }
    const char* want = field_ == Field::kV        ? "integer"
                       : field_ == Field::kLabels ? "object"
                                                  : "string";
    return fail(std::string("cannot decode ") + type + " into member \"" + fieldKey(field_) +
                "\" of type " + want);
  }
  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }

  Event& ev_;
  int depth_ = 0;  // 0 top level, 1 inside the event, 2 inside "labels"
  int skip_ = 0;   // nesting depth inside an ignored member's value
  Field field_ = Field::kUnknown;
  std::string labelKey_;
  std::string err_;
};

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
  EventDecoder dec(ev);
  bool ok = false;
  try {
    ok = base::Json::sax_parse(line.begin(), line.end(), &dec);
  } catch (const std::exception& ex) {
    return base::Fail(std::string("not a valid event object: ") + ex.what());
  }
  if (!ok) {
    std::string why = dec.error().empty() ? "invalid JSON" : dec.error();
    return base::Fail("not a valid event object: " + why);
  }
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

base::Status WriteEvents(const std::string& dir, const std::string& name,
                         const std::vector<Event>& events) {
  if (events.empty()) return base::Ok();
  std::string buf;
  for (size_t i = 0; i < events.size(); ++i) {
    std::string line = EncodeEvent(events[i]);
    if (auto ok = ParseEvent(line); !ok) {
      return base::Fail(base::Wrap(ok.error(), "event " + std::to_string(i)));
    }
    buf += line;
    buf += '\n';
  }
  if (auto st = ensureDirs(dir); !st) return st;
  // The temporary file is created exclusively and never through a symbolic link, and its name
  // does not end in ".jsonl", so the reader never lists a half-written batch.
  return base::WriteFileAtomic(base::JoinPath({dir, "events", name + ".jsonl"}), buf,
                               {.mode = 0600});
}

}  // namespace stelvarin::spool
