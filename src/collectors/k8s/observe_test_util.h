#pragma once

// Small cluster objects for the tests of observations, snapshots and metrics, written as the
// API server would describe them (only the members the rules read).

#include <string>

#include "base/time.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/collector.h"
#include "collectors/k8s/health.h"

namespace stelvarin::collectors::k8s::testobjects {

// 2025-03-01T12:00:00Z.
inline const base::Time kNow = base::FromUnixSeconds(1740830400);

inline ObjectMeta meta(const std::string& ns, const std::string& name,
                       const std::string& ownerKind = "", const std::string& ownerName = "",
                       const std::string& created = "2025-03-01T12:00:00Z") {
  ObjectMeta m;
  m.Namespace = ns;
  m.Name = name;
  m.UID = ns + "-" + name;
  m.CreationTimestamp = created;
  if (!ownerKind.empty()) m.OwnerReferences.push_back({ownerKind, ownerName, "u", true});
  return m;
}

inline Pod runningPod(const std::string& ns, const std::string& name, const std::string& ownerKind,
                      const std::string& ownerName,
                      const std::string& image = "registry.example/app:1.0") {
  Pod p;
  p.Metadata = meta(ns, name, ownerKind, ownerName);
  p.Spec.NodeName = "worker-1";
  p.Spec.Containers.push_back(Container{{}, "app", image});
  p.Status.Phase = "Running";
  ContainerStatus cs;
  cs.Name = "app";
  cs.Ready = true;
  cs.Image = image;
  cs.State.Running = ContainerStateRunning{"2025-03-01T11:00:00Z"};
  p.Status.ContainerStatuses.push_back(cs);
  return p;
}

inline Pod crashPod(const std::string& ns, const std::string& name, const std::string& ownerKind,
                    const std::string& ownerName, const std::string& reason = "CrashLoopBackOff",
                    int64_t restarts = 4) {
  Pod p = runningPod(ns, name, ownerKind, ownerName);
  ContainerStatus& cs = p.Status.ContainerStatuses[0];
  cs.Ready = false;
  cs.RestartCount = restarts;
  cs.State = ContainerState{};
  cs.State.Waiting = ContainerStateWaiting{reason, "back-off 5m0s restarting failed container"};
  return p;
}

inline Pod pendingPod(const std::string& ns, const std::string& name,
                      const std::string& created = "2025-03-01T12:00:00Z") {
  Pod p;
  p.Metadata = meta(ns, name, "", "", created);
  p.Spec.Containers.push_back(Container{{}, "app", "registry.example/app:1.0"});
  p.Status.Phase = "Pending";
  return p;
}

inline Node node(const std::string& name, const std::string& ready = "True",
                 const std::string& pressure = "") {
  Node n;
  n.Metadata = meta("", name);
  n.Status.Conditions.push_back({"Ready", ready, ready == "True" ? "KubeletReady" : "", ""});
  if (!pressure.empty()) n.Status.Conditions.push_back({pressure, "True", "", ""});
  return n;
}

inline Job failedJob(const std::string& ns, const std::string& name, const std::string& ownerKind,
                     const std::string& ownerName, const std::string& created) {
  Job j;
  j.Metadata = meta(ns, name, ownerKind, ownerName, created);
  j.Status.Failed = 1;
  j.Status.Conditions.push_back({"Failed", "True", "BackoffLimitExceeded",
                                 "Job has reached the specified backoff limit", ""});
  return j;
}

inline Job completeJob(const std::string& ns, const std::string& name, const std::string& ownerKind,
                       const std::string& ownerName, const std::string& created) {
  Job j;
  j.Metadata = meta(ns, name, ownerKind, ownerName, created);
  j.Status.Succeeded = 1;
  j.Status.Conditions.push_back({"Complete", "True", "", "", ""});
  return j;
}

inline workloadState deployment(const std::string& ns, const std::string& name, int64_t desired,
                                int64_t available) {
  return workloadState{"Deployment", ns, name, desired, available, desired, false};
}

inline workloadState statefulSet(const std::string& ns, const std::string& name, int64_t desired,
                                 int64_t available) {
  return workloadState{"StatefulSet", ns, name, desired, available, desired, false};
}

inline PodDisruptionBudget pdb(const std::string& ns, const std::string& name, int64_t desired,
                               int64_t current) {
  PodDisruptionBudget p;
  p.Metadata = meta(ns, name);
  p.Status.DesiredHealthy = desired;
  p.Status.CurrentHealthy = current;
  return p;
}

inline ReplicaSet replicaSet(const std::string& ns, const std::string& name,
                             const std::string& ownerKind, const std::string& ownerName) {
  ReplicaSet r;
  r.Metadata = meta(ns, name, ownerKind, ownerName);
  return r;
}

// A collector of the host given that finds no cluster, for the parts that need one but no API.
inline std::shared_ptr<Collector> inactiveCollector(const std::string& host = "node-1") {
  InClusterOptions outside;
  outside.getenv = [](const std::string&) { return std::nullopt; };
  return NewCollector(host, {WithInClusterOptions(outside)});
}

}  // namespace stelvarin::collectors::k8s::testobjects
