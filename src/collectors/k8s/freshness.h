#pragma once

// Which watch caches one collection cycle may trust.

#include <string_view>

namespace stelvarin::collectors::k8s {

// Which caches can be trusted in one cycle.
struct freshness {
  bool pods = false;
  bool nodes = false;
  bool replicaSets = false;
  bool deployments = false;
  bool statefulSets = false;
  bool daemonSets = false;
  bool jobs = false;
  bool cronJobs = false;
  bool pdbs = false;
  bool endpoints = false;
  bool cnpgClusters = false;
  bool cnpgPoolers = false;
  bool ingresses = false;
  bool core = false;  // every cache the health model needs

  bool workloads() const { return deployments && statefulSets && daemonSets; }
  // Pods are judged against their owners, so the owner caches must be current too.
  bool podView() const { return pods && replicaSets && workloads(); }
  // Whether the caches behind an observation kind are current; unknown kinds always are.
  bool covers(std::string_view kind) const;
  bool operator==(const freshness&) const = default;
};

}  // namespace stelvarin::collectors::k8s
