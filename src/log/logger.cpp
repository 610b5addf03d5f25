/*
 * Turns log calls into single lines of JSON and hands them to a sink. A Logger holds a shared
 * sink, a level and its own attributes; Log drops what is not enabled, FormatLine merges the
 * logger's attributes with the call's, and the sink receives the finished line with its newline.
 * FdSink writes to a descriptor and MemorySink keeps lines for later inspection, each under its
 * own lock. Long messages and values are cut, so one attribute cannot swell a line without bound.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json_string.h"
#include "base/strings.h"

namespace stelvarin::log {

const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// The match is exact and case-sensitive: "WARN" or an unknown word gives kInfo, not an error.
Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Attr DurationAttr(std::string key, base::Duration d) {
  return {std::move(key), base::FormatDuration(d)};
}

// A write may take only part of the line, so the rest is tried again under the same lock, which
// keeps lines from mixing. On an error other than EINTR the remainder is dropped.
void FdSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<base::Json> MemorySink::Records() const {
  std::vector<base::Json> out;
  // Lines takes the lock and returns a copy. Holding mu_ here as well would lock the same mutex
  // twice.
  for (const auto& l : Lines()) {
    auto j = base::ParseJson(l);
    out.push_back(j ? *j : base::Json());
  }
  return out;
}

std::vector<base::Json> MemorySink::WithMsg(std::string_view msg) const {
  std::vector<base::Json> out;
  for (auto& r : Records()) {
    // A line that did not parse is null in Records, and value() throws on anything but an object,
    // so the type is checked first.
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Logger::Logger() : sink_(std::make_shared<FdSink>(2)), level_(Level::kInfo) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

// There is no sink, and Log dereferences sink_ once Enabled passes, so Enabled must refuse every
// level for such a logger.
Logger Logger::Discard() { return Logger(nullptr, Level::kError); }

// Works on a copy that shares the sink; this logger stays as it is. A known key keeps its position
// and takes the new value, and for a key given twice in attrs the later value wins.
Logger Logger::With(Attrs attrs) const {
  Logger out = *this;
  for (auto& a : attrs) {
    auto it = std::find_if(out.attrs_.begin(), out.attrs_.end(),
                           [&](const Attr& x) { return x.first == a.first; });
    if (it != out.attrs_.end()) {
      it->second = std::move(a.second);
    } else {
      out.attrs_.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

// Texts are written as the JSON library writes them.
constexpr base::JsonStringStyle kTextStyle{base::InvalidBytes::kReplace, true};

// A text within kMaxValueBytes as a JSON string: cut, when longer, with the marker and the
// text's whole length.
void appendBoundedText(std::string& out, std::string_view text) {
  if (text.size() <= kMaxValueBytes) {
    base::AppendJsonString(out, text, kTextStyle);
    return;
  }
  // The limit applies to the text's own bytes, before escaping and without the marker, so the
  // written string can be longer than kMaxValueBytes.
  std::string cut(base::CutUTF8(text, kMaxValueBytes));
  cut.append(kCutMarker).append(std::to_string(text.size())).append(" bytes]");
  base::AppendJsonString(out, cut, kTextStyle);
}

void appendValue(std::string& out, const base::Json& v) {
  if (v.is_string()) {
    appendBoundedText(out, v.get_ref<const std::string&>());
    return;
  }
  if (v.is_array() || v.is_object()) {
    const std::string encoded = base::Dump(v);
    // JSON cut in the middle would break the whole line, so an oversized array or object is
    // written as a string holding the start of its encoding.
    if (encoded.size() > kMaxValueBytes) {
      appendBoundedText(out, encoded);
      return;
    }
    out += encoded;
    return;
  }
  base::DumpTo(v, out);
}

void appendAttr(std::string& out, const Attr& a) {
  out += ',';
  base::AppendJsonString(out, a.first, kTextStyle);
  out += ':';
  appendValue(out, a.second);
}

}  // namespace

// Logger attributes come first, in their order, followed by the call's new keys. With {a:1, b:2}
// on the logger and {b:3, c:4} in the call, the line has a:1, b:3, c:4.
std::string FormatLine(base::Time t, Level l, std::string_view msg, const Attrs& logger_attrs,
                       const Attrs& call_attrs) {
  std::string out;
  out.reserve(128);
  out += "{\"time\":\"";
  out += base::FormatRFC3339(t);
  out += "\",\"level\":\"";
  out += LevelText(l);
  out += "\",\"msg\":";
  appendBoundedText(out, msg);
  for (const auto& a : logger_attrs) {
    // A call attribute with the same key as a logger attribute takes its place.
    auto it = std::find_if(call_attrs.begin(), call_attrs.end(),
                           [&](const Attr& x) { return x.first == a.first; });
    appendAttr(out, it != call_attrs.end() ? *it : a);
  }
  for (const auto& a : call_attrs) {
    bool seen = std::any_of(logger_attrs.begin(), logger_attrs.end(),
                            [&](const Attr& x) { return x.first == a.first; });
    if (!seen) appendAttr(out, a);
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level l, std::string_view msg, const Attrs& attrs) const {
  // Checked first, so a disabled level costs no clock reading or formatting.
  if (!Enabled(l)) return;
  sink_->Write(FormatLine(base::Now(), l, msg, attrs_, attrs));
}

bool WarnOnce::Warn(const Logger& logger, const std::string& key, std::string_view msg,
                    const Attrs& attrs) {
  {
    std::lock_guard lock(mu_);
    // insert reports false for a key already present. The lock ends before the warning is logged,
    // so a slow sink does not hold up other keys.
    if (!keys_.insert(key).second) return false;
  }
  logger.Warn(msg, attrs);
  return true;
}

// Forgets the key, so the next Warn with it logs again; false when it was not recorded.
bool WarnOnce::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  return keys_.erase(key) > 0;
}

}  // namespace stelvarin::log
