#pragma once

// What the Kubernetes collector follows and reports beyond the core kinds (Pods, Nodes,
// ReplicaSets, Deployments, StatefulSets, DaemonSets), which it always follows.

namespace stelvarin::collectors::k8s {

struct capabilities {
  bool jobs = true;          // Jobs and CronJobs
  bool availability = true;  // PodDisruptionBudgets and EndpointSlices
  bool resources = true;     // node and pod resource usage, and storage
  bool cnpg = true;          // CloudNativePG Clusters and Poolers
  bool ingress = true;       // Ingresses and the ingress controllers' figures
  bool ingressLogs = false;  // the ingress controllers' access logs
  bool operator==(const capabilities&) const = default;
};

}  // namespace stelvarin::collectors::k8s
