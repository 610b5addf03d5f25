/*
 * Runs the shared life of a database collector: find a local server, connect to it, and hand each
 * collection a checked pool. Frame::Start runs the detection and, when it turns the collector on,
 * tries one connection. Each collection then calls begin, which looks for the process first, pings
 * or renews the pool, and returns a Session that owns the connection's mutex. query, db, drop and
 * reconnect take no lock themselves, so they need that Session held. Detection and Connection keep
 * references to the frame's settings, so options must be applied before Start.
 */
#include "collectors/dbcommon/frame.h"

#include <sys/stat.h>

#include "procscan/procscan.h"

namespace stelvarin::collectors::dbcommon {

// Measured on the real steady clock, so a clock given by WithClock doesn't move statement limits.
base::SteadyTime statementDeadline() { return base::SteadyClock::now() + kStatementLimit; }

bool exists(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

// ----- options -----

SharedOption WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Configurable& c) { c.settings().logger = logger; };
}

SharedOption WithSocketPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](Configurable& c) { c.settings().socketPaths = paths; };
}

SharedOption WithProcessCheck(std::function<bool()> check) {
  return [check = std::move(check)](Configurable& c) { c.settings().processRunning = check; };
}

SharedOption WithDetect(std::function<bool()> detect) {
  return [detect = std::move(detect)](Configurable& c) { c.settings().detect = detect; };
}

SharedOption WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Configurable& c) {
    // A null clock is ignored and the default kept, because the clock is dereferenced unchecked
    // elsewhere.
    if (clock) c.settings().clock = clock;
  };
}

SharedOption WithOwners(std::shared_ptr<platform::Owners> owners) {
  return [owners = std::move(owners)](Configurable& c) { c.settings().owners = owners; };
}

SharedOption WithLoginDefs(std::string path) {
  return [path = std::move(path)](Configurable& c) { c.settings().loginDefs = path; };
}

// ----- detection -----

bool Detection::run() {
  // Runs with mu_ held: a detection function that calls back into Enabled or Sleep would deadlock.
  const bool found = settings_.detect ? settings_.detect() : rule_();
  if (found) settings_.logger.Info(texts_.detected);
  return found;
}

bool Detection::Start(std::function<bool()> rule, bool enabled) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
  enabled_ = enabled;
  lastDetect_ = settings_.clock->Steady();
  // run() stands first so that an enabled collector still runs its detection, with its log line
  // and side effects; the other order would short-circuit past it.
  active_ = run() || enabled;
  return active_;
}

bool Detection::Enabled() {
  std::lock_guard lock(mu_);
  // With the last run at 0 s, a call at 599 s returns false without looking and one at 600 s looks
  // again. The stamp is renewed before the run, so a fruitless look also costs a full interval.
  if (!active_ && settings_.clock->Steady() - lastDetect_ >= kRedetectInterval) {
    lastDetect_ = settings_.clock->Steady();
    // No connection is made here: the next collection makes it.
    active_ = run();
  }
  return active_;
}

bool Detection::Sleep() {
  std::lock_guard lock(mu_);
  // False tells begin to keep the pool: the configuration holds the collector on, or it was
  // already off.
  if (enabled_ || !active_) return false;
  active_ = false;
  lastDetect_ = settings_.clock->Steady();
  return true;
}

// ----- process search -----

bool ProcessWatch::Running(platform::Owners& owners) {
  std::lock_guard lock(mu_);
  // A remembered pid may have ended or been reused by another program, so its current name is
  // compared again.
  std::erase_if(pids_, [&](int32_t pid) {
    auto name = owners.NameOf(pid);
    return !name || std::find(names_.begin(), names_.end(), *name) == names_.end();
  });
  if (!pids_.empty()) return true;
  // A cancelled cycle must not make a running server look absent: the search has a context of
  // its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), procscan::kProbeTimeout);
  base::CancelOnDestroy release(cancel);
  auto found = owners.PidsNamed(ctx, names_);
  // A failed search reads as "not running"; pids_ is empty here, so the next call searches again.
  if (!found) return false;
  std::sort(found->begin(), found->end());
  // Forgetting the rest costs at most an earlier new search: of 12 processes found, the 8 lowest
  // pids stay.
  if (found->size() > kRemembered) found->resize(kRemembered);
  pids_ = std::move(*found);
  return !pids_.empty();
}

// ----- connection -----

Connection::~Connection() { (void)drop(); }

base::Status Connection::drop() {
  if (!db_) return base::Ok();
  auto st = db_->Close();
  db_.reset();
  return st;
}

base::Status Connection::connect(const base::Context& parent) {
  const base::SteadyTime now = settings_.clock->Steady();
  if (refusal_ && now < nextLogin_) {
    // The cast truncates, so 29.6 s left reads "29s"; under one second would read 0 and is raised
    // to 1. Returning here leaves the back-off as it is, so calls during the wait don't lengthen
    // it.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(nextLogin_ - now);
    return base::Fail(kEndpointRefused, refusal_->Text() + "; next login in " +
                                            std::to_string(std::max<int64_t>(left.count(), 1)) +
                                            "s");
  }
  auto st = tryConnect(parent);
  if (st) {
    backoff_ = std::chrono::seconds(0);
    refusal_.reset();
  } else if (base::Is(st.error(), kEndpointRefused)) {
    // Successive refusals wait 30, 60, 120, 240, 480 and then 600 s, the cap. Other failures set
    // no wait and leave backoff_ alone, so a refusal after a timeout still doubles the earlier
    // value.
    backoff_ = backoff_.count() == 0
                   ? std::chrono::seconds(kFirstLoginBackoff)
                   : std::min<std::chrono::seconds>(backoff_ * 2, kRedetectInterval);
    // The clock is read again so that the wait counts from the end of the attempt.
    nextLogin_ = settings_.clock->Steady() + backoff_;
    refusal_ = st.error();
  }
  return st;
}

base::Status Connection::tryConnect(const base::Context& parent) {
  auto pool = open_();
  if (!pool) {
    settings_.logger.Debug(texts_.openFailed, {log::ErrAttr(pool.error())});
    return base::Fail(pool.error());
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kConnectTimeout);
  base::CancelOnDestroy release(cancel);
  if (auto st = (*pool)->Ping(ctx, base::SteadyClock::now() + kConnectTimeout); !st) {
    (void)(*pool)->Close();
    settings_.logger.Debug(texts_.pingFailed, {log::ErrAttr(st.error())});
    return st;
  }
  // Stored only after a successful ping, so a non-null db_ has answered at least once.
  db_ = std::move(*pool);
  settings_.logger.Info(texts_.established);
  return base::Ok();
}

base::Status Connection::ensureConnected(const base::Context& ctx) {
  if (db_) {
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, kLivenessTimeout);
    base::CancelOnDestroy release(cancel);
    if (db_->Ping(ping_ctx, base::SteadyClock::now() + kLivenessTimeout)) return base::Ok();
    (void)drop();
  }
  // The login gets its own kConnectTimeout, as at start.
  return connect();
}

// ----- found socket -----

void FoundSocket::set(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::string FoundSocket::get() const {
  std::lock_guard lock(mu_);
  return path_;
}

// ----- frame -----

Frame::Frame(const Texts& texts, std::vector<std::string> process_names, std::string hostname,
             log::Logger logger, std::vector<std::string> socket_paths)
    : texts_(texts),
      processNames_(std::move(process_names)),
      hostname_(std::move(hostname)),
      settings_{.logger = std::move(logger), .socketPaths = std::move(socket_paths)},
      detection_(texts, settings_),
      conn_(texts, settings_),
      watch_(processNames_) {}

void Frame::Start(std::function<bool()> rule, bool enabled, PoolOpener open) {
  // Set even when detection finds nothing: a later collection connects through this opener.
  conn_.setOpener(std::move(open));
  if (detection_.Start(std::move(rule), enabled)) {
    auto lock = conn_.lock();
    // A failure is only logged: each collection tries again.
    (void)conn_.connect();
  }
}

bool Frame::processRunning() {
  if (settings_.processRunning) return settings_.processRunning();
  auto owners = settings_.owners ? settings_.owners : platform::DefaultOwners();
  return watch_.Running(*owners);
}

// path and file are joined without a separator, so one of them must bring it. For "/run/db" and
// "/s.sock" the check is on "/run/db/s.sock", but "/run/db" is what gets noted. When nothing is
// found, the socket noted earlier stays.
bool Frame::detectSocket(const std::string& configured, const std::string& file) {
  if (!configured.empty() && exists(configured)) {
    socket_.set(configured);
    logger().Info(texts_.configuredSocket, {{"path", configured}});
    return true;
  }
  for (const auto& path : settings_.socketPaths) {
    if (!exists(path + file)) continue;
    socket_.set(path);
    logger().Info(texts_.detectedSocket, {{"path", path}});
    return true;
  }
  return false;
}

// An opener that passes this error on makes connect start its back-off, which looks for
// kEndpointRefused.
base::Result<Endpoint> Frame::endpoint(const base::Context& ctx, const Wanted& wanted) const {
  auto owners = settings_.owners ? settings_.owners : platform::DefaultOwners();
  const ServerFacts facts{*owners, platform::FirstUserUID(settings_.loginDefs)};
  auto ep = Resolve(ctx, texts_.engine, facts, processNames_, wanted);
  // A refusal, unlike a collection out of time, holds the next login back.
  if (!ep && !ctx.Err()) return base::Fail(kEndpointRefused, ep.error().Text());
  return ep;
}

metrics::Metric Frame::reading(base::Time at, std::string name, double value) const {
  return metrics::Metric{at, "", std::move(name), value, {{"host", hostname_}}};
}

Frame::Session Frame::begin(const base::Context& ctx, base::Time at,
                            std::vector<metrics::Metric>& out) {
  const bool running = processRunning();
  out.push_back(reading(at, texts_.up, running ? 1 : 0));
  if (!running) {
    // A server found by detection that has been gone for long goes back to being looked for.
    const base::SteadyTime now = settings_.clock->Steady();
    // goneSince_ has no lock and relies on collections not overlapping.
    if (!goneSince_) goneSince_ = now;
    // Sleep changes state, so it is asked only once the time has passed. If it returns false, pool
    // and goneSince_ stay and the next collection without a process asks again.
    if (now - *goneSince_ >= kGoneBeforeDormant && detection_.Sleep()) {
      goneSince_.reset();
      auto lock = conn_.lock();
      (void)conn_.drop();
    }
    return Session();
  }
  goneSince_.reset();

  // Held from the check until the Session ends, so no health check or Close can take the pool in
  // between.
  auto lock = conn_.lock();
  if (auto st = conn_.ensureConnected(ctx); !st) {
    // The flag survives collections that find no process, so an outage spanning a server restart
    // warns once. Start doesn't set it, so the first failing collection still warns.
    if (!conn_.connFailing_) logger().Warn(texts_.cannotConnect, {log::ErrAttr(st.error())});
    conn_.connFailing_ = true;
    out.push_back(reading(at, texts_.connectionFailed, 1));
    return Session();
  }
  if (conn_.connFailing_) logger().Info(texts_.restored);
  conn_.connFailing_ = false;
  out.push_back(reading(at, texts_.connectionFailed, 0));
  return Session(std::move(lock));
}

base::Result<Rows> Frame::query(const base::Context& ctx, std::string_view sql) {
  SqlPool* db = conn_.db();
  // Reached after a drop or a failed reconnect within the same session.
  if (db == nullptr) return base::Fail("no database connection available");
  return db->Query(ctx, sql, statementDeadline());
}

// The old pool goes first, so a failure, including a back-off still running, leaves the session
// without one.
base::Status Frame::reconnect(const base::Context& ctx) {
  (void)conn_.drop();
  return conn_.connect(ctx);
}

base::Status Frame::HealthCheck(bool socket_found,
                                const std::function<base::Status(SqlPool&)>& query) {
  const bool process = processRunning();
  if (!socket_found && !process) {
    logger().Info(texts_.noService);
    return base::Ok();
  }
  // Waits for a running collection to end. query must not lock the connection again, and its
  // failure leaves the pool in place for the next collection's ping to judge.
  auto lock = conn_.lock();
  if (SqlPool* db = conn_.db()) {
    if (auto st = query(*db); !st) return base::Fail(st.error().Wrap(texts_.healthFailed));
    return base::Ok();
  }
  logger().Info(texts_.notMonitored);
  return base::Ok();
}

// The calling thread must have let its Session go, or this lock deadlocks.
base::Status Frame::Close() {
  auto lock = conn_.lock();
  return conn_.drop();
}

}  // namespace stelvarin::collectors::dbcommon
