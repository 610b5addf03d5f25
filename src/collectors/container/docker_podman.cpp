// The engine API client (Docker, or Podman's compatible API) and the parsers of its answers.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "base/re2.h"
#include "base/strings.h"
#include "collectors/container/client.h"
#include "collectors/container/decode.h"

namespace stelvarin::collectors::container {

namespace {

using namespace std::chrono_literals;

// Set on the HTTP client for all its requests; the ping and the version request carry shorter
// deadlines of their own.
constexpr auto kClientTimeout = 10s;
// The availability check: the engine's ping, which answers at once.
constexpr auto kPingTimeout = 2s;
// The version answer names the runtime; Podman assembles it from its helper programs, which can
// take several seconds on a busy host.
constexpr auto kVersionTimeout = 5s;
// A good answer is kept five times as long as a bad one, so an engine that comes up late is asked
// again a minute after the failed ping.
constexpr auto kAvailableFor = 300s;
constexpr auto kUnavailableFor = 60s;
// Far above any real answer; a longer one is refused rather than cut.
constexpr size_t kMaxListBytes = 16u << 20;
// Checked once the body has been read: get() caps every answer at the larger list limit, so this
// limit refuses an answer but does not shorten the reading.
constexpr size_t kMaxStatsBytes = 1u << 20;
constexpr size_t kMaxVersionBytes = 1u << 20;

// Tells that the path exists, not that it is a socket or that an engine answers on it; IsAvailable
// finds that out.
bool socketExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Error decodeError(const char* what, const base::Error& e) { return e.Wrap(what); }

}  // namespace

// The order is the preference: NewDockerCompatibleClient takes the first path that exists. The
// last candidate is the per-user socket, built from the uid of this process, such as
// /run/user/1000/podman/podman.sock.
std::vector<SocketCandidate> DefaultSocketCandidates() {
  std::vector<SocketCandidate> out = {{"/var/run/docker.sock", "docker"},
                                      {"/run/podman/podman.sock", "podman"}};
  out.push_back({"/run/user/" + std::to_string(::getuid()) + "/podman/podman.sock", "podman"});
  return out;
}

// Gives a bare id the same form as a prefixed one, so that both group as one image: "abc" becomes
// "sha256:abc", while "sha256:abc" stays. An empty id stays empty, which lets buildImageInventory
// fall back to the reference.
std::string normalizeImageID(std::string_view id) {
  if (!id.empty() && id.find(':') == std::string_view::npos) return "sha256:" + std::string(id);
  return std::string(id);
}

// Percent-encodes every byte except ASCII letters, digits, '-' and '_', so a '/' or '?' in an id
// cannot change the request's path: "a/b" becomes "a%2Fb". A '.' is encoded too.
std::string escapePathSegment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char, and its
  // shifted value would index outside hex.
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

// Reads health and exit code out of the engine's human-readable status. "Up 5 minutes (health:
// starting)" gives the health "starting"; "Exited (137) 2 hours ago" gives the exit code 137. A
// part that does not match leaves its field at the default.
StatusInfo parseStatus(std::string_view status) {
  static const RE2 health(R"(\((healthy|unhealthy|health: starting)\))");
  static const RE2 exited(R"(^Exited \((-?\d+)\))");
  StatusInfo out;
  std::string word;
  if (RE2::PartialMatch(status, health, &word)) {
    out.health = std::string(base::TrimPrefix(word, "health: "));
  }
  std::string code;
  if (RE2::PartialMatch(status, exited, &code)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
    // The pattern admits any number of digits, so a number too large for int64_t gets this far;
    // from_chars reports it and the exit code stays unset.
    if (ec == std::errc() && p == code.data() + code.size()) out.exitCode = v;
  }
  return out;
}

// An empty result means that the answer could not be read, and IsAvailable then turns to the
// ping's headers. An answer that reads well but does not mention Podman counts as Docker.
std::optional<std::string> detectRuntimeFromVersion(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> names;
  auto platform = base::GetObject(*doc, "Platform");
  if (!platform) return std::nullopt;
  if (*platform) {
    std::string n;
    if (!decode::getString(**platform, "Name", n)) return std::nullopt;
    names.push_back(std::move(n));
  }
  auto components = base::GetArray(*doc, "Components");
  if (!components) return std::nullopt;
  if (*components) {
    for (const auto& c : **components) {
      if (c.is_null()) continue;
      if (!c.is_object()) return std::nullopt;
      std::string n;
      if (!decode::getString(c, "Name", n)) return std::nullopt;
      names.push_back(std::move(n));
    }
  }
  // The platform name and the component names are searched alike, ignoring case, so "Podman
  // Engine" in either place decides.
  for (const auto& n : names) {
    if (base::ToLower(n).find("podman") != std::string::npos) return std::string("podman");
  }
  return std::string("docker");
}

// Podman's marks are tested before Docker's because Podman's compatible API can send Api-Version
// as well; with the order reversed it would pass for Docker. No known header gives no verdict.
std::optional<std::string> detectRuntimeFromPing(const http::Response& ping) {
  if (ping.Header("Libpod-Api-Version")) return std::string("podman");
  if (auto server = ping.Header("Server")) {
    const std::string s = base::ToLower(*server);
    if (s.find("libpod") != std::string::npos || s.find("podman") != std::string::npos) {
      return std::string("podman");
    }
    if (s.find("docker") != std::string::npos) return std::string("docker");
  }
  if (ping.Header("Api-Version")) return std::string("docker");
  return std::nullopt;
}

// Absent or null members leave their fields at zero, and a member of the wrong type fails the
// whole answer. The has... flags keep a missing reading apart from a real zero, which
// convertAPIStats relies on.
base::Result<apiStats> parseAPIStats(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(std::string("stats are a JSON ") + base::JsonTypeName(*doc) +
                      ", want object");
  }
  apiStats s;
  // The steps have all run by the time this is called, since the braces evaluate each read first;
  // it returns the first failure in the order listed.
  auto chain = [](std::initializer_list<base::Status> steps) -> base::Status {
    for (const auto& st : steps) {
      if (!st) return st;
    }
    return base::Ok();
  };
  auto obj = [](const base::Json& parent, std::string_view key) -> base::Result<const base::Json*> {
    return base::GetObject(parent, key);
  };

  // The container's cumulative CPU time, from which the collector measures the share between
  // two of its own samples, and the engine's two samples, which give Docker's share before the
  // collector has an earlier one. The engine's previous sample is empty in Podman's one-shot
  // answer, and its system usage counts only busy time there.
  struct cpuSample {
    // Set when "total_usage" is present and not null, even if it is 0, so an idle container still
    // has a reading.
    bool has = false;
    uint64_t total = 0;
    uint64_t system = 0;
    uint64_t online = 0;
    uint64_t percpu = 0;  // the length of "percpu_usage"
  };
  auto readCPU = [&](const char* key, cpuSample& out) -> base::Status {
    auto cpu = obj(*doc, key);
    if (!cpu) return base::Fail(cpu.error());
    if (!*cpu) return base::Ok();
    auto usage = obj(**cpu, "cpu_usage");
    if (!usage) return base::Fail(usage.error());
    if (*usage) {
      auto t = (*usage)->find("total_usage");
      if (t != (*usage)->end() && !t->is_null()) {
        auto v = decode::unsignedValue("total_usage", *t);
        if (!v) return base::Fail(v.error());
        out.total = *v;
        out.has = true;
      }
      auto percpu = base::GetArray(**usage, "percpu_usage");
      if (!percpu) return base::Fail(percpu.error());
      if (*percpu) out.percpu = (*percpu)->size();
    }
    // These two sit beside "cpu_usage", not inside it, and are read even when that object is
    // missing. A CPU count above the 32-bit range is an error.
    return chain({decode::getU64(**cpu, "system_cpu_usage", out.system),
                  decode::getU64(**cpu, "online_cpus", out.online, UINT32_MAX)});
  };
  cpuSample now, before;
  if (auto st = readCPU("cpu_stats", now); !st) return base::Fail(st.error());
  if (auto st = readCPU("precpu_stats", before); !st) return base::Fail(st.error());
  s.hasCPU = now.has;
  s.cpuTotal = now.total;
  s.systemUsage = now.system;
  s.onlineCPUs = now.online;
  s.perCPUCount = now.percpu;
  s.hasPreCPU = before.has;
  s.preCPUTotal = before.total;
  s.preSystemUsage = before.system;
  auto mem = obj(*doc, "memory_stats");
  if (!mem) return base::Fail(mem.error());
  if (*mem) {
    if (auto st = chain({decode::getU64(**mem, "usage", s.memoryUsage),
                         decode::getU64(**mem, "limit", s.memoryLimit)});
        !st) {
      return base::Fail(st.error());
    }
  }
  auto nets = obj(*doc, "networks");
  if (!nets) return base::Fail(nets.error());
  if (*nets) {
    // Set for an empty object too: a container without interfaces reports zero traffic, while an
    // answer without "networks" reports none.
    s.hasNetworks = true;
    for (const auto& [name, n] : (*nets)->items()) {
      if (n.is_null()) continue;
      if (!n.is_object()) return base::Fail(decode::typeError(name, n, "object"));
      uint64_t rx = 0, tx = 0;
      if (auto st = chain({decode::getU64(n, "rx_bytes", rx), decode::getU64(n, "tx_bytes", tx)});
          !st) {
        return base::Fail(st.error());
      }
      // The totals span all interfaces: 100 bytes received on eth0 and 50 on eth1 give rxBytes
      // 150.
      s.rxBytes += rx;
      s.txBytes += tx;
    }
  }
  auto blkio = obj(*doc, "blkio_stats");
  if (!blkio) return base::Fail(blkio.error());
  if (*blkio) {
    auto ios = base::GetArray(**blkio, "io_service_bytes_recursive");
    if (!ios) return base::Fail(ios.error());
    if (*ios) {
      // An empty array still counts as a reading of zero; an absent or null one leaves the disk
      // figures unknown.
      s.hasBlkio = true;
      for (const auto& e : **ios) {
        if (e.is_null()) continue;
        if (!e.is_object()) {
          return base::Fail(decode::typeError("io_service_bytes_recursive", e, "object"));
        }
        std::string op;
        uint64_t value = 0;
        if (auto st = chain({decode::getString(e, "op", op), decode::getU64(e, "value", value)});
            !st) {
          return base::Fail(st.error());
        }
        // Engines differ in the case of this word ("Read" or "read"). Other operations, such as
        // "total", are passed over, as adding them would count the same bytes twice.
        op = base::ToLower(op);
        if (op == "read") s.diskRead += value;
        if (op == "write") s.diskWrite += value;
      }
    }
  }
  return s;
}

// Turns the raw counters into figures with a known flag each. The cumulative CPU time is handed on
// beside the percentage, for shares measured between the collector's own samples.
ContainerStats convertAPIStats(const std::string& id, const apiStats& s) {
  ContainerStats out;
  out.ContainerID = id;
  out.CPUTime = s.cpuTotal;
  out.CPUTimeKnown = s.hasCPU;
  // Answers without "online_cpus" fall back to the number of per-CPU counters; if that is 0 as
  // well, no percentage is given.
  const uint64_t cpus = s.onlineCPUs != 0 ? s.onlineCPUs : s.perCPUCount;
  // The counters are unsigned, so one that went back would wrap to a huge difference. The strict
  // comparison of the system usage also rules out a division by zero.
  if (s.hasCPU && s.hasPreCPU && cpus > 0 && s.preSystemUsage != 0 &&
      s.systemUsage > s.preSystemUsage && s.cpuTotal >= s.preCPUTotal) {
    // The container's part of the host's CPU time, scaled to one CPU. With 1 s of container time,
    // 8 s of host time and 2 CPUs: 1 / 8 * 2 * 100 = 25 percent.
    out.CPUPercent = static_cast<double>(s.cpuTotal - s.preCPUTotal) /
                     static_cast<double>(s.systemUsage - s.preSystemUsage) *
                     static_cast<double>(cpus) * 100.0;
    out.CPUKnown = true;
  }
  // A usage of 0 counts as no reading, and the limit is then left out as well. A limit of 0 beside
  // a real usage is passed on as it is.
  if (s.memoryUsage != 0) {
    out.MemoryUsage = s.memoryUsage;
    out.MemoryLimit = s.memoryLimit;
    out.MemoryKnown = true;
  }
  if (s.hasNetworks) {
    out.NetworkKnown = true;
    out.NetworkRxBytes = s.rxBytes;
    out.NetworkTxBytes = s.txBytes;
  }
  if (s.hasBlkio) {
    out.DiskKnown = true;
    out.DiskReadBytes = s.diskRead;
    out.DiskWriteBytes = s.diskWrite;
  }
  return out;
}

namespace {

// One element of the engine's container list.
base::Status addAPIContainer(const base::Json& e, std::vector<Container>& out) {
  // A null element is skipped without an error, while any other element that is not an object
  // fails the list.
  if (e.is_null()) return base::Ok();
  if (!e.is_object()) return base::Fail(decode::typeError("containers", e, "object"));
  Container c;
  std::string image_id, status;
  for (auto [key, field] :
       {std::pair{"Id", &c.ID}, std::pair{"Image", &c.Image}, std::pair{"ImageID", &image_id},
        std::pair{"State", &c.Status}, std::pair{"Status", &status}}) {
    if (auto st = decode::getString(e, key, *field); !st) return base::Fail(st.error());
  }
  auto names = base::GetArray(e, "Names");
  if (!names) return base::Fail(names.error());
  // The first name counts, without its leading slash: "/web" becomes "web". The first 12
  // characters of the id stand in when the list is absent or empty; a null first name leaves the
  // name empty.
  if (*names && !(*names)->empty()) {
    const auto& first = (**names)[0];
    if (!first.is_string() && !first.is_null()) {
      return base::Fail(decode::typeError("Names", first, "string"));
    }
    if (first.is_string()) c.Name = std::string(base::TrimPrefix(first.get<std::string>(), "/"));
  } else {
    c.Name = c.ID.substr(0, std::min<size_t>(12, c.ID.size()));
  }
  c.ImageID = normalizeImageID(image_id);
  auto info = parseStatus(status);
  c.Health = std::move(info.health);
  // The code is kept for stopped states alone, so a container in another state does not report
  // one.
  if (c.Status == "exited" || c.Status == "dead") c.ExitCode = info.exitCode;
  out.push_back(std::move(c));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Container>> parseAPIContainers(std::string_view body) {
  // The list may hold up to 16 MiB of containers; it is read one container at a time.
  static const base::JsonListShape shape{
      {}, {}, {"Id", "Image", "ImageID", "State", "Status", "Names"}, {"Names"}};
  // The shape names the members that are kept of each element, so a member newly read in
  // addAPIContainer has to be added to it as well, or it would look absent.
  return decode::list<Container>(body, shape, "container list", addAPIContainer);
}

// Chooses the socket once, without contacting the engine. A given path says nothing about the
// runtime, so its type starts as "unknown" until IsAvailable has asked; a candidate brings its own
// presumed type.
std::shared_ptr<DockerCompatibleClient> NewDockerCompatibleClient(const std::string& socket_path,
                                                                  const RuntimeOptions& opts) {
  std::shared_ptr<DockerCompatibleClient> c(new DockerCompatibleClient());
  if (!socket_path.empty()) {
    c->socketPath_ = socket_path;
    c->runtimeType_ = "unknown";
  } else {
    auto candidates = opts.sockets.empty() ? DefaultSocketCandidates() : opts.sockets;
    // The first candidate stays in place when no path exists, so the client still has a socket to
    // ping and a name to report. front() needs a list that is not empty, which the fallback to the
    // defaults ensures.
    c->socketPath_ = candidates.front().path;
    c->runtimeType_ = candidates.front().runtime;
    for (const auto& cand : candidates) {
      if (socketExists(cand.path)) {
        c->socketPath_ = cand.path;
        c->runtimeType_ = cand.runtime;
        break;
      }
    }
  }
  c->httpClient_ = http::Client().WithTimeout(kClientTimeout);
  c->clock_ = opts.clock ? opts.clock : base::RealClock();
  return c;
}

// Gives the presumed type until IsAvailable has learned the real name. It takes the availability
// lock, so it must not be called by code that holds that lock exclusively.
std::string DockerCompatibleClient::Name() {
  std::shared_lock lock(availabilityMutex_);
  return runtimeName_.empty() ? runtimeType_ : runtimeName_;
}

base::Result<http::Response> DockerCompatibleClient::get(const base::Context& ctx,
                                                         const std::string& url) const {
  http::Request req;
  req.Method = "GET";
  req.URL = url;
  req.UnixSocket = socketPath_;
  // The extra byte lets ListContainers tell an answer of exactly the limit, which is accepted,
  // from a longer one, which is refused.
  req.MaxResponseBytes = kMaxListBytes + 1;
  return httpClient_.Do(ctx, req);
}

// Answers from the cache under the shared lock while the last result holds, and otherwise pings
// the engine. The requests run under the exclusive lock, so Name() and other callers wait for
// them, up to the ping and version timeouts together.
bool DockerCompatibleClient::IsAvailable() {
  {
    std::shared_lock lock(availabilityMutex_);
    if (clock_->Steady() < cacheExpiry_) return cachedAvailability_;
  }
  std::unique_lock lock(availabilityMutex_);
  // Checked again because another thread may have renewed the result while this one waited for the
  // exclusive lock; without it, each waiting thread would ping in turn.
  if (clock_->Steady() < cacheExpiry_) return cachedAvailability_;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPingTimeout);
  base::CancelOnDestroy guard(cancel);
  auto resp = get(ctx, "http://runtime/_ping");
  if (!resp || resp->Status != 200) {
    cachedAvailability_ = false;
    cacheExpiry_ = clock_->Steady() + kUnavailableFor;
    return false;
  }
  // The name starts empty, so the first successful ping asks for the version even when the
  // candidate had a type. Once a name is found it is kept; if none is found, the next check after
  // the cache expires tries again.
  if (runtimeType_ == "unknown" || runtimeName_.empty()) {
    // The version answer names the runtime; when it does not come in time or does not decode,
    // the ping's own headers do.
    auto [vctx, vcancel] = base::WithTimeout(base::Context::Background(), kVersionTimeout);
    base::CancelOnDestroy vguard(vcancel);
    auto version = get(vctx, "http://runtime/version");
    std::optional<std::string> word;
    if (version && version->Status == 200 && !version->BodyError &&
        version->Body.size() <= kMaxVersionBytes) {
      word = detectRuntimeFromVersion(version->Body);
    }
    if (!word) word = detectRuntimeFromPing(*resp);
    if (word) {
      runtimeType_ = *word;
      runtimeName_ = *word;
    }
  }
  // The engine counts as available even if its runtime could not be named, since the ping alone
  // decides.
  cachedAvailability_ = true;
  cacheExpiry_ = clock_->Steady() + kAvailableFor;
  return true;
}

// The query asks for stopped containers too; the inventory's total counts depend on them.
// Transport failure, another status, an incomplete or overlong body and a decoding error each fail
// the call, so no partial list is returned.
base::Result<std::vector<Container>> DockerCompatibleClient::ListContainers(
    const base::Context& ctx) {
  auto resp = get(ctx, "http://runtime/containers/json?all=true");
  if (!resp) return base::Fail(resp.error().Wrap("request failed"));
  if (resp->Status != 200) {
    return base::Fail(Name() + " API returned status " + std::to_string(resp->Status));
  }
  if (resp->BodyError)
    return base::Fail(decodeError("failed to decode response", *resp->BodyError));
  if (resp->Truncated || resp->Body.size() > kMaxListBytes) {
    return base::Fail("failed to decode response: answer longer than " +
                      std::to_string(kMaxListBytes) + " bytes");
  }
  auto list = parseAPIContainers(resp->Body);
  if (!list) return base::Fail(decodeError("failed to decode response", list.error()));
  return list;
}

base::Result<ContainerStats> DockerCompatibleClient::GetContainerStats(const base::Context& ctx,
                                                                       const std::string& id) {
  // stream=false asks for one answer instead of a continuing stream, which would not end before
  // the timeout.
  auto resp =
      get(ctx, "http://runtime/containers/" + escapePathSegment(id) + "/stats?stream=false");
  if (!resp) return base::Fail(resp.error().Wrap("request failed"));
  if (resp->Status != 200) {
    return base::Fail(Name() + " stats API returned status " + std::to_string(resp->Status));
  }
  if (resp->BodyError) return base::Fail(decodeError("failed to decode stats", *resp->BodyError));
  if (resp->Truncated || resp->Body.size() > kMaxStatsBytes) {
    return base::Fail("failed to decode stats: answer longer than " +
                      std::to_string(kMaxStatsBytes) + " bytes");
  }
  auto s = parseAPIStats(resp->Body);
  if (!s) return base::Fail(decodeError("failed to decode stats", s.error()));
  ContainerStats out = convertAPIStats(id, *s);
  // Only Docker's earlier sample measures a window of the whole host; another engine's share is
  // left to the collector's own samples.
  if (Name() != "docker") {
    // This also applies while the runtime is still "unknown". CPUTime and CPUTimeKnown are kept,
    // because the collector's own samples are built from them.
    out.CPUPercent = 0;
    out.CPUKnown = false;
  }
  return out;
}

}  // namespace stelvarin::collectors::container
