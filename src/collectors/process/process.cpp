/*
 * Turns a process list fetched over HTTP into gauge readings for this host. Collect drives a run:
 * processList refreshes the list when due and returns a copy, getProcessStats matches the enabled
 * names against command lines in one pass, and processMetrics turns each settled result into
 * readings. A CPU percentage needs two collections, because cpuPercent compares the total with the
 * sample stored earlier under the same name. The list, fetch schedule, last error and samples are
 * shared under mu_, which the helpers lock themselves, so their callers must not hold it.
 */
#include "collectors/process/process.h"

#include <algorithm>
#include <cstdint>

#include "base/build_info.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/endpoints.h"
#include "http/url.h"

namespace stelvarin::collectors::process {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 10s;
constexpr auto kMaxRetry = 60s;
// Bytes of a refused answer's body quoted in the error.
constexpr size_t kErrorBodyBytes = 4096;
// A list reply larger than this is refused rather than decoded.
constexpr size_t kMaxListBytes = 8u << 20;
// CPU seconds beyond any real process (about 290 years), below the range of 64-bit nanoseconds.
constexpr double kMaxCPUSeconds = 9e9;
// How often the pass over the process table looks at its deadline, in command lines read.
constexpr size_t kDeadlineCheckEvery = 64;

// A member without a value leaves out untouched, which for a new entry means an empty string; a
// member of another type is an error.
base::Status decodeString(const base::Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key);
  if (!v) return base::Fail(v.error());
  if (*v) out = std::move(**v);
  return base::Ok();
}

// One entry of the list; null is an entry with every field empty.
base::Status addProcessEntry(const base::Json& e, std::vector<ProcessToMonitor>& out) {
  // The record is added before the checks, so a null entry still takes a place in the list. After
  // a failed check a partly filled record stays in out, but parseProcessList then returns the
  // error instead of the records.
  ProcessToMonitor& p = out.emplace_back();
  if (e.is_null()) return base::Ok();
  if (!e.is_object()) {
    return base::Fail(base::MakeError(std::string("process entry is a JSON ") +
                                      base::JsonTypeName(e) + ", want object"));
  }
  for (auto [key, field] :
       {std::pair{"app_name", &p.AppName}, std::pair{"display_name", &p.DisplayName},
        std::pair{"process_name", &p.ProcessName}}) {
    if (auto st = decodeString(e, key, *field); !st) return base::Fail(st.error());
  }
  auto en = base::GetBool(e, "enabled");
  if (!en) return base::Fail(en.error());
  // An entry that does not say whether it is enabled counts as disabled, and Collect passes over
  // it.
  p.Enabled = en->value_or(false);
  return base::Ok();
}

// A service defines far fewer processes to watch than this; the bound keeps what a reply of tiny
// entries costs to a few megabytes.
constexpr size_t kMaxProcessEntries = 65536;

}  // namespace

// The order of the checks decides which error is reported: malformed JSON and wrong types first,
// then a false or absent "success", then a missing list.
base::Result<std::vector<ProcessToMonitor>> parseProcessList(std::string_view body) {
  auto wrap = [](const base::Error& e) { return base::Fail(e.Wrap("failed to decode response")); };
  // The reply may hold up to 8 MiB of entries; they are read one at a time, and the rest of the
  // reply only as far as the checks below look at it.
  static const base::JsonListShape shape{{"data", "processes"},
                                         {"success"},
                                         {"app_name", "display_name", "process_name", "enabled"},
                                         {}};
  auto read =
      base::ParseJsonRecords<ProcessToMonitor>(body, shape, addProcessEntry, kMaxProcessEntries);
  if (!read) return wrap(read.error());
  const base::Json* doc = &read->outline;
  // A null reply passes here, skips the member checks and ends as "API returned success=false".
  if (!doc->is_object() && !doc->is_null()) {
    return wrap(base::MakeError(std::string("reply is a JSON ") + base::JsonTypeName(*doc) +
                                ", want object"));
  }
  bool success = false;
  const base::Json* list = nullptr;
  if (doc->is_object()) {
    auto s = base::GetBool(*doc, "success");
    if (!s) return wrap(s.error());
    success = s->value_or(false);
    auto data = base::GetObject(*doc, "data");
    if (!data) return wrap(data.error());
    if (*data) {
      auto l = base::GetArray(**data, "processes");
      if (!l) return wrap(l.error());
      list = *l;
    }
  }
  if (list && read->refused) return wrap(*read->refused);
  if (!success) return base::Fail("API returned success=false");
  if (!list) return base::Fail("API returned no processes list");
  return std::move(read->records);
}

// Tabs and punctuation stay as they are. "My App" and "my app" both give my_app; the process_name
// label keeps the original spelling.
std::string metricSuffix(std::string_view name) {
  std::string out = base::ToLower(name);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// The defaults set here stay in force wherever no option replaces them.
Collector::Collector(ProcessConfig cfg, std::string hostname, base::Secret api_key,
                     std::string server_url)
    : config_(std::move(cfg)),
      hostname_(std::move(hostname)),
      logger_(log::Logger().With("component", "process_collector")),
      httpClient_(http::SharedClient().WithTimeout(kRequestTimeout)),
      apiKey_(std::move(api_key)),
      serverURL_(server_url.empty() ? std::string(base::DefaultServerURL())
                                    : std::move(server_url)),
      host_(platform::DefaultHost()) {
  while (!serverURL_.empty() && serverURL_.back() == '/') serverURL_.pop_back();
}

std::shared_ptr<Collector> NewCollector(ProcessConfig cfg, std::string hostname,
                                        base::Secret api_key, std::string server_url,
                                        const std::vector<Option>& opts) {
  // The constructor is private and this function is a friend, so plain new works where
  // std::make_shared would not compile.
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname),
                                             std::move(api_key), std::move(server_url)));
  // Options run in the order given, so the later of two that set the same field wins. An empty
  // std::function is skipped, since calling it would throw.
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  // The captured value is copied, not moved out, so one Option can be applied to several
  // collectors.
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithUserAgent(std::string user_agent) {
  return [ua = std::move(user_agent)](Collector& c) {
    if (!ua.empty()) c.userAgent_ = ua;
  };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // A null host leaves the default in place, because the scan uses host_ without a null check;
    // WithClock keeps the same rule for clock_.
    if (host) c.host_ = host;
  };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    if (clock) c.clock_ = clock;
  };
}

Option WithScanTimeout(base::Duration timeout) {
  return [timeout](Collector& c) { c.scanTimeout_ = timeout; };
}

// Sends no request: it reports the outcome recordFetch stored last, and is therefore fine before
// the first fetch.
base::Status Collector::HealthCheck(const base::Context&) {
  if (!config_.EnableProcessMonitoring) return base::Ok();
  std::lock_guard lock(mu_);
  if (lastFetchErr_) return base::Fail(lastFetchErr_->Wrap("process config fetch failed"));
  return base::Ok();
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  std::vector<metrics::Metric> out;
  if (!config_.EnableProcessMonitoring) return out;
  const auto entries = processList(ctx);
  std::map<std::string, std::optional<int32_t>, std::less<>> seen;
  if (entries.empty()) {
    // With seen empty this drops every sample, so a name that returns to the list later starts
    // without a baseline.
    pruneSamples(seen);
    return out;
  }
  // The wall clock dates the readings and the steady clock measures CPU intervals, so setting the
  // system time does not distort a percentage. Each is read once and shared by the entries of this
  // run.
  const base::Time stamp = clock_->Now();
  const base::SteadyTime at = clock_->Steady();
  // Every name looked for, once, and the place of each entry's name among them.
  std::vector<std::string> names;
  // The keys are views into entries, which does not change during the call; views into names could
  // dangle when that vector grows. Enabled entries worker, nginx, worker give names {worker,
  // nginx} and places 0 and 1.
  std::map<std::string_view, size_t, std::less<>> place;
  for (const auto& e : entries) {
    if (!e.Enabled || base::TrimSpace(e.ProcessName).empty()) continue;
    if (place.try_emplace(e.ProcessName, names.size()).second) names.push_back(e.ProcessName);
  }
  const auto found = getProcessStats(names);
  int64_t cut = 0;
  for (const auto& e : entries) {
    if (!e.Enabled) continue;
    if (base::TrimSpace(e.ProcessName).empty()) {
      logger_.Debug("skipping process entry with an empty process_name", {{"app_name", e.AppName}});
      continue;
    }
    // The lookup cannot miss, since the entry passed the same two tests as in the loop that filled
    // place. An error here means the scan did not settle; an empty optional means no process
    // matched.
    const auto& stats = found[place.find(e.ProcessName)->second];
    if (!stats) {
      // Not knowing is not "not running": the entry gets no reading and keeps its sample.
      ++cut;
      seen.insert_or_assign(e.ProcessName, std::nullopt);
      continue;
    }
    // The sample has to go here, because an entry in seen without a pid tells pruneSamples to keep
    // it.
    if (!*stats) forget(e.ProcessName);
    seen.insert_or_assign(e.ProcessName,
                          *stats ? std::optional<int32_t>((*stats)->PID) : std::nullopt);
    auto ms = processMetrics(e, *stats, stamp, at);
    for (auto& m : ms) out.push_back(std::move(m));
  }
  if (cut > 0) logger_.Warn("process scan cut by its deadline", {{"count", cut}});
  pruneSamples(seen);
  return out;
}

std::vector<ProcessToMonitor> Collector::processList(const base::Context& ctx) {
  // The decision is made under the lock but the request is sent without it: recordFetch locks mu_
  // again, which a std::mutex does not allow on one thread, and HealthCheck need not wait for the
  // network.
  bool due;
  {
    std::lock_guard lock(mu_);
    due = !(clock_->Steady() < nextFetch_);
  }
  if (due) {
    // A failed refresh is only logged; the list of the last successful fetch is returned below, or
    // an empty one if none has succeeded.
    if (auto st = fetchProcessConfig(ctx); !st) {
      logger_.Warn("failed to refresh process config", {log::ErrAttr(st.error())});
    }
  }
  std::lock_guard lock(mu_);
  return processes_;
}

base::Status Collector::fetchProcessConfig(const base::Context& ctx) {
  http::Request req;
  req.Method = "GET";
  req.URL = http::ProcessesURL(serverURL_, config_.ConfigEndpoint);
  // This failure bypasses recordFetch, so nextFetch_ does not move and the next collection tries
  // again.
  if (auto st = http::CheckURL(req.URL); !st) {
    return base::Fail(st.error().Wrap("failed to create request"));
  }
  req.Headers = {{"Authorization", "Bearer " + apiKey_.Reveal()}, {"User-Agent", userAgent_}};
  // One byte above the limit lets a reply of exactly kMaxListBytes through while a longer one is
  // still noticed below.
  req.MaxResponseBytes = kMaxListBytes + 1;
  // A redirect ends as a status other than 200 and is reported as an error.
  req.FollowRedirects = false;

  auto resp = httpClient_.Do(ctx, req);
  if (!resp) return recordFetch({}, resp.error().Wrap("failed to fetch config"));
  if (resp->Status != 200) {
    std::string_view body(resp->Body);
    std::string text(base::TrimSpace(body.substr(0, kErrorBodyBytes)));
    // A service that echoes the credentials it got must not put the key into a log line.
    const std::string& key = apiKey_.Reveal();
    // An empty key is found at every position, so without the first test the loop would never end.
    // Moving at past the inserted text keeps the search from rereading it.
    for (size_t at = key.empty() ? std::string::npos : text.find(key); at != std::string::npos;
         at = text.find(key, at)) {
      text.replace(at, key.size(), base::Secret::kRedacted);
      at += base::Secret::kRedacted.size();
    }
    return recordFetch(
        {}, base::MakeError("API returned status " + std::to_string(resp->Status) + ": " + text));
  }
  if (resp->BodyError) {
    return recordFetch({}, resp->BodyError->Wrap("failed to decode response"));
  }
  if (resp->Truncated || resp->Body.size() > kMaxListBytes) {
    return recordFetch({}, base::MakeError("failed to decode response: reply larger than " +
                                           std::to_string(kMaxListBytes) + " bytes"));
  }
  auto list = parseProcessList(resp->Body);
  if (!list) return recordFetch({}, list.error());
  logger_.Info("fetched process configuration", {{"count", static_cast<int64_t>(list->size())}});
  return recordFetch(std::move(*list), std::nullopt);
}

base::Status Collector::recordFetch(std::vector<ProcessToMonitor> list,
                                    std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  const auto now = clock_->Steady();
  lastFetchErr_ = err;
  if (err) {
    // The wait after a failure is the fetch interval when that is positive and below 60 s,
    // otherwise 60 s: 20 s stays 20 s, while 5 min and 0 both become 60 s. processes_ is left
    // alone.
    base::Duration retry = kMaxRetry;
    if (config_.ConfigFetchInterval > base::Duration::zero() &&
        config_.ConfigFetchInterval < kMaxRetry) {
      retry = config_.ConfigFetchInterval;
    }
    nextFetch_ = now + retry;
    return base::Fail(*err);
  }
  processes_ = std::move(list);
  fetchedAt_ = now;
  nextFetch_ = now + config_.ConfigFetchInterval;
  return base::Ok();
}

std::vector<base::Result<std::optional<ProcessStats>>> Collector::getProcessStats(
    const std::vector<std::string>& names) {
  using Found = std::optional<ProcessStats>;
  // Each name starts as "no process matched"; a match or a deadline error replaces that later.
  std::vector<base::Result<Found>> out(names.size(), Found());
  if (names.empty()) return out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), scanTimeout_);
  base::CancelOnDestroy guard(cancel);
  // Collect treats the two kinds of failure differently. A deadline error leaves the entries
  // without readings and keeps their samples, whereas any other listing failure returns the
  // initial "no match" and they are reported as not running.
  auto cutAll = [&](const base::Error& err) {
    for (auto& r : out) r = base::Fail(err);
    return out;
  };
  auto pids = host_->Pids(ctx);
  if (!pids) {
    if (auto err = ctx.Err()) return cutAll(*err);
    logger_.Debug("failed to list processes", {log::ErrAttr(pids.error())});
    return out;
  }
  auto reader = host_->CmdlineScan(ctx);
  if (!reader) {
    if (auto err = ctx.Err()) return cutAll(*err);
    logger_.Debug("failed to list processes", {log::ErrAttr(reader.error())});
    return out;
  }

  // match[k]: the lowest id whose command line holds names[k] so far. An id is read only while
  // some name holds no match or a match above it: below `wanted`.
  std::vector<std::optional<int32_t>> match(names.size());
  int64_t wanted = INT64_MAX;
  // One name without a match makes every id worth reading. Otherwise the highest match is the
  // limit: with matches 40 and 20, id 30 could still improve the first, while id 50 can improve
  // neither.
  auto updateWanted = [&] {
    wanted = INT32_MIN;
    for (const auto& m : match) {
      if (!m) {
        wanted = INT64_MAX;
        return;
      }
      wanted = std::max<int64_t>(wanted, *m);
    }
  };
  size_t looked = 0;
  for (size_t i = 0; i < pids->size(); ++i) {
    const int32_t pid = (*pids)[i];
    // The loop goes on instead of stopping, because the ids may come in any order and a lower one
    // may follow.
    if (pid >= wanted) continue;
    // Only ids about to be read are counted, so the first look at the deadline comes before the
    // 64th read, even with a time-out of zero.
    if (++looked % kDeadlineCheckEvery == 0) {
      if (auto err = ctx.Err()) {
        // Cut short, the pass has settled only the matches below every id not read yet.
        const int32_t rest =
            *std::min_element(pids->begin() + static_cast<ptrdiff_t>(i), pids->end());
        for (size_t k = 0; k < names.size(); ++k) {
          // A match stands only if no unread id is lower. With ids 1 to 200 ascending, the cut
          // comes at 64 and a match at 1 stands; descending, it comes at 137 with id 1 still
          // unread, so a match at 180 is given up. Without the reset, the loop after the scan
          // would overwrite the error.
          if (!match[k] || *match[k] > rest) {
            out[k] = base::Fail(*err);
            match[k].reset();
          }
        }
        break;
      }
    }
    auto cmdline = (*reader)->Read(pid);
    // An id whose command line cannot be read matches nothing and does not end the pass.
    if (!cmdline) continue;
    bool changed = false;
    for (size_t k = 0; k < names.size(); ++k) {
      // The name may stand anywhere in the command line, arguments included, and case counts.
      // Comparing ids keeps the lowest match in whatever order they arrive.
      if ((!match[k] || pid < *match[k]) && cmdline->find(names[k]) != std::string_view::npos) {
        match[k] = pid;
        changed = true;
      }
    }
    if (changed) updateWanted();
  }

  // Statistics of each process found, read once however many names it matched.
  std::map<int32_t, ProcessStats> stats;
  for (size_t k = 0; k < names.size(); ++k) {
    if (!match[k]) continue;
    auto it = stats.find(*match[k]);
    if (it == stats.end()) it = stats.emplace(*match[k], readStats(ctx, *match[k])).first;
    out[k] = Found(it->second);
  }
  return out;
}

// CPU time and memory fail independently: a failed read leaves its Known flag false, and
// processMetrics then leaves out that reading alone.
ProcessStats Collector::readStats(const base::Context& ctx, int32_t pid) {
  ProcessStats s;
  s.PID = pid;
  auto t = host_->ProcessCPUTimes(ctx, s.PID);
  // A figure no process can have used (or not a number) would not convert to nanoseconds.
  if (t && !(t->User + t->System >= 0 && t->User + t->System < kMaxCPUSeconds)) {
    // Turning the value into an error sends it down the same path as a failed read.
    t = base::Fail("implausible CPU time");
  }
  if (t) {
    s.CPUTime = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(t->User + t->System));
    s.CPUKnown = true;
  } else {
    logger_.Debug("failed to read process CPU time", {{"pid", s.PID}, log::ErrAttr(t.error())});
  }
  if (auto m = host_->ProcessMemoryInfo(ctx, s.PID)) {
    // Converts bytes to units of 1048576: an RSS of 3145728 gives 3.
    s.MemoryMB = static_cast<double>(m->RSS) / 1048576.0;
    s.MemoryKnown = true;
  } else {
    logger_.Debug("failed to read process memory", {{"pid", s.PID}, log::ErrAttr(m.error())});
  }
  return s;
}

std::vector<metrics::Metric> Collector::processMetrics(const ProcessToMonitor& entry,
                                                       const std::optional<ProcessStats>& stats,
                                                       base::Time stamp, base::SteadyTime at) {
  const metrics::Labels labels{{"host", hostname_},
                               {"app_name", entry.AppName},
                               {"display_name", entry.DisplayName},
                               {"process_name", entry.ProcessName}};
  const std::string suffix = metricSuffix(entry.ProcessName);
  std::vector<metrics::Metric> out;
  auto add = [&](const char* base_name, double value) {
    out.push_back(metrics::Metric{stamp, metrics::kGauge, base_name + suffix, value, labels});
  };
  if (!stats) {
    add("process_up_", 0);
    return out;
  }
  add("process_up_", 1);
  add("process_pid_", stats->PID);
  if (stats->MemoryKnown) add("process_memory_mb_", stats->MemoryMB);
  // observe also stores or drops the sample, so this call changes state and is made even when it
  // yields no percentage.
  if (auto pct = observe(entry.ProcessName, *stats, at)) add("process_cpu_percent_", *pct);
  return out;
}

std::optional<double> Collector::observe(const std::string& name, const ProcessStats& stats,
                                         base::SteadyTime at) {
  if (stats.CPUKnown) return cpuPercent(name, stats, at);
  // Dropping the sample makes the next readable value a new baseline, instead of giving an average
  // across the gap.
  forget(name);
  return std::nullopt;
}

std::optional<double> Collector::cpuPercent(const std::string& name, const ProcessStats& stats,
                                            base::SteadyTime at) {
  std::lock_guard lock(mu_);
  std::optional<cpuSample> previous;
  if (auto it = prev_.find(name); it != prev_.end()) previous = it->second;
  // The new sample is stored before the checks, so each early return below still leaves a baseline
  // for the next collection.
  prev_.insert_or_assign(name, cpuSample{stats.PID, stats.CPUTime, at});
  // Totals of different processes cannot be compared, so after a restart under a new pid the
  // percentage waits for one more collection.
  if (!previous || previous->pid != stats.PID) return std::nullopt;
  const auto elapsed = at - previous->at;
  const auto delta = stats.CPUTime - previous->cpuTime;
  // Zero elapsed time occurs when two entries share a name: the first has just stored a sample
  // with the same at, so the second gets no percentage. A total that went back is refused too.
  if (elapsed <= base::SteadyClock::duration::zero() || delta < base::Duration::zero()) {
    return std::nullopt;
  }
  const double elapsed_ns =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // The share is of one CPU, so it can pass 100: a total rising from 10 s to 20 s within 4 s gives
  // 250.
  return static_cast<double>(delta.count()) / elapsed_ns * 100.0;
}

void Collector::forget(const std::string& name) {
  std::lock_guard lock(mu_);
  prev_.erase(name);
}

void Collector::pruneSamples(
    const std::map<std::string, std::optional<int32_t>, std::less<>>& seen) {
  std::lock_guard lock(mu_);
  std::erase_if(prev_, [&](const auto& kv) {
    auto it = seen.find(kv.first);
    // For a stored pid of 10, the sample stays if seen holds 10 or no pid for the name, and goes
    // if seen holds 11 or lacks the name.
    return it == seen.end() || (it->second && *it->second != kv.second.pid);
  });
}

// Returns a copy made under the lock, so the caller can read it while a collection changes prev_.
std::map<std::string, int32_t> Collector::sampledPids() {
  std::lock_guard lock(mu_);
  std::map<std::string, int32_t> out;
  for (const auto& [name, s] : prev_) out.emplace(name, s.pid);
  return out;
}

}  // namespace stelvarin::collectors::process
