/*
 * Turns a server's text results into bounded rows and typed values, and times the waits on its
 * socket. RowLimit::add fills a Rows, firstValue picks a cell from it and toInt parses that cell;
 * NULL passes through both as an empty optional. The deadline and poll helpers share no state with
 * these.
 */
#include "collectors/dbcommon/pool.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace stelvarin::collectors::dbcommon {

namespace {

// How often a wait looks at its context.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

}  // namespace

int Rows::column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::optional<std::string>> firstValue(const Rows& rows, size_t col) {
  if (rows.rows.empty()) return base::Fail("no rows in result set");
  const auto& row = rows.rows.front();
  if (col >= row.size()) return base::Fail("missing column in result set");
  return row[col];
}

base::Result<std::optional<int64_t>> toInt(const std::optional<std::string>& v) {
  if (!v) return std::optional<int64_t>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character it cannot use: "1.5" gives 1 with end at the dot, so
  // end must also reach the end of the text.
  if (ec != std::errc() || end != v->data() + v->size()) {
    return base::Fail("converting " + base::Quote(*v) + " to an integer failed");
  }
  return std::optional<int64_t>(n);
}

base::Status RowLimit::add(std::vector<std::optional<std::string>> row) {
  if (out_.rows.size() >= kMaxRows) {
    return base::Fail(engine_ + " result has more than " + std::to_string(kMaxRows) + " rows");
  }
  for (const auto& v : row) {
    if (v) bytes_ += v->size();
  }
  // bytes_ already includes this row, and keeps it when the row is refused, so later rows fail
  // too.
  if (bytes_ > kMaxResultBytes) {
    return base::Fail(engine_ + " result is larger than " + std::to_string(kMaxResultBytes) +
                      " bytes");
  }
  out_.rows.push_back(std::move(row));
  return base::Ok();
}

base::SteadyTime effectiveDeadline(const base::Context& ctx, base::SteadyTime deadline) {
  auto d = ctx.Deadline();
  return d && *d < deadline ? *d : deadline;
}

base::Result<short> pollUntil(int fd, short events, const base::Context& ctx,
                              base::SteadyTime until) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const base::SteadyTime now = base::SteadyClock::now();
    if (now >= until) return static_cast<short>(0);
    const base::SteadyTime wake = std::min(until, now + kCancelCheck);
    // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin until the deadline.
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = events;
    // A timeout or an interrupted poll goes round again; POLLERR and POLLHUP can come back
    // unasked.
    if (::poll(&pfd, fd >= 0 ? 1 : 0, timeout_ms) > 0 && pfd.revents != 0) return pfd.revents;
  }
}

}  // namespace stelvarin::collectors::dbcommon
