// Kubelet storage summaries and the storage forecast.
#include "collectors/k8s/storage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stelvarin::collectors::k8s {

namespace {

// A JSON number as a finite double: integers of any size a double holds, fractions and
// exponents; anything that is not finite (1e999) does not fit.
class NumberType final : public decode::Type {
 public:
  constexpr NumberType() : Type(Shape::kScalar, "number") {}
  void reset(void* v) const override { *static_cast<double*>(v) = 0; }
  bool setInt(void* v, int64_t i) const override { return set(v, static_cast<double>(i)); }
  bool setUint(void* v, uint64_t u) const override { return set(v, static_cast<double>(u)); }
  bool setFloat(void* v, double d) const override { return set(v, d); }

 private:
  static bool set(void* v, double d) {
    if (!std::isfinite(d)) return false;
    *static_cast<double*>(v) = d;
    return true;
  }
};

class OptionalNumberType final : public decode::Type {
 public:
  constexpr OptionalNumberType() : Type(Shape::kOptional, "number") {}
  void reset(void* v) const override { static_cast<std::optional<double>*>(v)->reset(); }
  const Type* inner() const override { return &number_; }
  void* emplace(void* v) const override {
    return &static_cast<std::optional<double>*>(v)->emplace();
  }

 private:
  NumberType number_;
};

const decode::Type* optionalNumber() {
  static const OptionalNumberType t;
  return &t;
}

// A field of an optional number (the decoder has no built-in type for floating point).
template <class T>
decode::Field numberField(std::string_view key, std::optional<double> T::*m) {
  const T probe{};
  auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*m)) -
                                    reinterpret_cast<const char*>(&probe));
  return decode::Field{key, offset, optionalNumber()};
}

double hoursBetween(base::Time from, base::Time to) {
  return std::chrono::duration<double, std::ratio<3600>>(to - from).count();
}

// A present value replaces an absent or lower one.
void maximize(std::optional<double>& kept, const std::optional<double>& v) {
  if (v && (!kept || *v > *kept)) kept = v;
}

bool isLoopbackOrUnspecified4(const unsigned char* a) {
  return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

// Whether text is an IP address a kubelet can be asked at.
bool usableAddress(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return !isLoopbackOrUnspecified4(buf);
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
  static const unsigned char kZero[16] = {0};
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, kZero, 16) == 0 || std::memcmp(buf, kLoopback, 16) == 0) return false;
  // IPv4-mapped (::ffff:a.b.c.d): judged as the IPv4 address it carries.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMapped, 12) == 0) return !isLoopbackOrUnspecified4(buf + 12);
  return true;
}

}  // namespace

const decode::Type& decodeType(const filesystemStats*) {
  using T = filesystemStats;
  static const decode::RecordType<T> t("FsStats",
                                       {
                                           numberField("capacityBytes", &T::CapacityBytes),
                                           numberField("availableBytes", &T::AvailableBytes),
                                       });
  return t;
}

const decode::Type& decodeType(const pvcReference*) {
  using T = pvcReference;
  static const decode::RecordType<T> t("PVCReference",
                                       {
                                           decode::member("name", &T::Name),
                                           decode::member("namespace", &T::Namespace),
                                       });
  return t;
}

const decode::Type& decodeType(const volumeStats*) {
  using T = volumeStats;
  static const decode::RecordType<T> t("VolumeStats",
                                       {
                                           numberField("capacityBytes", &T::CapacityBytes),
                                           numberField("availableBytes", &T::AvailableBytes),
                                           decode::member("pvcRef", &T::PVCRef),
                                       });
  return t;
}

const decode::Type& decodeType(const podReference*) {
  using T = podReference;
  static const decode::RecordType<T> t("PodReference", {decode::member("name", &T::Name)});
  return t;
}

const decode::Type& decodeType(const podStatsEntry*) {
  using T = podStatsEntry;
  static const decode::RecordType<T> t("PodStats", {
                                                       decode::member("podRef", &T::PodRef),
                                                       decode::member("volume", &T::Volumes),
                                                   });
  return t;
}

const decode::Type& decodeType(const nodeStats*) {
  using T = nodeStats;
  static const decode::RecordType<T> t("NodeStats", {decode::member("fs", &T::FS)});
  return t;
}

const decode::Type& decodeType(const nodeSummary*) {
  using T = nodeSummary;
  static const decode::RecordType<T> t("Summary", {
                                                      decode::member("node", &T::Node),
                                                      decode::member("pods", &T::Pods),
                                                  });
  return t;
}

bool usableStats(const filesystemStats& fs) {
  if (!fs.CapacityBytes || !fs.AvailableBytes) return false;
  const double c = *fs.CapacityBytes, a = *fs.AvailableBytes;
  return std::isfinite(c) && std::isfinite(a) && c > 0 && a >= 0 && a <= c;
}

std::optional<double> filesystemUsedPercent(const filesystemStats& fs) {
  if (!usableStats(fs)) return std::nullopt;
  return (1 - *fs.AvailableBytes / *fs.CapacityBytes) * 100;
}

double storageRisk::hoursLeft() const {
  if (ChangePerHour < 0) return Available / -ChangePerHour;
  return kNoFallHoursLeft;
}

std::optional<std::string> kubeletHost(const Node& node) {
  for (const NodeAddress& a : node.Status.Addresses) {
    if (a.Type != "InternalIP" || !usableAddress(a.Address)) continue;
    if (a.Address.find(':') != std::string::npos) return "[" + a.Address + "]";
    return a.Address;
  }
  return std::nullopt;
}

void mergeNodeStorage(storageUsage& into, const storageUsage& node) {
  for (const auto& [key, fs] : node.Filesystems) {
    auto [it, added] = into.Filesystems.try_emplace(key, fs);
    if (!added && fs.AvailableBytes &&
        (!it->second.AvailableBytes || *it->second.AvailableBytes > *fs.AvailableBytes)) {
      it->second = fs;
    }
  }
  for (const auto& [key, pod] : node.VolumePods) into.VolumePods[key] = pod;
  maximize(into.NodePercent, node.NodePercent);
  maximize(into.PVCPercent, node.PVCPercent);
}

storageUsage summarizeStorage(const filesystemStats& node_fs,
                              const std::vector<podStatsEntry>& pods) {
  storageUsage out;
  out.NodePercent = filesystemUsedPercent(node_fs);
  for (const podStatsEntry& p : pods) {
    for (const volumeStats& v : p.Volumes) {
      if (!v.PVCRef) continue;
      // Strictly higher: the first of equal values is kept.
      maximize(out.PVCPercent, filesystemUsedPercent(v.stats()));
    }
  }
  return out;
}

base::Result<storageUsage> nodeStorage(const Client& client, const base::Context& ctx,
                                       const Node& node) {
  auto host = kubeletHost(node);
  if (!host) return base::Fail("node has no internal IP");
  auto tok = client.token();
  if (!tok) return base::Fail(tok.error());

  http::Request req;
  req.Method = "GET";
  req.URL = "https://" + *host + ":" + std::to_string(kKubeletPort) + "/stats/summary";
  req.Headers = {{"Authorization", "Bearer " + tok->Reveal()}, {"Accept", "application/json"}};
  req.Timeout = kKubeletTimeout;
  req.FollowRedirects = false;
  // The body is collected here, reserved once from its announced length, so a summary costs its
  // own size and no more; reading stops one byte past the limit.
  const base::Error too_large = base::MakeError("kubelet summary too large");
  const base::Error not_read = base::MakeError("kubelet answer not read");
  std::string body;
  bool reserved = false;
  req.BodySink = [&](const http::Response& head, std::string_view piece) -> base::Status {
    if (head.Status != 200) return base::Fail(not_read);
    if (!reserved) {
      reserved = true;
      if (auto len = head.Header("Content-Length")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(len->c_str(), &end, 10);
        if (end != len->c_str()) {
          body.reserve(std::min<unsigned long long>(n, kMaxKubeletSummaryBytes + 1));
        }
      }
    }
    const size_t room = kMaxKubeletSummaryBytes + 1 - body.size();
    body.append(piece.substr(0, room));
    if (body.size() > kMaxKubeletSummaryBytes) return base::Fail(too_large);
    return base::Ok();
  };
  // The API client's one-shot client: its transport and trust settings.
  const http::Client& http = client.httpClient();
  auto resp = http.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) return base::Fail("kubelet stats HTTP " + std::to_string(resp->Status));
  if (body.size() > kMaxKubeletSummaryBytes) return base::Fail(too_large);
  if (resp->BodyError) return base::Fail(*resp->BodyError);

  nodeSummary summary;
  if (auto st = decode::Decode(body, summary); !st) return base::Fail(st.error());
  std::string().swap(body);

  storageUsage out = summarizeStorage(summary.Node.FS, summary.Pods);
  out.Filesystems["node:" + node.Metadata.Name] = summary.Node.FS;
  for (podStatsEntry& p : summary.Pods) {
    for (const volumeStats& v : p.Volumes) {
      if (!v.PVCRef) continue;
      std::string key = "pvc:" + v.PVCRef->Namespace + "/" + v.PVCRef->Name;
      out.Filesystems[key] = v.stats();
      // A later pod of the node overwrites an earlier one.
      out.VolumePods[key] = p.PodRef.Name;
    }
  }
  return out;
}

std::optional<double> trend(const std::vector<storagePoint>& samples) {
  if (samples.size() < 2) return std::nullopt;
  const double n = static_cast<double>(samples.size());
  const base::Time first = samples.front().At;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const storagePoint& p : samples) {
    const double x = hoursBetween(first, p.At);
    const double y = p.Available;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  if (!(d > 0)) return std::nullopt;
  const double slope = (n * sxy - sx * sy) / d;
  // Figures near the limits of a double can overflow the sums; such a slope says nothing.
  if (!std::isfinite(slope)) return std::nullopt;
  return slope;
}

std::optional<double> volumeFillRisk(const std::vector<storagePoint>& samples,
                                     double used_percent) {
  if (!(used_percent >= kVolumeMinUsedPercent) || samples.size() < kVolumeMinSamples) {
    return std::nullopt;
  }
  auto slope = trend(samples);
  if (!slope || !(*slope < 0)) return std::nullopt;
  const size_t n = samples.size();
  const size_t h = n / 2;
  std::vector<storagePoint> first(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(h) + 1);
  std::vector<storagePoint> second(samples.begin() + static_cast<ptrdiff_t>(h), samples.end());
  auto s1 = trend(first), s2 = trend(second);
  if (!s1 || !(*s1 < 0) || !s2 || !(*s2 < 0)) return std::nullopt;
  const storagePoint& oldest = samples.front();
  const storagePoint& newest = samples.back();
  if (!(oldest.Available - newest.Available >= kVolumeMinFallFraction * newest.Capacity)) {
    return std::nullopt;
  }
  const double hours = newest.Available / -*slope;
  if (!(hours <= kVolumeFullWithinHours)) return std::nullopt;
  return slope;
}

bool nodeDiskRisk(const std::vector<storagePoint>& samples, base::Time now, double used_percent) {
  if (used_percent >= kNodePressurePercent) return true;
  if (!(used_percent >= kNodeSustainedPercent)) return false;
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    const double used = it->Capacity > 0 ? (1 - it->Available / it->Capacity) * 100 : 0;
    if (!(used >= kNodeSustainedPercent)) return false;
    if (now - it->At >= kNodeSustainedFor) return true;
  }
  return false;
}

namespace {

// Adds a reading to its filesystem's history and gives the samples to judge it by; null when its
// statistics are unusable (its history goes) or the history holds as many filesystems as it
// tracks.
std::vector<storagePoint>* addReading(storageHistoryMap& history, const std::string& key,
                                      const filesystemStats& fs, base::Time now) {
  if (!usableStats(fs)) {
    history.erase(key);
    return nullptr;
  }
  auto it = history.find(key);
  if (it == history.end()) {
    if (history.size() >= kStorageFilesystemsTracked) return nullptr;
    it = history.emplace(key, std::vector<storagePoint>{}).first;
  }
  std::vector<storagePoint>& samples = it->second;
  const double capacity = *fs.CapacityBytes, available = *fs.AvailableBytes;
  if (!samples.empty()) {
    const storagePoint& newest = samples.back();
    if (newest.Capacity != capacity || now - newest.At > kStorageGap || now < newest.At) {
      samples.clear();
    }
  }
  const base::Time cutoff = now - kStorageWindow;
  samples.erase(samples.begin(),
                std::find_if(samples.begin(), samples.end(),
                             [&](const storagePoint& p) { return p.At >= cutoff; }));
  if (samples.empty() || now - samples.back().At >= kStorageSampleEvery) {
    samples.push_back({now, available, capacity});
  }
  if (samples.size() > kStorageSamplesKept) {
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<ptrdiff_t>(samples.size() - kStorageSamplesKept));
  }
  return &samples;
}

}  // namespace

forecastResult updateStorageForecast(storageHistoryMap& history,
                                     const std::map<std::string, filesystemStats>& filesystems,
                                     base::Time now) {
  return updateStorageForecast(history, filesystems, filesystems, now);
}

forecastResult updateStorageForecast(storageHistoryMap& history,
                                     const std::map<std::string, filesystemStats>& read,
                                     const std::map<std::string, filesystemStats>& known,
                                     base::Time now) {
  // A filesystem not reported this time keeps its history for a while (a node briefly
  // unreachable loses nothing), then it is dropped.
  for (auto it = history.begin(); it != history.end();) {
    const bool reported = known.contains(it->first);
    if (!reported && (it->second.empty() || now - it->second.back().At > kStorageGap)) {
      it = history.erase(it);
    } else {
      ++it;
    }
  }

  forecastResult out;
  for (const auto& [key, fs] : known) {
    // Only this cycle's readings add samples; one kept from an earlier cycle was added then.
    std::vector<storagePoint>* samples = nullptr;
    if (auto r = read.find(key); r != read.end()) {
      samples = addReading(history, key, r->second, now);
    } else if (auto h = history.find(key); h != history.end() && usableStats(fs)) {
      samples = &h->second;
    }
    if (samples == nullptr || samples->empty() || !usableStats(fs)) continue;

    storageRisk risk;
    risk.Key = key;
    risk.Capacity = *fs.CapacityBytes;
    risk.Available = *fs.AvailableBytes;
    risk.HistoryHours = hoursBetween(samples->front().At, now);
    const double used = *filesystemUsedPercent(fs);
    if (key.starts_with("node:")) {
      ++out.ForecastReady;
      if (nodeDiskRisk(*samples, now, used)) {
        risk.Reason = "pressure";
        out.AtRisk.push_back(std::move(risk));
      }
      continue;
    }
    if (now - samples->front().At < kVolumeMinHistory) continue;
    ++out.ForecastReady;
    if (auto slope = volumeFillRisk(*samples, used)) {
      risk.Reason = "filling";
      risk.ChangePerHour = *slope;
      out.AtRisk.push_back(std::move(risk));
    }
  }

  std::sort(out.AtRisk.begin(), out.AtRisk.end(), [](const storageRisk& a, const storageRisk& b) {
    const bool ap = a.Reason == "pressure", bp = b.Reason == "pressure";
    if (ap != bp) return ap;
    const double ha = a.hoursLeft(), hb = b.hoursLeft();
    if (ha != hb) return ha < hb;
    return a.Key < b.Key;
  });
  return out;
}

metrics::Labels storageRiskLabels(const storageRisk& risk,
                                  const std::map<std::string, std::string>& volume_pods) {
  metrics::Labels labels;
  labels["reason"] = risk.Reason;
  std::string_view key = risk.Key;
  if (key.starts_with("node:")) {
    labels["kind"] = "node";
    labels["name"] = std::string(key.substr(5));
    return labels;
  }
  labels["kind"] = "volume";
  if (key.starts_with("pvc:")) key.remove_prefix(4);
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    labels["name"] = std::string(key);
  } else {
    labels["namespace"] = std::string(key.substr(0, slash));
    labels["name"] = std::string(key.substr(slash + 1));
  }
  auto pod = volume_pods.find(risk.Key);
  if (pod != volume_pods.end() && !pod->second.empty()) labels["pod"] = pod->second;
  return labels;
}

}  // namespace stelvarin::collectors::k8s
