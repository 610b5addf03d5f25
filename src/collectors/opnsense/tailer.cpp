/*
 * Delivers the lines appended to a log since the last cycle, and cuts syslog lines into tag and
 * message. each() asks for the path of the moment, keeps the state of the former path beside the
 * current one, and sends both through drain(), which opens the file anew, compares it with the
 * status of the last read and moves the stored offset. The first successful call only records a
 * position. splitSyslog() and structuredDataEnd() use none of that state.
 */
#include "collectors/opnsense/tailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/line_reader.h"
#include "base/re2.h"
#include "collectors/opnsense/frame.h"

namespace stelvarin::collectors::opnsense {

namespace {

fileStatus statusOf(const struct stat& st) {
  return fileStatus{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
}

// Both errors in one, their texts on separate lines; the first stays the recognisable cause.
base::Error joinErrors(const base::Error& a, const base::Error& b) {
  return base::Error(a.Text() + "\n" + b.Text(), a);
}

}  // namespace

tailer::tailer(std::function<std::string(base::Time)> pathFor) : pathFor_(std::move(pathFor)) {}

// The former file is drained first, so lines come out in day order. An error in one file does not
// keep the other from being read, but it replaces the skipped count of the whole cycle.
base::Result<tailResult> tailer::each(base::Time now, const lineHandler& handler) {
  std::string path = pathFor_(now);
  if (!primed_) {
    cur_ = tailFile{std::move(path), std::nullopt, 0, false};
    primed_ = true;
    struct stat st {};
    if (::stat(cur_.path.c_str(), &st) == 0) {
      cur_.info = statusOf(st);
      // Existing content counts as read. If the file is missing, the offset stays 0 and a file
      // created later is read whole.
      cur_.offset = static_cast<int64_t>(st.st_size);
      seen_ = true;
    } else if (errno != ENOENT) {
      // The next call must prime again: staying primed at offset 0 would later deliver the old
      // content as new.
      primed_ = false;
      return base::Fail(base::ErrnoError("stat", cur_.path, errno));
    }
    return tailResult{0, false};
  }

  if (path != cur_.path) {
    // The move takes offset and inode along, so the old file continues where it stopped.
    prev_ = std::move(cur_);
    prevEnd_ = now + kPrevDrainWindow;
    cur_ = tailFile{std::move(path), std::nullopt, 0, false};
  }

  int64_t skipped = 0;
  std::optional<base::Error> err;
  if (prev_) {
    auto n = drain(*prev_, handler);
    if (n) {
      skipped += *n;
    } else {
      err = n.error();
    }
    // Tested after the drain, so the old file gets a last read even when the next cycle comes long
    // after the window.
    if (now >= prevEnd_) prev_.reset();
  }
  auto n = drain(cur_, handler);
  if (n) {
    skipped += *n;
  } else {
    err = err ? joinErrors(*err, n.error()) : n.error();
  }
  if (err) return base::Fail(*err);
  return tailResult{skipped, seen_};
}

base::Result<int64_t> tailer::drain(tailFile& f, const lineHandler& handler) {
  // Not opened with O_NOFOLLOW: the log may be a link. O_NONBLOCK keeps a FIFO put in its
  // place from holding the open; it is then refused as not a regular file.
  auto fd = openPlain(f.path);
  if (!fd) {
    if (base::Is(fd.error(), base::kNotExist)) return int64_t{0};
    return base::Fail(fd.error());
  }
  seen_ = true;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat", f.path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(f.path + " is not a regular file");
  const fileStatus now = statusOf(st);
  // A size below the offset means truncation. inLong goes too, because the rest of that long line
  // belonged to the old content.
  if (f.info && (f.info->dev != now.dev || f.info->ino != now.ino || now.size < f.offset)) {
    f.offset = 0;
    f.inLong = false;
  }
  f.info = now;

  int64_t skipped = 0;
  bool afterJump = false;
  if (now.size - f.offset > kBacklogLimit) {
    // With 40 MiB unread, 24 MiB are counted as skipped and 16 MiB are read. The new offset may
    // lie inside a line, which is why afterJump is passed on.
    skipped += now.size - f.offset - kBacklogLimit;
    f.offset = now.size - kBacklogLimit;
    f.inLong = false;
    afterJump = true;
  }
  if (now.size <= f.offset) return skipped;

  if (!buf_) buf_ = std::make_unique<char[]>(kLineLimit);
  base::LineCursor cursor{f.offset, f.inLong};
  auto dropped = base::ReadLinesForward(fd->get(), f.path, cursor, now.size, afterJump,
                                        std::span<char>(buf_.get(), kLineLimit), handler);
  // Copied back before the error check, so progress made before a failed read is kept.
  f.offset = cursor.offset;
  f.inLong = cursor.inLong;
  if (!dropped) return base::Fail(dropped.error());
  skipped += *dropped;
  return skipped;
}

std::string dailyLog(const std::string& dir, std::string_view prefix, base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[40];
  // tm_year counts from 1900 and tm_mon from 0: 125, 2, 14 prints as 20250314.
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += prefix;
  out += '_';
  out += date;
  out += ".log";
  return out;
}

namespace {

// Bytes, not characters: a byte that is not valid UTF-8 is an ordinary non-space character.
const RE2& rfc3164() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    // The process id is matched but not captured: "<38>Mar  4 10:00:00 fw sshd[12]: hi" gives the
    // tag "sshd".
    return RE2(R"(^<\d{1,3}>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ ([^\s\[:]+)(?:\[\d+\])?: )",
               o);
  }();
  return re;
}

}  // namespace

std::optional<syslogParts> splitSyslog(std::string_view line) {
  if (line.empty() || line.front() != '<') return std::nullopt;
  re2::StringPiece m[2];
  if (rfc3164().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                      m, 2)) {
    const size_t end = static_cast<size_t>(m[0].data() + m[0].size() - line.data());
    return syslogParts{std::string_view(m[1].data(), m[1].size()), line.substr(end)};
  }

  // RFC 5424: priority and version, timestamp, host, application, process id, message id, then
  // structured data and the message.
  std::string_view fields[6];
  std::string_view rest = line;
  // "<134>1 2025-03-14T00:00:00Z fw app 77 - - hi" fills the fields up to the first "-" and leaves
  // "- hi", so the tag is "app" and the message "hi".
  for (auto& field : fields) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  if (fields[0].size() < 2 || !fields[0].ends_with(">1")) return std::nullopt;
  auto sd = structuredDataEnd(rest);
  if (!sd) return std::nullopt;
  std::string_view msg = rest.substr(*sd);
  if (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
  return syslogParts{fields[3], msg};
}

// Only a "]" outside quotes closes an element: for [a b="x]"] hi the result is 10, not 8.
std::optional<size_t> structuredDataEnd(std::string_view b) {
  if (!b.empty() && b.front() == '-') return 1;
  size_t i = 0;
  while (i < b.size() && b[i] == '[') {
    bool quoted = false;
    bool closed = false;
    for (++i; i < b.size(); ++i) {
      const char c = b[i];
      if (quoted) {
        if (c == '\\') {
          ++i;  // the next byte belongs to the value
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ']') {
        ++i;
        closed = true;
        break;
      }
    }
    if (!closed) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return i;
}

}  // namespace stelvarin::collectors::opnsense
