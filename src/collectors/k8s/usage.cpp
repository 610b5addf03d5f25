// Resource usage from the resource metrics API, quantities, and the usage and storage gauges.
#include "collectors/k8s/usage.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/thread.h"

namespace stelvarin::collectors::k8s {

namespace {

// Text is matched whole and case-sensitively, so "m" is a thousandth while "M" is a million.
struct suffix {
  std::string_view text;
  double factor;
};

constexpr suffix kIECSuffixes[] = {
    {"Ki", 0x1p10}, {"Mi", 0x1p20}, {"Gi", 0x1p30}, {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60},
};
// The entry with empty text lets a bare number such as "128" match with factor 1, so parseQuantity
// needs no separate case for a missing suffix.
constexpr suffix kSISuffixes[] = {
    {"n", 1e-9}, {"u", 1e-6}, {"m", 1e-3}, {"", 1},     {"k", 1e3},
    {"M", 1e6},  {"G", 1e9},  {"T", 1e12}, {"P", 1e15}, {"E", 1e18},
};

std::optional<double> factorOf(std::string_view s) {
  for (const suffix& x : kIECSuffixes) {
    if (x.text == s) return x.factor;
  }
  for (const suffix& x : kSISuffixes) {
    if (x.text == s) return x.factor;
  }
  return std::nullopt;
}

// A decimal number made of an optional sign, digits and at most one point (as a float parser
// reads it: "1.", ".5" and "-0" are numbers, "1.2.3", "+-1" and "." are not).
std::optional<double> parseDecimal(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped here. A second sign
  // has to be refused at this point, or "+-1" would go on to be read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // from_chars stops at the first character it can't use and still reports success: "1.2.3" yields
  // 1.2 with ptr at the second point. Only a parse that reaches the end counts, which also turns
  // away a lone ".".
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large to hold is no number.
    for (char c : s) {
      // A nonzero digit before the point means the value was too large. In "0." followed by 400
      // zeros and a 1, the loop reaches the point without meeting one, so the result is 0; a 1
      // followed by 400 zeros gives nothing.
      if (c == '.') break;
      if (c >= '1' && c <= '9') return std::nullopt;
    }
    return 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Both factors of a product can be finite and the product not: 1e300 with suffix "E" overflows to
// infinity and is refused here.
std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A missing entry and unreadable text both come back as nothing. Each caller decides what that
// means: zero for allocatable and container figures, a skipped item for node usage and database
// limits.
std::optional<double> quantityOf(const StringMap& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return parseQuantity(it->second);
}

// The raw text, for the log line about a reading that didn't parse; a missing entry shows as an
// empty string.
std::string usageText(const StringMap& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// The pointer is never read; its type only selects the overload. The description is a
// function-local static, built once on the first call and then shared by reference, as in the
// overloads below.
const decode::Type& decodeType(const metricsNodeItem*) {
  using T = metricsNodeItem;
  static const decode::RecordType<T> t("NodeMetrics",
                                       {
                                           decode::member("metadata", &T::Metadata),
                                           decode::member("usage", &T::Usage, &resourceMapType()),
                                       });
  return t;
}

const decode::Type& decodeType(const metricsNodeList*) {
  using T = metricsNodeList;
  static const decode::RecordType<T> t("NodeMetricsList", {decode::member("items", &T::Items)});
  return t;
}

const decode::Type& decodeType(const metricsContainer*) {
  using T = metricsContainer;
  static const decode::RecordType<T> t("ContainerMetrics",
                                       {
                                           decode::member("name", &T::Name),
                                           decode::member("usage", &T::Usage, &resourceMapType()),
                                       });
  return t;
}

const decode::Type& decodeType(const metricsPodItem*) {
  using T = metricsPodItem;
  static const decode::RecordType<T> t("PodMetrics",
                                       {
                                           decode::member("metadata", &T::Metadata),
                                           decode::member("containers", &T::Containers),
                                       });
  return t;
}

const decode::Type& decodeType(const metricsPodList*) {
  using T = metricsPodList;
  static const decode::RecordType<T> t("PodMetricsList", {decode::member("items", &T::Items)});
  return t;
}

// Splits the trimmed text after its leading run of signs, points and digits, then reads the rest
// as a table suffix or, failing that, an exponent. "250m" is 250 * 0.001 = 0.25, "1Gi" is
// 1073741824, and "12e3" matches no table and becomes 12 * 10^3 = 12000.
std::optional<double> parseQuantity(std::string_view text) {
  text = base::TrimSpace(text);
  size_t n = 0;
  // The scan accepts these characters in any order; parseDecimal then rejects a malformed run such
  // as "1-2".
  while (n < text.size() && (text[n] == '+' || text[n] == '-' || text[n] == '.' ||
                             (text[n] >= '0' && text[n] <= '9'))) {
    ++n;
  }
  if (n == 0) return std::nullopt;
  auto number = parseDecimal(text.substr(0, n));
  if (!number) return std::nullopt;
  std::string_view sfx = text.substr(n);
  // The tables first, so "Ei" is 2^60 and "E" 10^18 rather than exponents.
  if (auto f = factorOf(sfx)) return finite(*number * *f);
  // An exponent needs the letter and at least one more character. A lone "E" never gets here
  // because the table has already matched it.
  if (sfx.size() < 2 || (sfx.front() != 'e' && sfx.front() != 'E')) return std::nullopt;
  std::string_view digits = sfx.substr(1);
  // As in parseDecimal, from_chars reads "-2" but not "+3", so one plus is removed and a doubled
  // sign refused.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  }
  int64_t exp = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  // The digits must be used up entirely, so "1e3m" is no quantity, and neither is an exponent that
  // doesn't fit in 64 bits.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // Far outside a double's range either way; pow would only say 0 or infinity.
  if (exp > 400 || exp < -400) {
    if (*number == 0 || exp < 0) return 0.0;
    return std::nullopt;
  }
  // Exponents up to 400 still pass the check above although a double ends near 1.8e308, so the
  // result needs its own test: "1e400" becomes infinity and is refused.
  return finite(*number * std::pow(10.0, static_cast<double>(exp)));
}

// Takes the n highest by CPU, then adds those of the n highest by memory not yet taken. With
// distinct pods and n = 10 that gives 10 to 20 entries: 10 if both rankings agree, 20 if they
// share no pod.
std::vector<podUsage> topPods(const std::vector<podUsage>& pods, size_t n) {
  auto byKey = [](const podUsage& a, const podUsage& b) { return a.podKey() < b.podKey(); };
  if (pods.size() <= n) {
    std::vector<podUsage> all = pods;
    std::sort(all.begin(), all.end(), byKey);
    return all;
  }
  // Ranking moves pointers into pods rather than the records with their strings; only picked pods
  // are copied.
  std::vector<const podUsage*> order;
  order.reserve(pods.size());
  for (const podUsage& p : pods) order.push_back(&p);
  std::set<std::pair<std::string, std::string>> chosen;
  std::vector<podUsage> out;
  auto pick = [&](auto higher) {
    // Only the first n places are put in order. The early return above guarantees more than n
    // pods, so the middle iterator stays inside the vector. The second pick reorders the same
    // vector, and the order left by the first has no effect on it.
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(n), order.end(),
                      [&](const podUsage* a, const podUsage* b) {
                        if (higher(*a, *b)) return true;
                        if (higher(*b, *a)) return false;
                        return a->podKey() < b->podKey();
                      });
    for (size_t i = 0; i < n; ++i) {
      if (chosen.emplace(order[i]->Namespace, order[i]->Name).second) out.push_back(*order[i]);
    }
  };
  pick([](const podUsage& a, const podUsage& b) { return a.Usage.CPUCores > b.Usage.CPUCores; });
  pick([](const podUsage& a, const podUsage& b) { return a.Usage.MemBytes > b.Usage.MemBytes; });
  // The picks append CPU leaders first and memory additions after them, so the result has to be
  // sorted again by key.
  std::sort(out.begin(), out.end(), byKey);
  return out;
}

// Works in two passes: the memory limit of each eligible instance pod is gathered by key, then the
// measured pods are looked up against it. A pod with two containers limited to 1Gi each and using
// 1.5Gi stands at 75 percent.
std::optional<double> databaseMemoryPercent(const std::vector<podUsage>& usage,
                                            const objectList<Pod>& pods) {
  std::unordered_map<std::string, double> limits;
  for (const Pod& p : pods) {
    auto role = p.Metadata.Labels.find("cnpg.io/podRole");
    if (role == p.Metadata.Labels.end() || role->second != "instance") continue;
    // Without this, a pod with no containers would pass the loop below untouched and be stored
    // with a limit of 0.
    if (p.Spec.Containers.empty()) continue;
    double sum = 0;
    bool ok = true;
    for (const Container& c : p.Spec.Containers) {
      auto limit = quantityOf(c.Resources.Limits, "memory");
      // One missing, unreadable, zero or negative limit rules out the whole pod. A sum over the
      // remaining containers would be set against the use of all of them and overstate the
      // percentage.
      if (!limit || !(*limit > 0)) {
        ok = false;
        break;
      }
      sum += *limit;
    }
    // The key must have the same form as podUsage::podKey, which the lookup below uses.
    if (ok && std::isfinite(sum)) limits[p.Metadata.Namespace + "/" + p.Metadata.Name] = sum;
  }
  std::optional<double> best;
  for (const podUsage& u : usage) {
    auto it = limits.find(u.podKey());
    if (it == limits.end()) continue;
    const double pct = u.Usage.MemBytes / it->second * 100;
    if (std::isfinite(pct) && (!best || pct > *best)) best = pct;
  }
  return best;
}

usageCollection::usageCollection(std::string hostname, base::Duration retryWait, log::Logger logger)
    : logger_(std::move(logger)),
      builder_(std::move(hostname), base::Now()),
      retryWait_(retryWait) {}

// The two lists are not equal in weight. Without node metrics the report comes back with Collected
// false and emitUsage produces nothing; without pod metrics the node figures and totals stand and
// only the namespace and pod parts stay empty.
usageReport usageCollection::collectUsage(const base::Context& ctx, const Client& client,
                                          const objectList<Node>& nodes,
                                          const namespaceFilter& skip) {
  usageReport report;
  metricsNodeList nodeList;
  if (auto st = client.List(ctx, kNodeMetricsPath, nodeList); !st) {
    logger_.Debug(
        "kubernetes: node metrics unavailable",
        {{"path", kNodeMetricsPath},
         log::ErrAttr(st.error()),
         {"hint", "metrics-server not installed, or the agent lacks metrics.k8s.io RBAC"}});
    return report;
  }
  report.Collected = true;

  std::unordered_map<std::string, nodeUsage> cached;
  cached.reserve(nodes.size());
  for (const Node& n : nodes) {
    // The metrics items are read for use only, so what a node offers is taken from its Node object
    // and joined by name. An absent or unreadable quantity becomes 0, which emitUsage takes as
    // unknown and reports no percentage for.
    nodeUsage& u = cached[n.Metadata.Name];
    u.AllocCPUCores = quantityOf(n.Status.Allocatable, "cpu").value_or(0);
    u.AllocMemBytes = quantityOf(n.Status.Allocatable, "memory").value_or(0);
    u.StorageBytes = quantityOf(n.Status.Capacity, "ephemeral-storage").value_or(0);
  }
  for (const metricsNodeItem& item : nodeList.Items) {
    auto it = cached.find(item.Metadata.Name);
    // A measured node absent from the node list is still reported, with zeros for what it offers.
    nodeUsage u = it == cached.end() ? nodeUsage{} : it->second;
    u.Name = item.Metadata.Name;
    auto cpu = quantityOf(item.Usage, "cpu");
    auto mem = quantityOf(item.Usage, "memory");
    // Both figures are required, and the item is skipped before any total changes; otherwise the
    // node's allocatable amounts would count without its use and lower the cluster percentages.
    if (!cpu || !mem) {
      logger_.Debug("kubernetes: unreadable node usage",
                    {{"node", u.Name},
                     {"cpu", usageText(item.Usage, "cpu")},
                     {"memory", usageText(item.Usage, "memory")}});
      continue;
    }
    u.Usage = {*cpu, *mem};
    report.UsedCPU += u.Usage.CPUCores;
    report.UsedMem += u.Usage.MemBytes;
    report.AllocCPU += u.AllocCPUCores;
    report.AllocMem += u.AllocMemBytes;
    report.Nodes.push_back(std::move(u));
  }
  std::sort(report.Nodes.begin(), report.Nodes.end(),
            [](const nodeUsage& a, const nodeUsage& b) { return a.Name < b.Name; });

  metricsPodList podList;
  if (auto st = client.List(ctx, kPodMetricsPath, podList); !st) {
    logger_.Debug("kubernetes: pod metrics unavailable", {log::ErrAttr(st.error())});
    return report;
  }
  report.Pods.reserve(podList.Items.size());
  for (const metricsPodItem& item : podList.Items) {
    // An unset filter excludes no namespace.
    if (skip && skip(item.Metadata.Namespace)) continue;
    podUsage p{item.Metadata.Namespace, item.Metadata.Name, {}};
    for (const metricsContainer& c : item.Containers) {
      // Unlike a node, a pod is kept when a container's figure can't be read; that container adds
      // 0.
      p.Usage.CPUCores += quantityOf(c.Usage, "cpu").value_or(0);
      p.Usage.MemBytes += quantityOf(c.Usage, "memory").value_or(0);
    }
    // Namespace totals cover every pod kept, not just the top ones. They are added before p is
    // moved into the report.
    resourceUsage& ns = report.Namespaces[p.Namespace];
    ns.CPUCores += p.Usage.CPUCores;
    ns.MemBytes += p.Usage.MemBytes;
    report.Pods.push_back(std::move(p));
  }
  report.TopPods = topPods(report.Pods, kTopPods);
  return report;
}

// Storage gauges depend on r.Collected too: with no node metrics, the result is empty even if
// storage was read.
std::vector<metrics::Metric> usageCollection::emitUsage(base::Time now, const usageReport& r) {
  std::vector<metrics::Metric> out;
  if (!r.Collected) return out;
  builder_.WithTimestamp(now);
  // Sums of very large quantities can overflow; a value that is not finite is left out.
  auto gauge = [&](const char* name, double value, metrics::Labels labels = {}) {
    if (!std::isfinite(value)) return;
    out.push_back(labels.empty() ? builder_.Gauge(name, value)
                                 : builder_.GaugeWithLabels(name, value, std::move(labels)));
  };
  gauge("k8s_cpu_cores_used", r.UsedCPU);
  gauge("k8s_memory_bytes_used", r.UsedMem);
  const storageUsage& s = r.Storage;
  if (s.Collected) {
    gauge("k8s_storage_nodes_unreachable", static_cast<double>(s.FailedNodes));
    gauge("k8s_storage_forecast_ready", static_cast<double>(s.ForecastReady));
    gauge("k8s_storage_exhaustion_within_7d", static_cast<double>(s.AtRisk.size()));
    // The count above covers the whole AtRisk list, while detailed series stop after the first
    // kStorageRiskSeries entries, which bounds the number of label sets.
    for (size_t i = 0; i < s.AtRisk.size() && i < kStorageRiskSeries; ++i) {
      const storageRisk& risk = s.AtRisk[i];
      const metrics::Labels labels = storageRiskLabels(risk, s.VolumePods);
      gauge("k8s_storage_risk_capacity_bytes", risk.Capacity, labels);
      gauge("k8s_storage_risk_available_bytes", risk.Available, labels);
      gauge("k8s_storage_risk_change_bytes_per_hour", risk.ChangePerHour, labels);
      gauge("k8s_storage_risk_history_hours", risk.HistoryHours, labels);
    }
  }
  if (s.NodePercent) gauge("k8s_node_max_disk_percent", *s.NodePercent);
  if (s.PVCPercent) gauge("k8s_pvc_max_disk_percent", *s.PVCPercent);
  if (r.DatabaseMemoryPercent) gauge("k8s_cnpg_max_memory_percent", *r.DatabaseMemoryPercent);
  // A zero total means no allocatable amount is known; the check also keeps the division below
  // from having a zero divisor.
  if (r.AllocCPU > 0) {
    gauge("k8s_cpu_cores_allocatable", r.AllocCPU);
    gauge("k8s_cpu_usage_percent", r.UsedCPU / r.AllocCPU * 100);
  }
  if (r.AllocMem > 0) {
    gauge("k8s_memory_bytes_allocatable", r.AllocMem);
    gauge("k8s_memory_usage_percent", r.UsedMem / r.AllocMem * 100);
  }
  std::optional<double> maxMem;
  for (const nodeUsage& n : r.Nodes) {
    if (!(n.AllocMemBytes > 0)) continue;
    const double pct = n.Usage.MemBytes / n.AllocMemBytes * 100;
    if (!maxMem || pct > *maxMem) maxMem = pct;
  }
  if (maxMem) gauge("k8s_node_max_memory_percent", *maxMem);
  for (const nodeUsage& n : r.Nodes) {
    gauge("k8s_node_cpu_cores", n.Usage.CPUCores, {{"node", n.Name}});
    gauge("k8s_node_memory_bytes", n.Usage.MemBytes, {{"node", n.Name}});
    if (n.AllocCPUCores > 0) {
      gauge("k8s_node_cpu_percent", n.Usage.CPUCores / n.AllocCPUCores * 100, {{"node", n.Name}});
    }
    if (n.AllocMemBytes > 0) {
      gauge("k8s_node_memory_percent", n.Usage.MemBytes / n.AllocMemBytes * 100,
            {{"node", n.Name}});
    }
    if (n.StorageBytes > 0) {
      gauge("k8s_node_storage_capacity_bytes", n.StorageBytes, {{"node", n.Name}});
    }
  }
  for (const auto& [ns, u] : r.Namespaces) {
    gauge("k8s_ns_cpu_cores", u.CPUCores, {{"namespace", ns}});
    gauge("k8s_ns_memory_bytes", u.MemBytes, {{"namespace", ns}});
  }
  // Only the selected pods get their own series, at most 2 * kTopPods = 20 pods with two gauges
  // each.
  for (const podUsage& p : r.TopPods) {
    gauge("k8s_pod_cpu_cores", p.Usage.CPUCores, {{"namespace", p.Namespace}, {"pod", p.Name}});
    gauge("k8s_pod_memory_bytes", p.Usage.MemBytes, {{"namespace", p.Namespace}, {"pod", p.Name}});
  }
  return out;
}

// Runs in three stages: choose the nodes, fetch them in parallel without holding mu_, then take
// mu_ to update the kept readings and the forecast. Two merges are built, one of this cycle's
// readings alone and one of the latest kept reading per node.
storageUsage usageCollection::collectStorage(const base::Context& ctx, const Client& client,
                                             const objectList<Node>& nodes, base::Time now) {
  storageUsage merged;
  merged.Collected = true;

  // The nodes in name order, from a cursor that moves on by the per-cycle limit, so in a larger
  // cluster every node is measured in turn.
  std::vector<const Node*> sorted;
  sorted.reserve(nodes.size());
  for (const Node& n : nodes) sorted.push_back(&n);
  std::sort(sorted.begin(), sorted.end(),
            [](const Node* a, const Node* b) { return a->Metadata.Name < b->Metadata.Name; });
  std::vector<const Node*> asked = sorted;
  if (sorted.size() > kStorageNodesPerCycle) {
    // Nodes passed over this cycle count in FailedNodes from the start: with 80 nodes and 32
    // asked, it begins at 48 before any fetch fails.
    merged.FailedNodes = static_cast<int64_t>(sorted.size() - kStorageNodesPerCycle);
    size_t start = 0;
    {
      std::lock_guard lock(mu_);
      // The remainder is taken again because the node count may have shrunk since the cursor was
      // stored. With 80 nodes and 32 per cycle the starts run 0, 32, 64, and then 16, as the third
      // round wraps past the end.
      start = storageCursor_ % sorted.size();
      storageCursor_ = (start + kStorageNodesPerCycle) % sorted.size();
    }
    asked.clear();
    for (size_t i = 0; i < kStorageNodesPerCycle; ++i) {
      asked.push_back(sorted[(start + i) % sorted.size()]);
    }
  }

  // Each task keeps its own node's reading; failures are counted and logged as they come.
  std::vector<std::optional<storageUsage>> readings(asked.size());
  std::mutex fail_mu;
  std::atomic<size_t> next{0};
  const base::Duration wait = retryWait_;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < asked.size(); i = next.fetch_add(1)) {
      const Node& node = *asked[i];
      auto res = retryOnce(
          ctx, [&] { return nodeStorage(client, ctx, node); }, wait);
      if (res) {
        readings[i] = std::move(*res);
        continue;
      }
      // Workers share the failure count, so it is changed only under fail_mu while they run.
      std::lock_guard lock(fail_mu);
      ++merged.FailedNodes;
      logger_.Debug("kubernetes: kubelet storage unavailable",
                    {{"node", node.Metadata.Name}, log::ErrAttr(res.error())});
    }
  };
  // At most kStorageFetchSlots fetches at once: that many workers take the nodes in turn.
  std::vector<std::thread> workers;
  const size_t count = std::min(kStorageFetchSlots, asked.size());
  for (size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&work] {
        base::SetThreadName("stv-k8s-kubelet");
        work();
      });
    } catch (const std::system_error&) {
      break;  // the workers running take the nodes left
    }
  }
  // Covers the case where no thread could be started: the calling thread then fetches every node
  // itself. With no nodes to ask, it returns at once.
  if (workers.empty()) work();
  // The workers hold references to locals of this function and write into readings, so all must
  // have ended before the results are read.
  for (std::thread& t : workers) t.join();

  // This cycle's readings add to the history.
  storageUsage read;
  // Has to come before the loop that moves the readings into storageReadings_, since it needs
  // their contents.
  for (const auto& r : readings) {
    if (r) mergeNodeStorage(read, *r);
  }

  std::lock_guard lock(mu_);
  // Each node's last reading counts for as long as a history outlives silence, so that a cluster
  // with more nodes than are asked per cycle is judged over all of them every cycle; a node that
  // left the cluster, and a reading from before the clock went back, count no more.
  for (size_t i = 0; i < asked.size(); ++i) {
    if (readings[i]) storageReadings_[asked[i]->Metadata.Name] = {now, std::move(*readings[i])};
  }
  // The views point into the names of the caller's nodes, which outlive this set.
  std::unordered_set<std::string_view> present;
  for (const Node* n : sorted) present.insert(n->Metadata.Name);
  std::erase_if(storageReadings_, [&](const auto& entry) {
    const base::Time at = entry.second.at;
    return !present.contains(entry.first) || now - at > kStorageGap || now < at;
  });
  // The map is walked in name order, so the merge order doesn't depend on which fetch finished
  // first.
  for (const auto& [name, reading] : storageReadings_) mergeNodeStorage(merged, reading.storage);

  if (!storageHistory_) storageHistory_.emplace();
  forecastResult f =
      updateStorageForecast(*storageHistory_, read.Filesystems, merged.Filesystems, now);
  merged.ForecastReady = f.ForecastReady;
  merged.AtRisk = std::move(f.AtRisk);
  return merged;
}

// The copy is made while mu_ is held, so the caller can read it without the lock during a later
// collection.
std::optional<storageHistoryMap> usageCollection::storageHistory() const {
  std::lock_guard lock(mu_);
  return storageHistory_;
}

}  // namespace stelvarin::collectors::k8s
