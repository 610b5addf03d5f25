#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace stelvarin::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelText(Level l);
// "debug", "info", "warn", "error" (exact, lower case); anything else is info.
Level ParseLevel(std::string_view text);

// One key/value attribute. Values are JSON values: strings, numbers, booleans, lists.
using Attr = std::pair<std::string, base::Json>;

// Longest message or attribute value a line holds. Many values come from outside (a reply of
// the service, a file, another host's answer, errors that quote them), so a line is bounded
// whatever they hold: a longer text is cut at a character boundary within this many bytes and
// followed by kCutMarker and its whole length, such as "…[921600 bytes]"; a list or object
// whose encoding is longer is written as such a text of its encoding.
inline constexpr size_t kMaxValueBytes = 1024;
inline constexpr std::string_view kCutMarker = "\xE2\x80\xA6[";
using Attrs = std::vector<Attr>;

// Attribute helpers for values that need a text form.
inline Attr ErrAttr(const base::Error& e) { return {"error", e.Text()}; }
Attr DurationAttr(std::string key, base::Duration d);

// Where finished lines go. Write receives one whole line including its line break and must
// write it without interleaving with other lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard error by default) with one write per line.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
};

// Keeps every line in memory; for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // The lines decoded as JSON objects.
  std::vector<base::Json> Records() const;
  // Records whose "msg" equals msg.
  std::vector<base::Json> WithMsg(std::string_view msg) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Logger writes one JSON object per line: "time" (RFC 3339, whole seconds, local offset),
// "level", "msg", the logger's own attributes in the order they were added, then the call's.
// Copies are cheap and share the sink. With() derives a logger whose attribute with an existing
// key replaces that attribute in place, so every line has unique keys.
class Logger {
 public:
  // A logger writing info and above to standard error.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level level);

  // A logger that writes nothing.
  static Logger Discard();

  Logger With(Attrs attrs) const;
  Logger With(std::string key, base::Json value) const {
    return With(Attrs{{std::move(key), std::move(value)}});
  }

  bool Enabled(Level l) const { return sink_ && l >= level_; }
  void Log(Level l, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  const std::shared_ptr<Sink>& sink() const { return sink_; }
  Level level() const { return level_; }
  // The attributes this logger carries (for tests and derived components).
  const Attrs& attrs() const { return attrs_; }

 private:
  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kInfo;
  Attrs attrs_;
};

// Line formatting, exposed for benchmarks and tests.
std::string FormatLine(base::Time t, Level l, std::string_view msg, const Attrs& logger_attrs,
                       const Attrs& call_attrs);

// WarnOnce logs a warning at most once per distinct key until Clear(key) is called; for warnings
// that would otherwise repeat every cycle. Thread-safe.
class WarnOnce {
 public:
  // Returns true when the line was written (the key was not already warned).
  bool Warn(const Logger& logger, const std::string& key, std::string_view msg,
            const Attrs& attrs = {});
  // Forget a key, so the next Warn with it is written again ("until the condition clears").
  // Returns true when the key had been warned.
  bool Clear(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

}  // namespace stelvarin::log
