#pragma once

// The records that objects of the Kubernetes API server decode into. Each holds exactly the
// members the agent reads; every other member of an API object is dropped while decoding (see
// decode.h for the rules). Time stamps and resource quantities stay the API's text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/k8s/api/decode.h"

namespace stelvarin::collectors::k8s {

using StringMap = std::map<std::string, std::string>;

// Namespace test of the collector: true for an excluded namespace. An empty filter excludes
// nothing.
using namespaceFilter = std::function<bool(std::string_view ns)>;

struct OwnerReference {
  std::string Kind;
  std::string Name;
  std::string UID;
  std::optional<bool> Controller;
  bool operator==(const OwnerReference&) const = default;
};

// Of an object's labels only the keys some part of the agent reads are kept (keptLabelKey), at
// most kMaxKeptLabels of them and kMaxKeptLabelBytes of keys and values together; the others are
// skipped while decoding. (Annotations are read nowhere and not decoded at all.) Anyone who may
// create objects chooses their labels, and the API server bounds an object's size, not the
// number of its labels.
inline constexpr size_t kMaxKeptLabels = 64;
inline constexpr size_t kMaxKeptLabelBytes = size_t{16} << 10;

// The label keys read: app.kubernetes.io/* (ingress controllers and their versions), cnpg.io/*
// (CloudNativePG instance and pooler pods), node-role.kubernetes.io/* (node roles),
// kubernetes.io/service-name (an EndpointSlice's service) and component (CronJobs that back up a
// database). A reader of another label adds it here.
bool keptLabelKey(std::string_view key);

// Of the resource maps (a node's capacity and allocatable, a container's limits, the usage of
// the resource metrics API) only the resources the agent reads are kept (keptResourceKey), at
// most kMaxKeptResources of them and kMaxKeptResourceBytes of names and quantities together;
// the others are skipped while decoding. A tenant may name extended resources freely, and a node
// or an API server may list any number of them.
inline constexpr size_t kMaxKeptResources = 4;
inline constexpr size_t kMaxKeptResourceBytes = 512;

// The resources kept: cpu, memory (node and pod usage, allocatable, database memory limits),
// ephemeral-storage (a node's storage capacity) and pods (a node's pod capacity). A reader of
// another resource adds it here.
bool keptResourceKey(std::string_view key);
// The decoding type of such a resource map.
const decode::Type& resourceMapType();

struct ObjectMeta {
  std::string Name;
  std::string Namespace;  // empty for cluster-scoped kinds
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  StringMap Labels;  // the kept keys only
  std::vector<OwnerReference> OwnerReferences;
  std::string CreationTimestamp;
  std::optional<std::string> DeletionTimestamp;  // present while the object is being deleted
  bool operator==(const ObjectMeta&) const = default;
};

// Pod

struct ResourceRequirements {
  StringMap Limits;  // resource name to quantity text, the kept resources only
  bool operator==(const ResourceRequirements&) const = default;
};

struct Container {
  ResourceRequirements Resources;
  std::string Name;
  std::string Image;
  bool operator==(const Container&) const = default;
};

struct PodSpec {
  std::string NodeName;
  std::vector<Container> Containers;
  bool operator==(const PodSpec&) const = default;
};

struct PodCondition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;
  bool operator==(const PodCondition&) const = default;
};

struct ContainerStateWaiting {
  std::string Reason;
  std::string Message;
  bool operator==(const ContainerStateWaiting&) const = default;
};

struct ContainerStateTerminated {
  std::string Reason;
  std::string Message;
  int64_t ExitCode = 0;
  bool operator==(const ContainerStateTerminated&) const = default;
};

struct ContainerStateRunning {
  std::string StartedAt;
  bool operator==(const ContainerStateRunning&) const = default;
};

struct ContainerState {
  std::optional<ContainerStateWaiting> Waiting;
  std::optional<ContainerStateTerminated> Terminated;
  std::optional<ContainerStateRunning> Running;
  bool operator==(const ContainerState&) const = default;
};

struct ContainerStatus {
  std::string Name;
  bool Ready = false;
  int64_t RestartCount = 0;
  std::string Image;
  ContainerState State;
  ContainerState LastState;
  bool operator==(const ContainerStatus&) const = default;
};

struct PodStatus {
  std::string PodIP;
  std::string Phase;
  std::string Reason;
  std::string Message;
  std::vector<PodCondition> Conditions;
  std::vector<ContainerStatus> ContainerStatuses;
  std::vector<ContainerStatus> InitContainerStatuses;
  std::string StartTime;
  bool operator==(const PodStatus&) const = default;
};

struct Pod {
  ObjectMeta Metadata;
  PodSpec Spec;
  PodStatus Status;
  // "pod|" namespace "|" name.
  std::string key() const;
  bool operator==(const Pod&) const = default;
};

// Node

struct NodeSpec {
  bool Unschedulable = false;
  bool operator==(const NodeSpec&) const = default;
};

struct NodeAddress {
  std::string Type;
  std::string Address;
  bool operator==(const NodeAddress&) const = default;
};

struct NodeCondition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;
  bool operator==(const NodeCondition&) const = default;
};

struct NodeSystemInfo {
  std::string KubeletVersion;
  std::string OSImage;
  bool operator==(const NodeSystemInfo&) const = default;
};

struct NodeStatus {
  std::vector<NodeAddress> Addresses;
  std::vector<NodeCondition> Conditions;
  NodeSystemInfo NodeInfo;
  StringMap Capacity;     // resource name to quantity text, the kept resources only
  StringMap Allocatable;  // resource name to quantity text, the kept resources only
  bool operator==(const NodeStatus&) const = default;
};

struct Node {
  ObjectMeta Metadata;
  NodeSpec Spec;
  NodeStatus Status;
  // "node|" name.
  std::string key() const;
  bool operator==(const Node&) const = default;
};

// Workloads

struct ReplicaSet {
  ObjectMeta Metadata;
  // namespace "/" name, the form in which a pod's owner is looked up.
  std::string key() const;
  bool operator==(const ReplicaSet&) const = default;
};

struct DeploymentSpec {
  std::optional<int64_t> Replicas;
  bool operator==(const DeploymentSpec&) const = default;
};

struct WorkloadCondition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;
  bool operator==(const WorkloadCondition&) const = default;
};

struct DeploymentStatus {
  int64_t Replicas = 0;
  int64_t AvailableReplicas = 0;
  int64_t ReadyReplicas = 0;
  int64_t UpdatedReplicas = 0;
  int64_t ObservedGeneration = 0;
  std::vector<WorkloadCondition> Conditions;
  bool operator==(const DeploymentStatus&) const = default;
};

struct Deployment {
  ObjectMeta Metadata;
  DeploymentSpec Spec;
  DeploymentStatus Status;
  // "Deployment|" namespace "|" name.
  std::string key() const;
  bool operator==(const Deployment&) const = default;
};

struct StatefulSetStatus {
  int64_t Replicas = 0;
  int64_t AvailableReplicas = 0;
  int64_t ReadyReplicas = 0;
  int64_t UpdatedReplicas = 0;
  int64_t ObservedGeneration = 0;
  bool operator==(const StatefulSetStatus&) const = default;
};

struct StatefulSet {
  ObjectMeta Metadata;
  DeploymentSpec Spec;
  StatefulSetStatus Status;
  // "StatefulSet|" namespace "|" name.
  std::string key() const;
  bool operator==(const StatefulSet&) const = default;
};

struct DaemonSetStatus {
  int64_t DesiredNumberScheduled = 0;
  int64_t NumberAvailable = 0;
  int64_t NumberReady = 0;
  int64_t UpdatedNumberScheduled = 0;
  int64_t ObservedGeneration = 0;
  bool operator==(const DaemonSetStatus&) const = default;
};

struct DaemonSet {
  ObjectMeta Metadata;
  DaemonSetStatus Status;
  // "DaemonSet|" namespace "|" name.
  std::string key() const;
  bool operator==(const DaemonSet&) const = default;
};

// Batch

struct JobCondition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;
  std::string LastTransitionTime;
  bool operator==(const JobCondition&) const = default;
};

struct JobStatus {
  int64_t Active = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  std::vector<JobCondition> Conditions;
  bool operator==(const JobStatus&) const = default;
};

struct Job {
  ObjectMeta Metadata;
  JobStatus Status;
  // "job|" namespace "|" name.
  std::string key() const;
  bool operator==(const Job&) const = default;
};

struct CronJobSpec {
  std::string Schedule;  // cron text
  std::optional<std::string> TimeZone;
  std::optional<bool> Suspend;
  bool operator==(const CronJobSpec&) const = default;
};

struct ObjectReference {
  std::string Name;
  std::string Namespace;
  bool operator==(const ObjectReference&) const = default;
};

struct CronJobStatus {
  std::vector<ObjectReference> Active;
  std::string LastScheduleTime;
  std::string LastSuccessfulTime;
  bool operator==(const CronJobStatus&) const = default;
};

struct CronJob {
  ObjectMeta Metadata;
  CronJobSpec Spec;
  CronJobStatus Status;
  // "cronjob|" namespace "|" name.
  std::string key() const;
  bool operator==(const CronJob&) const = default;
};

// Availability

struct PDBStatus {
  int64_t CurrentHealthy = 0;
  int64_t DesiredHealthy = 0;
  int64_t DisruptionsAllowed = 0;
  int64_t ExpectedPods = 0;
  int64_t ObservedGeneration = 0;
  bool operator==(const PDBStatus&) const = default;
};

struct PodDisruptionBudget {
  ObjectMeta Metadata;
  PDBStatus Status;
  // "PodDisruptionBudget|" namespace "|" name.
  std::string key() const;
  bool operator==(const PodDisruptionBudget&) const = default;
};

struct EndpointConditions {
  std::optional<bool> Ready;
  bool operator==(const EndpointConditions&) const = default;
};

struct Endpoint {
  EndpointConditions Conditions;
  // True unless the ready condition is present and false.
  bool ready() const;
  bool operator==(const Endpoint&) const = default;
};

struct EndpointSlice {
  ObjectMeta Metadata;
  std::vector<Endpoint> Endpoints;
  // "EndpointSlice|" namespace "|" name.
  std::string key() const;
  // The label "kubernetes.io/service-name"; empty when it is missing.
  std::string serviceName() const;
  bool operator==(const EndpointSlice&) const = default;
};

// CloudNativePG

struct CNPGClusterSpec {
  int64_t Instances = 0;
  std::string ImageName;
  bool operator==(const CNPGClusterSpec&) const = default;
};

struct CNPGInstanceState {
  std::string IP;
  bool IsPrimary = false;
  int64_t TimeLineID = 0;
  bool operator==(const CNPGInstanceState&) const = default;
};

struct CNPGImageInfo {
  int64_t MajorVersion = 0;
  bool operator==(const CNPGImageInfo&) const = default;
};

struct CNPGClusterStatus {
  std::string Phase;
  int64_t Instances = 0;
  int64_t ReadyInstances = 0;
  std::string CurrentPrimary;
  std::string TargetPrimary;
  std::vector<std::string> InstanceNames;
  int64_t TimelineID = 0;
  std::string Image;
  std::string WriteService;
  std::string ReadService;
  std::map<std::string, std::vector<std::string>> InstancesStatus;
  std::map<std::string, CNPGInstanceState> InstancesReportedState;
  CNPGImageInfo PGDataImageInfo;
  bool operator==(const CNPGClusterStatus&) const = default;
};

struct CNPGCluster {
  ObjectMeta Metadata;
  CNPGClusterSpec Spec;
  CNPGClusterStatus Status;
  // "cnpgcluster|" namespace "|" name.
  std::string key() const;
  bool operator==(const CNPGCluster&) const = default;
};

struct CNPGPoolerCluster {
  std::string Name;
  bool operator==(const CNPGPoolerCluster&) const = default;
};

struct CNPGPoolerSpec {
  std::optional<int64_t> Instances;
  std::string Type;
  CNPGPoolerCluster Cluster;
  bool operator==(const CNPGPoolerSpec&) const = default;
};

struct CNPGPoolerStatus {
  int64_t Instances = 0;
  std::string Phase;
  bool operator==(const CNPGPoolerStatus&) const = default;
};

struct CNPGPooler {
  ObjectMeta Metadata;
  CNPGPoolerSpec Spec;
  CNPGPoolerStatus Status;
  // "cnpgpooler|" namespace "|" name.
  std::string key() const;
  bool operator==(const CNPGPooler&) const = default;
};

// Ingress

struct IngressRule {
  std::string Host;
  bool operator==(const IngressRule&) const = default;
};

struct IngressTLS {
  std::vector<std::string> Hosts;
  bool operator==(const IngressTLS&) const = default;
};

struct IngressSpec {
  std::string IngressClassName;
  std::vector<IngressRule> Rules;
  std::vector<IngressTLS> TLS;
  bool operator==(const IngressSpec&) const = default;
};

struct Ingress {
  ObjectMeta Metadata;
  IngressSpec Spec;
  // "ingress|" namespace "|" name.
  std::string key() const;
  bool operator==(const Ingress&) const = default;
};

// Protocol envelopes

struct ListMeta {
  std::string ResourceVersion;
  // Set on every page of a paged list but the last: the token that asks for the next page.
  std::string Continue;
  bool operator==(const ListMeta&) const = default;
};

// The body of a list answer over one kind's record. An item that does not decode is dropped
// alone (see decode::Skipped), so that one bad object does not cost the others.
template <class T>
struct genericList {
  ListMeta Metadata;
  std::vector<T> Items;
};

// One event of a watch stream; Object is the event object's JSON text as it was read.
struct WatchEvent {
  std::string Type;  // "ADDED", "MODIFIED", "DELETED", "ERROR", "BOOKMARK", ...
  std::string Object;
};

struct VersionMeta {
  std::string ResourceVersion;
};

// Reads only the resource version of an event object.
struct ResourceVersionProbe {
  VersionMeta Metadata;
};

// The decoding tables (decode.h) of the records callers decode.
const decode::Type& decodeType(const ObjectMeta*);
const decode::Type& decodeType(const Pod*);
const decode::Type& decodeType(const Node*);
const decode::Type& decodeType(const ReplicaSet*);
const decode::Type& decodeType(const Deployment*);
const decode::Type& decodeType(const StatefulSet*);
const decode::Type& decodeType(const DaemonSet*);
const decode::Type& decodeType(const Job*);
const decode::Type& decodeType(const CronJob*);
const decode::Type& decodeType(const PodDisruptionBudget*);
const decode::Type& decodeType(const EndpointSlice*);
const decode::Type& decodeType(const CNPGCluster*);
const decode::Type& decodeType(const CNPGPooler*);
const decode::Type& decodeType(const Ingress*);
const decode::Type& decodeType(const ListMeta*);
const decode::Type& decodeType(const WatchEvent*);
const decode::Type& decodeType(const ResourceVersionProbe*);

template <class T>
const decode::Type& decodeType(const genericList<T>*) {
  static const decode::RecordType<genericList<T>> t(
      "list", {decode::member("metadata", &genericList<T>::Metadata),
               decode::member("items", &genericList<T>::Items, &decode::tolerantListOf<T>())});
  return t;
}

// A pod labelled as an ingress-nginx controller, and such a pod that is running. Whoever creates
// a pod chooses its labels, so the log followers and the exporter reads take such pods only from
// the controller namespace.
bool isIngressController(const Pod& pod);
bool isRunningController(const Pod& pod);

}  // namespace stelvarin::collectors::k8s
