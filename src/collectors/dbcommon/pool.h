#pragma once

// What the two database clients have in common below the collectors: the result of a statement
// and its bounds, the connection pool over one engine's connection type, and the wait on a
// connection's socket that ends with its deadline or its context.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace stelvarin::collectors::dbcommon {

// One result set in text form, SQL NULL as nullopt.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // The index of the column named name, or -1.
  int column(std::string_view name) const;
};

// The value of column col of the first row: "no rows in result set" without a row,
// "missing column in result set" without such a column.
base::Result<std::optional<std::string>> firstValue(const Rows& rows, size_t col = 0);
// A value in the server's text form as a whole decimal number that fits int64; NULL stays
// none, anything else is "converting %q to an integer failed".
base::Result<std::optional<int64_t>> toInt(const std::optional<std::string>& v);

// Bounds on what one statement may return; a larger result is an error.
inline constexpr size_t kMaxRows = 10000;
inline constexpr size_t kMaxResultBytes = 4u << 20;

// Fills a result row by row within kMaxRows and kMaxResultBytes. engine names the server in the
// errors ("MySQL result has more than 10000 rows").
class RowLimit {
 public:
  RowLimit(Rows& out, std::string_view engine) : out_(out), engine_(engine) {}
  // Adds row; fails, adding nothing, once the result would pass a bound.
  base::Status add(std::vector<std::optional<std::string>> row);

 private:
  Rows& out_;
  std::string engine_;
  size_t bytes_ = 0;
};

// The earlier of deadline and the context's own.
base::SteadyTime effectiveDeadline(const base::Context& ctx, base::SteadyTime deadline);

// Waits until fd shows one of events, until passes or ctx ends, looking at ctx every 50 ms so
// that a cancelled collection ends within that much. The events that woke it (never 0), 0 once
// until has passed, or the context's error. A negative fd only waits.
base::Result<short> pollUntil(int fd, short events, const base::Context& ctx,
                              base::SteadyTime until);

// What the collectors ask of a pool.
class SqlPool {
 public:
  virtual ~SqlPool() = default;
  // Proves that the server answers, connecting first when needed.
  virtual base::Status Ping(const base::Context& ctx, base::SteadyTime deadline) = 0;
  // Runs one statement and reads its whole result.
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                                   base::SteadyTime deadline) = 0;
  // Closes the connection; the error of closing it, if any.
  virtual base::Status Close() = 0;
};

// The pool of a collector over one engine's connection type. Collections never overlap, so one
// connection serves: it is opened on first use and renewed once kMaxLifetime old (or broken).
// The settings of each connection it makes come from its source, which decides, and checks,
// where that connection goes.
//
// Conn provides: a type Params (what to connect with); static Check(const Params&) -> Status,
// which refuses settings no connection can be made with; static Open(ctx, const Params&,
// deadline) -> Result<unique_ptr<Conn>>; Ping(ctx, deadline) -> Status; Query(ctx, sql,
// deadline) -> Result<Rows>; broken() -> bool, true once the connection is unusable; and
// Close() -> Status.
template <class Conn>
class Pool final : public SqlPool {
 public:
  using Params = typename Conn::Params;
  // The settings of the next connection, or why none may be made; called with the context of
  // the Ping or Query that connects.
  using Source = std::function<base::Result<Params>(const base::Context&)>;
  static constexpr auto kMaxLifetime = std::chrono::minutes(5);

  // Checks the settings; the connection is made by the first Ping or Query.
  static base::Result<std::unique_ptr<Pool>> Open(Params params,
                                                  std::shared_ptr<const base::Clock> clock) {
    if (auto st = Conn::Check(params); !st) return base::Fail(st.error());
    return FromSource([params = std::move(params)](
                          const base::Context&) -> base::Result<Params> { return params; },
                      std::move(clock));
  }
  // Each connection, the first, a renewal and one after a broken connection alike, is made
  // with what source gives at that moment.
  // Connections are renewed by the age on clock's steady time, the real clock's when none.
  static base::Result<std::unique_ptr<Pool>> FromSource(Source source,
                                                        std::shared_ptr<const base::Clock> clock) {
    if (!clock) clock = base::RealClock();
    return std::unique_ptr<Pool>(new Pool(std::move(source), std::move(clock)));
  }

  base::Status Ping(const base::Context& ctx, base::SteadyTime deadline) override {
    auto c = conn(ctx, deadline);
    if (!c) return base::Fail(c.error());
    auto st = (*c)->Ping(ctx, deadline);
    if (!st && (*c)->broken()) conn_.reset();
    return st;
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           base::SteadyTime deadline) override {
    auto c = conn(ctx, deadline);
    if (!c) return base::Fail(c.error());
    auto rows = (*c)->Query(ctx, sql, deadline);
    if (!rows && (*c)->broken()) conn_.reset();
    return rows;
  }

  base::Status Close() override {
    if (!conn_) return base::Ok();
    auto st = conn_->Close();
    conn_.reset();
    return st;
  }

 private:
  Pool(Source source, std::shared_ptr<const base::Clock> clock)
      : source_(std::move(source)), clock_(std::move(clock)) {}

  base::Result<Conn*> conn(const base::Context& ctx, base::SteadyTime deadline) {
    if (conn_ && (conn_->broken() || clock_->Steady() - opened_ >= kMaxLifetime)) conn_.reset();
    if (!conn_) {
      auto params = source_(ctx);
      if (!params) return base::Fail(params.error());
      if (auto st = Conn::Check(*params); !st) return base::Fail(st.error());
      auto c = Conn::Open(ctx, *params, deadline);
      if (!c) return base::Fail(c.error());
      conn_ = std::move(*c);
      opened_ = clock_->Steady();
    }
    return conn_.get();
  }

  Source source_;
  std::shared_ptr<const base::Clock> clock_;
  std::unique_ptr<Conn> conn_;
  base::SteadyTime opened_{};
};

}  // namespace stelvarin::collectors::dbcommon
