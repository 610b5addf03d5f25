#pragma once

// Node and volume storage read from the kubelets' stats summaries, and the forecast that warns
// before a node disk or a claimed volume runs full: a short in-memory history of every
// filesystem's free space, judged each cycle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/objects.h"
#include "metrics/labels.h"

namespace stelvarin::collectors::k8s {

using namespace std::chrono_literals;

// Nodes asked per collection, and summaries fetched at once.
inline constexpr size_t kStorageNodesPerCycle = 32;
inline constexpr size_t kStorageFetchSlots = 4;
inline constexpr base::Duration kKubeletTimeout = 4s;
inline constexpr size_t kMaxKubeletSummaryBytes = size_t{4} << 20;
inline constexpr int kKubeletPort = 10250;
// History: a sample at most every 15 min over 72 h, 289 samples per filesystem, 2048 filesystems.
inline constexpr base::Duration kStorageSampleEvery = 15min;
inline constexpr base::Duration kStorageWindow = 72h;
inline constexpr size_t kStorageSamplesKept = 289;
inline constexpr size_t kStorageFilesystemsTracked = 2048;
// A gap or silence longer than this restarts a history.
inline constexpr base::Duration kStorageGap = 30min;
// Node pressure: at least 90 % now, or at least 85 % for at least 30 min.
inline constexpr double kNodePressurePercent = 90;
inline constexpr double kNodeSustainedPercent = 85;
inline constexpr base::Duration kNodeSustainedFor = 30min;
// A volume forecast needs 24 h and 8 samples of history and at least 50 % used, a fall of at
// least 1 % of the capacity, and full within 168 h.
inline constexpr base::Duration kVolumeMinHistory = 24h;
inline constexpr size_t kVolumeMinSamples = 8;
inline constexpr double kVolumeMinUsedPercent = 50;
inline constexpr double kVolumeMinFallFraction = 0.01;
inline constexpr double kVolumeFullWithinHours = 168;
// Hours to full of a risk whose free space is not falling (for ordering only).
inline constexpr double kNoFallHoursLeft = 168000;
// Risks sent as labelled series.
inline constexpr size_t kStorageRiskSeries = 20;

// Kubelet stats summary, only the members read.
struct filesystemStats {
  std::optional<double> CapacityBytes;
  std::optional<double> AvailableBytes;
  bool operator==(const filesystemStats&) const = default;
};

struct pvcReference {
  std::string Name;
  std::string Namespace;
  bool operator==(const pvcReference&) const = default;
};

// A pod's volume: its filesystem figures at the same level as the claim reference.
struct volumeStats {
  std::optional<double> CapacityBytes;
  std::optional<double> AvailableBytes;
  std::optional<pvcReference> PVCRef;
  filesystemStats stats() const { return {CapacityBytes, AvailableBytes}; }
  bool operator==(const volumeStats&) const = default;
};

struct podReference {
  std::string Name;
  bool operator==(const podReference&) const = default;
};

struct podStatsEntry {
  podReference PodRef;
  std::vector<volumeStats> Volumes;
  bool operator==(const podStatsEntry&) const = default;
};

struct nodeStats {
  filesystemStats FS;
  bool operator==(const nodeStats&) const = default;
};

struct nodeSummary {
  nodeStats Node;
  std::vector<podStatsEntry> Pods;
  bool operator==(const nodeSummary&) const = default;
};

const decode::Type& decodeType(const filesystemStats*);
const decode::Type& decodeType(const pvcReference*);
const decode::Type& decodeType(const volumeStats*);
const decode::Type& decodeType(const podReference*);
const decode::Type& decodeType(const podStatsEntry*);
const decode::Type& decodeType(const nodeStats*);
const decode::Type& decodeType(const nodeSummary*);

// Both figures present, a capacity above 0 and 0 <= available <= capacity.
bool usableStats(const filesystemStats& fs);
// The used percentage of usable statistics, else nothing.
std::optional<double> filesystemUsedPercent(const filesystemStats& fs);

// One history sample.
struct storagePoint {
  base::Time At;
  double Available = 0;
  double Capacity = 0;
  bool operator==(const storagePoint&) const = default;
};

using storageHistoryMap = std::unordered_map<std::string, std::vector<storagePoint>>;

struct storageRisk {
  std::string Key;     // "node:<name>" or "pvc:<namespace>/<name>"
  std::string Reason;  // "pressure" or "filling"
  double Capacity = 0;
  double Available = 0;
  double ChangePerHour = 0;  // bytes per hour, negative while filling; 0 for "pressure"
  double HistoryHours = 0;   // from the oldest kept sample to now
  // Available / -ChangePerHour while falling, else kNoFallHoursLeft.
  double hoursLeft() const;
  bool operator==(const storageRisk&) const = default;
};

// The result of one storage collection.
struct storageUsage {
  bool Collected = false;
  std::optional<double> NodePercent;  // the fullest node filesystem
  std::optional<double> PVCPercent;   // the fullest claimed volume
  int64_t FailedNodes = 0;            // not read, plus nodes beyond the per-cycle limit
  std::map<std::string, filesystemStats> Filesystems;
  std::map<std::string, std::string> VolumePods;  // claim key to a pod mounting it
  int64_t ForecastReady = 0;
  std::vector<storageRisk> AtRisk;
};

// The host part of a node's kubelet URL: its first "InternalIP" that parses as an IP address
// and is neither loopback (IPv4-mapped included) nor unspecified, IPv6 in brackets.
std::optional<std::string> kubeletHost(const Node& node);

// Reads one node's stats summary from its kubelet (4 s, bearer token, no redirect followed,
// only 200, at most 4 MiB) and gives its percentages, filesystems and volume pods.
base::Result<storageUsage> nodeStorage(const Client& client, const base::Context& ctx,
                                       const Node& node);

// Adds one node's reading to a merged one: its filesystems (a claim seen from two nodes keeps the
// smaller free space), its volume pods (a later node's replaces an earlier one's) and the higher
// of each percentage.
void mergeNodeStorage(storageUsage& into, const storageUsage& node);

// The two percentages of one node's summary.
storageUsage summarizeStorage(const filesystemStats& node_fs,
                              const std::vector<podStatsEntry>& pods);

struct forecastResult {
  int64_t ForecastReady = 0;
  std::vector<storageRisk> AtRisk;
};

// Adds this cycle's readings to the history and judges every filesystem.
forecastResult updateStorageForecast(storageHistoryMap& history,
                                     const std::map<std::string, filesystemStats>& filesystems,
                                     base::Time now);
// The same when not every filesystem was read this cycle: the readings of read add to the
// history, and every filesystem of known (read and the last readings kept from earlier cycles) is
// judged by its history and the figures known holds for it.
forecastResult updateStorageForecast(storageHistoryMap& history,
                                     const std::map<std::string, filesystemStats>& read,
                                     const std::map<std::string, filesystemStats>& known,
                                     base::Time now);

// The least-squares slope of available bytes over time, in bytes per hour.
std::optional<double> trend(const std::vector<storagePoint>& samples);
// The slope of a volume that will be full within a week, else nothing.
std::optional<double> volumeFillRisk(const std::vector<storagePoint>& samples, double used_percent);
// Whether a node filesystem is under pressure now.
bool nodeDiskRisk(const std::vector<storagePoint>& samples, base::Time now, double used_percent);
// The labels of a risk's gauges: "reason", "kind", "name", and for volumes "namespace" and
// "pod" when known.
metrics::Labels storageRiskLabels(const storageRisk& risk,
                                  const std::map<std::string, std::string>& volume_pods);

}  // namespace stelvarin::collectors::k8s
