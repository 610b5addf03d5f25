/*
 * Gives the Kubernetes records their store keys, a few derived properties and the tables that map
 * JSON fields to struct members. A decodeType overload is picked by the pointer type of its
 * argument, whose value is not used, and returns a function-local static that is built at the
 * first call and then shared. Parents name their sub-records as members, so the table of Pod leads
 * down to container states. The label and resource filters decide what a decoded record still
 * holds, which is why serviceName and isIngressController depend on keptLabelKey.
 */
#include "collectors/k8s/api/objects.h"

namespace stelvarin::collectors::k8s {

using decode::member;
using decode::RecordType;

namespace {

// Joins prefix, namespace and name into one key. The prefix brings its own trailing "|", so just
// one separator is added: "pod|", "web" and "api-0" give "pod|web|api-0". Kubernetes allows no "|"
// in a namespace or an object name, so two different objects of a kind cannot produce the same
// key.
std::string namespacedKey(std::string_view prefix, const ObjectMeta& m) {
  std::string k;
  // One allocation at most: for "pod|web|api-0" this is 4 + 3 + 1 + 5 = 13 characters. Change the
  // sum together with the appends below.
  k.reserve(prefix.size() + m.Namespace.size() + 1 + m.Name.size());
  k.append(prefix).append(m.Namespace).append("|").append(m.Name);
  return k;
}

}  // namespace

std::string Pod::key() const { return namespacedKey("pod|", Metadata); }
// Nodes are cluster-scoped and have no namespace, so the name alone identifies one:
// "node|worker-1".
std::string Node::key() const { return "node|" + Metadata.Name; }
// This key has no kind in it and uses "/" instead of "|", for example "web/api-7d9f". It can be
// built from a pod's namespace and the name in its owner reference, but tells ReplicaSets apart
// only from one another, not from objects of other kinds.
std::string ReplicaSet::key() const { return Metadata.Namespace + "/" + Metadata.Name; }
// The spelling of the prefix is part of the key, capitals included: "Deployment|" here but "job|"
// and "cronjob|" below. Code that builds or compares such keys by hand has to match it exactly.
std::string Deployment::key() const { return namespacedKey("Deployment|", Metadata); }
std::string StatefulSet::key() const { return namespacedKey("StatefulSet|", Metadata); }
std::string DaemonSet::key() const { return namespacedKey("DaemonSet|", Metadata); }
std::string Job::key() const { return namespacedKey("job|", Metadata); }
std::string CronJob::key() const { return namespacedKey("cronjob|", Metadata); }
std::string PodDisruptionBudget::key() const {
  return namespacedKey("PodDisruptionBudget|", Metadata);
}
std::string EndpointSlice::key() const { return namespacedKey("EndpointSlice|", Metadata); }
std::string CNPGCluster::key() const { return namespacedKey("cnpgcluster|", Metadata); }
std::string CNPGPooler::key() const { return namespacedKey("cnpgpooler|", Metadata); }
std::string Ingress::key() const { return namespacedKey("ingress|", Metadata); }

// Ready has three states: true, false and not sent. A missing value counts as ready, so only an
// explicit false takes the endpoint out.
bool Endpoint::ready() const { return Conditions.Ready.value_or(true); }

// Decides which labels survive decoding. The first three tests are prefixes that include the
// slash, so "cnpg.io/cluster" is kept while a plain "app" is not; the last two must match the
// whole key. Labels read anywhere else have to pass here first: without
// "kubernetes.io/service-name" serviceName would return an empty string, and without the
// "app.kubernetes.io/" prefix isIngressController would return false for every decoded pod.
bool keptLabelKey(std::string_view key) {
  return key.starts_with("app.kubernetes.io/") || key.starts_with("cnpg.io/") ||
         key.starts_with("node-role.kubernetes.io/") || key == "kubernetes.io/service-name" ||
         key == "component";
}

// Whole, case-sensitive names: "memory" is kept, while "hugepages-2Mi" and other extended
// resources are left out. A new resource has to be added here before container limits or node
// capacity can show it.
bool keptResourceKey(std::string_view key) {
  return key == "cpu" || key == "memory" || key == "ephemeral-storage" || key == "pods";
}

// One map type serves container limits, node capacity and node allocatable, so the three keep the
// same resources under the same bounds. The tables receive its address; since it is a static that
// is complete before they are, it is also destroyed after them.
const decode::Type& resourceMapType() {
  static const decode::FilteredMapType t(keptResourceKey, kMaxKeptResources, kMaxKeptResourceBytes);
  return t;
}

// Names the Service that a slice belongs to, taken from the label and not from the slice's own
// name, because one Service can have several slices with generated names. A slice without the
// label gives an empty string, which callers have to treat as "no Service".
std::string EndpointSlice::serviceName() const {
  auto it = Metadata.Labels.find("kubernetes.io/service-name");
  return it == Metadata.Labels.end() ? std::string() : it->second;
}

// Decoding tables, fields in declared order. The sub-records are only reached through their
// parents, so their tables are declared here alone.

const decode::Type& decodeType(const OwnerReference*) {
  using T = OwnerReference;
  // An owner reference carries no namespace: a namespaced owner lives in the namespace of the
  // object it owns, so take that from the object's own metadata. Several owners may be listed, but
  // at most one has controller set to true, and that one manages the object.
  static const RecordType<T> t("OwnerReference", {
                                                     member("kind", &T::Kind),
                                                     member("name", &T::Name),
                                                     member("uid", &T::UID),
                                                     member("controller", &T::Controller),
                                                 });
  return t;
}

// Shared by the namespaced and cluster-scoped kinds below. Annotations have no row, so they are
// not available on a decoded record. A deletionTimestamp means that deletion was requested, not
// that the object is gone: a pod can go on running through its grace period with the field set.
const decode::Type& decodeType(const ObjectMeta*) {
  using T = ObjectMeta;
  // Has to be declared before t, which takes its address: this way it is constructed first and
  // destroyed last. The two limits bound what the labels of one object can add to memory use.
  static const decode::FilteredMapType labels(keptLabelKey, kMaxKeptLabels, kMaxKeptLabelBytes);
  // generation is raised by the API server when the spec changes, and the workload statuses below
  // carry the observedGeneration to hold against it. resourceVersion is an opaque string: compare
  // it for equality and do not calculate with it.
  static const RecordType<T> t("ObjectMeta", {
                                                 member("name", &T::Name),
                                                 member("namespace", &T::Namespace),
                                                 member("uid", &T::UID),
                                                 member("resourceVersion", &T::ResourceVersion),
                                                 member("generation", &T::Generation),
                                                 member("labels", &T::Labels, &labels),
                                                 member("ownerReferences", &T::OwnerReferences),
                                                 member("creationTimestamp", &T::CreationTimestamp),
                                                 member("deletionTimestamp", &T::DeletionTimestamp),
                                             });
  return t;
}

// Pod

const decode::Type& decodeType(const ResourceRequirements*) {
  using T = ResourceRequirements;
  // Only limits have a row; requests are not decoded, so a container with requests alone looks
  // here like one without any resources. The third argument puts the shared resource filter in
  // place of the default for the map.
  static const RecordType<T> t("ResourceRequirements",
                               {member("limits", &T::Limits, &resourceMapType())});
  return t;
}

// This table describes the container as specified. What is actually running, with its state and
// restarts, comes from ContainerStatus, and name is the field that joins the two.
const decode::Type& decodeType(const Container*) {
  using T = Container;
  static const RecordType<T> t("Container", {
                                                member("resources", &T::Resources),
                                                member("name", &T::Name),
                                                member("image", &T::Image),
                                            });
  return t;
}

// nodeName is empty until the scheduler has placed the pod. Init containers have no row here
// although PodStatus reads their statuses, so their state is known but their limits are not.
const decode::Type& decodeType(const PodSpec*) {
  using T = PodSpec;
  static const RecordType<T> t("PodSpec", {
                                              member("nodeName", &T::NodeName),
                                              member("containers", &T::Containers),
                                          });
  return t;
}

// status is a string in the Kubernetes API, with "True", "False" and "Unknown" as values, so it
// must not be handled as a boolean. The same holds for the condition tables of nodes, workloads
// and jobs.
const decode::Type& decodeType(const PodCondition*) {
  using T = PodCondition;
  static const RecordType<T> t("PodCondition", {
                                                   member("type", &T::Type),
                                                   member("status", &T::Status),
                                                   member("reason", &T::Reason),
                                                   member("message", &T::Message),
                                               });
  return t;
}

// reason is the short code, such as "CrashLoopBackOff" or "ImagePullBackOff"; message is free text
// for people and may change from one Kubernetes release to the next, so decisions belong on
// reason.
const decode::Type& decodeType(const ContainerStateWaiting*) {
  using T = ContainerStateWaiting;
  static const RecordType<T> t("ContainerStateWaiting", {
                                                            member("reason", &T::Reason),
                                                            member("message", &T::Message),
                                                        });
  return t;
}

// An exit code above 128 usually means death by a signal: 137 is 128 + 9, a SIGKILL, which is also
// what a container killed for memory reports along with the reason "OOMKilled".
const decode::Type& decodeType(const ContainerStateTerminated*) {
  using T = ContainerStateTerminated;
  static const RecordType<T> t("ContainerStateTerminated", {
                                                               member("reason", &T::Reason),
                                                               member("message", &T::Message),
                                                               member("exitCode", &T::ExitCode),
                                                           });
  return t;
}

const decode::Type& decodeType(const ContainerStateRunning*) {
  using T = ContainerStateRunning;
  static const RecordType<T> t("ContainerStateRunning", {member("startedAt", &T::StartedAt)});
  return t;
}

// The API sets at most one of the three, and which one is present is itself the state. Code that
// reads it has to test for presence and cannot expect a separate field that names the state.
const decode::Type& decodeType(const ContainerState*) {
  using T = ContainerState;
  static const RecordType<T> t("ContainerState", {
                                                     member("waiting", &T::Waiting),
                                                     member("terminated", &T::Terminated),
                                                     member("running", &T::Running),
                                                 });
  return t;
}

// state is the present one and lastState the one before the latest restart. In a crash loop state
// holds just the waiting reason, while the exit code of the failed run is found under
// lastState.terminated. restartCount belongs to a single container, so a figure for the pod has to
// be summed over its statuses.
const decode::Type& decodeType(const ContainerStatus*) {
  using T = ContainerStatus;
  static const RecordType<T> t("ContainerStatus", {
                                                      member("name", &T::Name),
                                                      member("ready", &T::Ready),
                                                      member("restartCount", &T::RestartCount),
                                                      member("image", &T::Image),
                                                      member("state", &T::State),
                                                      member("lastState", &T::LastState),
                                                  });
  return t;
}

// reason and message at this level concern the whole pod, for example "Evicted"; a failing
// container reports its own under containerStatuses. The phase alone can mislead: a pod whose
// container keeps crashing may still be "Running". Init containers are kept in a list of their
// own, so a pod stuck in its init step shows the cause there.
const decode::Type& decodeType(const PodStatus*) {
  using T = PodStatus;
  static const RecordType<T> t("PodStatus",
                               {
                                   member("podIP", &T::PodIP),
                                   member("phase", &T::Phase),
                                   member("reason", &T::Reason),
                                   member("message", &T::Message),
                                   member("conditions", &T::Conditions),
                                   member("containerStatuses", &T::ContainerStatuses),
                                   member("initContainerStatuses", &T::InitContainerStatuses),
                                   member("startTime", &T::StartTime),
                               });
  return t;
}

const decode::Type& decodeType(const Pod*) {
  using T = Pod;
  static const RecordType<T> t("Pod", {
                                          member("metadata", &T::Metadata),
                                          member("spec", &T::Spec),
                                          member("status", &T::Status),
                                      });
  return t;
}

// Node

const decode::Type& decodeType(const NodeSpec*) {
  using T = NodeSpec;
  // unschedulable is what cordoning a node sets. It keeps new pods away but does not stop those
  // already there, so it says nothing about the node's health.
  static const RecordType<T> t("NodeSpec", {member("unschedulable", &T::Unschedulable)});
  return t;
}

// A node lists several addresses, and type says which is which, for example "InternalIP" or
// "Hostname". Pick by type and not by position.
const decode::Type& decodeType(const NodeAddress*) {
  using T = NodeAddress;
  static const RecordType<T> t("NodeAddress", {
                                                  member("type", &T::Type),
                                                  member("address", &T::Address),
                                              });
  return t;
}

// The meaning of status depends on type: "True" is good for "Ready" but bad for "MemoryPressure"
// or "DiskPressure".
const decode::Type& decodeType(const NodeCondition*) {
  using T = NodeCondition;
  static const RecordType<T> t("NodeCondition", {
                                                    member("type", &T::Type),
                                                    member("status", &T::Status),
                                                    member("reason", &T::Reason),
                                                    member("message", &T::Message),
                                                });
  return t;
}

const decode::Type& decodeType(const NodeSystemInfo*) {
  using T = NodeSystemInfo;
  static const RecordType<T> t("NodeSystemInfo", {
                                                     member("kubeletVersion", &T::KubeletVersion),
                                                     member("osImage", &T::OSImage),
                                                 });
  return t;
}

// capacity is the whole machine, allocatable what is left for pods after the system's
// reservations, so a share of the room for pods is to be taken from allocatable. Both need the
// resource filter passed explicitly.
const decode::Type& decodeType(const NodeStatus*) {
  using T = NodeStatus;
  static const RecordType<T> t("NodeStatus",
                               {
                                   member("addresses", &T::Addresses),
                                   member("conditions", &T::Conditions),
                                   member("nodeInfo", &T::NodeInfo),
                                   member("capacity", &T::Capacity, &resourceMapType()),
                                   member("allocatable", &T::Allocatable, &resourceMapType()),
                               });
  return t;
}

const decode::Type& decodeType(const Node*) {
  using T = Node;
  static const RecordType<T> t("Node", {
                                           member("metadata", &T::Metadata),
                                           member("spec", &T::Spec),
                                           member("status", &T::Status),
                                       });
  return t;
}

// Workloads

const decode::Type& decodeType(const ReplicaSet*) {
  using T = ReplicaSet;
  // Metadata is enough here because a ReplicaSet is the link between a pod and its Deployment: the
  // pod's owner reference names the ReplicaSet, and the ReplicaSet's ownerReferences name the
  // Deployment. Its replica counts are not decoded; those of the Deployment are.
  static const RecordType<T> t("ReplicaSet", {member("metadata", &T::Metadata)});
  return t;
}

const decode::Type& decodeType(const DeploymentSpec*) {
  using T = DeploymentSpec;
  // replicas is the wanted count, as opposed to the counts reached, which are in the status. A
  // wanted count of 0 is a valid setting and means scaled down, not broken.
  static const RecordType<T> t("DeploymentSpec", {member("replicas", &T::Replicas)});
  return t;
}

const decode::Type& decodeType(const WorkloadCondition*) {
  using T = WorkloadCondition;
  static const RecordType<T> t("WorkloadCondition", {
                                                        member("type", &T::Type),
                                                        member("status", &T::Status),
                                                        member("reason", &T::Reason),
                                                        member("message", &T::Message),
                                                    });
  return t;
}

// The counts are true for the spec that the controller last handled. With metadata.generation 5
// and observedGeneration 4 they still describe the spec before the latest change, so a rollout
// cannot be judged finished from them yet.
const decode::Type& decodeType(const DeploymentStatus*) {
  using T = DeploymentStatus;
  static const RecordType<T> t("DeploymentStatus",
                               {
                                   member("replicas", &T::Replicas),
                                   member("availableReplicas", &T::AvailableReplicas),
                                   member("readyReplicas", &T::ReadyReplicas),
                                   member("updatedReplicas", &T::UpdatedReplicas),
                                   member("observedGeneration", &T::ObservedGeneration),
                                   member("conditions", &T::Conditions),
                               });
  return t;
}

const decode::Type& decodeType(const Deployment*) {
  using T = Deployment;
  static const RecordType<T> t("Deployment", {
                                                 member("metadata", &T::Metadata),
                                                 member("spec", &T::Spec),
                                                 member("status", &T::Status),
                                             });
  return t;
}

// The rows are those of DeploymentStatus without conditions, so trouble with a StatefulSet has to
// be read from its counts or from its pods.
const decode::Type& decodeType(const StatefulSetStatus*) {
  using T = StatefulSetStatus;
  static const RecordType<T> t("StatefulSetStatus",
                               {
                                   member("replicas", &T::Replicas),
                                   member("availableReplicas", &T::AvailableReplicas),
                                   member("readyReplicas", &T::ReadyReplicas),
                                   member("updatedReplicas", &T::UpdatedReplicas),
                                   member("observedGeneration", &T::ObservedGeneration),
                               });
  return t;
}

const decode::Type& decodeType(const StatefulSet*) {
  using T = StatefulSet;
  static const RecordType<T> t("StatefulSet", {
                                                  member("metadata", &T::Metadata),
                                                  member("spec", &T::Spec),
                                                  member("status", &T::Status),
                                              });
  return t;
}

// A DaemonSet has its own names for the counts: desiredNumberScheduled takes the place of the
// wanted replicas, and numberReady and numberAvailable are counted against it.
const decode::Type& decodeType(const DaemonSetStatus*) {
  using T = DaemonSetStatus;
  static const RecordType<T> t("DaemonSetStatus",
                               {
                                   member("desiredNumberScheduled", &T::DesiredNumberScheduled),
                                   member("numberAvailable", &T::NumberAvailable),
                                   member("numberReady", &T::NumberReady),
                                   member("updatedNumberScheduled", &T::UpdatedNumberScheduled),
                                   member("observedGeneration", &T::ObservedGeneration),
                               });
  return t;
}

// There is no spec row, unlike in Deployment and StatefulSet: a DaemonSet has no replicas setting,
// as its wanted number follows from the nodes that match and is reported in the status.
const decode::Type& decodeType(const DaemonSet*) {
  using T = DaemonSet;
  static const RecordType<T> t("DaemonSet", {
                                                member("metadata", &T::Metadata),
                                                member("status", &T::Status),
                                            });
  return t;
}

// Batch

const decode::Type& decodeType(const JobCondition*) {
  using T = JobCondition;
  // The condition tables of pods, nodes and workloads leave out the transition time; this one
  // reads it because it tells when a Job ended. That matters most for failed Jobs, which get no
  // completionTime from Kubernetes.
  static const RecordType<T> t("JobCondition",
                               {
                                   member("type", &T::Type),
                                   member("status", &T::Status),
                                   member("reason", &T::Reason),
                                   member("message", &T::Message),
                                   member("lastTransitionTime", &T::LastTransitionTime),
                               });
  return t;
}

// The three numbers count pods, not Jobs: a Job that succeeded at its third attempt can report
// failed 2 and succeeded 1. Whether the Job as a whole is over is told by a condition of type
// "Complete" or "Failed" whose status is "True".
const decode::Type& decodeType(const JobStatus*) {
  using T = JobStatus;
  static const RecordType<T> t("JobStatus", {
                                                member("active", &T::Active),
                                                member("succeeded", &T::Succeeded),
                                                member("failed", &T::Failed),
                                                member("conditions", &T::Conditions),
                                            });
  return t;
}

const decode::Type& decodeType(const Job*) {
  using T = Job;
  static const RecordType<T> t("Job", {
                                          member("metadata", &T::Metadata),
                                          member("status", &T::Status),
                                      });
  return t;
}

// schedule has to be read together with timeZone: "0 3 * * *" with "Europe/Paris" fires at 03:00
// there. Without a timeZone Kubernetes uses the zone of its controller manager. A suspended
// CronJob starts no new Jobs, so a long time since its last run is then expected.
const decode::Type& decodeType(const CronJobSpec*) {
  using T = CronJobSpec;
  static const RecordType<T> t("CronJobSpec", {
                                                  member("schedule", &T::Schedule),
                                                  member("timeZone", &T::TimeZone),
                                                  member("suspend", &T::Suspend),
                                              });
  return t;
}

// Used for the active Jobs of a CronJob; the two rows are what it takes to build the key of the
// Job referred to.
const decode::Type& decodeType(const ObjectReference*) {
  using T = ObjectReference;
  static const RecordType<T> t("ObjectReference", {
                                                      member("name", &T::Name),
                                                      member("namespace", &T::Namespace),
                                                  });
  return t;
}

// active lists the Jobs still running, so its length is their number. lastScheduleTime moves when
// a Job is started and lastSuccessfulTime when one succeeds; a growing gap between them points to
// runs that fail or hang.
const decode::Type& decodeType(const CronJobStatus*) {
  using T = CronJobStatus;
  static const RecordType<T> t("CronJobStatus",
                               {
                                   member("active", &T::Active),
                                   member("lastScheduleTime", &T::LastScheduleTime),
                                   member("lastSuccessfulTime", &T::LastSuccessfulTime),
                               });
  return t;
}

const decode::Type& decodeType(const CronJob*) {
  using T = CronJob;
  static const RecordType<T> t("CronJob", {
                                              member("metadata", &T::Metadata),
                                              member("spec", &T::Spec),
                                              member("status", &T::Status),
                                          });
  return t;
}

// Availability

const decode::Type& decodeType(const PDBStatus*) {
  using T = PDBStatus;
  // disruptionsAllowed comes from the API server and is not calculated here. With 3 healthy pods
  // and 2 desired it is 1; at 0 a voluntary eviction, such as that of a node drain, is refused.
  static const RecordType<T> t("PDBStatus",
                               {
                                   member("currentHealthy", &T::CurrentHealthy),
                                   member("desiredHealthy", &T::DesiredHealthy),
                                   member("disruptionsAllowed", &T::DisruptionsAllowed),
                                   member("expectedPods", &T::ExpectedPods),
                                   member("observedGeneration", &T::ObservedGeneration),
                               });
  return t;
}

// The spec is left out: minAvailable and maxUnavailable may each be a number or a percentage,
// while desiredHealthy in the status is already worked out as a number of pods.
const decode::Type& decodeType(const PodDisruptionBudget*) {
  using T = PodDisruptionBudget;
  static const RecordType<T> t("PodDisruptionBudget", {
                                                          member("metadata", &T::Metadata),
                                                          member("status", &T::Status),
                                                      });
  return t;
}

const decode::Type& decodeType(const EndpointConditions*) {
  using T = EndpointConditions;
  // Ready must stay an optional in the struct for ready() to tell a missing value from false.
  static const RecordType<T> t("EndpointConditions", {member("ready", &T::Ready)});
  return t;
}

// Addresses are not decoded, so endpoints can be counted as ready or not ready but not traced to a
// pod from this record.
const decode::Type& decodeType(const Endpoint*) {
  using T = Endpoint;
  static const RecordType<T> t("Endpoint", {member("conditions", &T::Conditions)});
  return t;
}

// The endpoints of a Service can be spread over several slices. A total for the Service has to add
// up those with the same serviceName, since a single slice may hold just a part.
const decode::Type& decodeType(const EndpointSlice*) {
  using T = EndpointSlice;
  static const RecordType<T> t("EndpointSlice", {
                                                    member("metadata", &T::Metadata),
                                                    member("endpoints", &T::Endpoints),
                                                });
  return t;
}

// CloudNativePG

const decode::Type& decodeType(const CNPGClusterSpec*) {
  using T = CNPGClusterSpec;
  // instances is the wanted number; the instances and readyInstances of the status are the ones
  // that exist and are ready.
  static const RecordType<T> t("CNPGClusterSpec", {
                                                      member("instances", &T::Instances),
                                                      member("imageName", &T::ImageName),
                                                  });
  return t;
}

// The JSON name is "timeLineID" here but "timelineID" in the cluster status. Both are the
// operator's own spellings, and field names in JSON are case-sensitive, so do not make them alike.
const decode::Type& decodeType(const CNPGInstanceState*) {
  using T = CNPGInstanceState;
  static const RecordType<T> t("CNPGInstanceState", {
                                                        member("ip", &T::IP),
                                                        member("isPrimary", &T::IsPrimary),
                                                        member("timeLineID", &T::TimeLineID),
                                                    });
  return t;
}

const decode::Type& decodeType(const CNPGImageInfo*) {
  using T = CNPGImageInfo;
  static const RecordType<T> t("CNPGImageInfo", {member("majorVersion", &T::MajorVersion)});
  return t;
}

// currentPrimary and targetPrimary are the same in a settled cluster and differ while a switchover
// or failover is under way. The two instance maps are keyed differently: instancesStatus groups
// instance names under a state, while instancesReportedState has one entry for each instance name.
const decode::Type& decodeType(const CNPGClusterStatus*) {
  using T = CNPGClusterStatus;
  static const RecordType<T> t("CNPGClusterStatus",
                               {
                                   member("phase", &T::Phase),
                                   member("instances", &T::Instances),
                                   member("readyInstances", &T::ReadyInstances),
                                   member("currentPrimary", &T::CurrentPrimary),
                                   member("targetPrimary", &T::TargetPrimary),
                                   member("instanceNames", &T::InstanceNames),
                                   member("timelineID", &T::TimelineID),
                                   member("image", &T::Image),
                                   member("writeService", &T::WriteService),
                                   member("readService", &T::ReadService),
                                   member("instancesStatus", &T::InstancesStatus),
                                   member("instancesReportedState", &T::InstancesReportedState),
                                   member("pgDataImageInfo", &T::PGDataImageInfo),
                               });
  return t;
}

const decode::Type& decodeType(const CNPGCluster*) {
  using T = CNPGCluster;
  static const RecordType<T> t("CNPGCluster", {
                                                  member("metadata", &T::Metadata),
                                                  member("spec", &T::Spec),
                                                  member("status", &T::Status),
                                              });
  return t;
}

// In the JSON the cluster is an object, {"name": "db"}, and not a plain string, hence a table for
// a single field. It has no namespace because a Pooler serves a cluster in its own namespace.
const decode::Type& decodeType(const CNPGPoolerCluster*) {
  using T = CNPGPoolerCluster;
  static const RecordType<T> t("CNPGPoolerCluster", {member("name", &T::Name)});
  return t;
}

// instances counts the pooler's own pods, not those of the database cluster. type tells which side
// they connect to, for example "rw" for the primary or "ro" for the replicas.
const decode::Type& decodeType(const CNPGPoolerSpec*) {
  using T = CNPGPoolerSpec;
  static const RecordType<T> t("CNPGPoolerSpec", {
                                                     member("instances", &T::Instances),
                                                     member("type", &T::Type),
                                                     member("cluster", &T::Cluster),
                                                 });
  return t;
}

const decode::Type& decodeType(const CNPGPoolerStatus*) {
  using T = CNPGPoolerStatus;
  static const RecordType<T> t("CNPGPoolerStatus", {
                                                       member("instances", &T::Instances),
                                                       member("phase", &T::Phase),
                                                   });
  return t;
}

const decode::Type& decodeType(const CNPGPooler*) {
  using T = CNPGPooler;
  static const RecordType<T> t("CNPGPooler", {
                                                 member("metadata", &T::Metadata),
                                                 member("spec", &T::Spec),
                                                 member("status", &T::Status),
                                             });
  return t;
}

// Ingress

const decode::Type& decodeType(const IngressRule*) {
  using T = IngressRule;
  // Paths and backends are not decoded, only the host. A rule without a host applies to requests
  // for any host, so an empty value is valid input.
  static const RecordType<T> t("IngressRule", {member("host", &T::Host)});
  return t;
}

// Just the host names covered by TLS are read; the name of the secret with the certificate has no
// row. A host is served with TLS when it is found here, so rules and tls have to be compared.
const decode::Type& decodeType(const IngressTLS*) {
  using T = IngressTLS;
  static const RecordType<T> t("IngressTLS", {member("hosts", &T::Hosts)});
  return t;
}

const decode::Type& decodeType(const IngressSpec*) {
  using T = IngressSpec;
  static const RecordType<T> t("IngressSpec", {
                                                  member("ingressClassName", &T::IngressClassName),
                                                  member("rules", &T::Rules),
                                                  member("tls", &T::TLS),
                                              });
  return t;
}

// The status has no row, so the load balancer addresses of an Ingress are not available from this
// record.
const decode::Type& decodeType(const Ingress*) {
  using T = Ingress;
  static const RecordType<T> t("Ingress", {
                                              member("metadata", &T::Metadata),
                                              member("spec", &T::Spec),
                                          });
  return t;
}

// Envelopes

const decode::Type& decodeType(const ListMeta*) {
  using T = ListMeta;
  // A list can come in pages: while continue is not empty, it has to be sent back to get the next
  // page. resourceVersion is the point from which a watch can follow the list without a gap. The
  // member is written Continue because the lower-case word is a C++ keyword.
  static const RecordType<T> t("ListMeta", {
                                               member("resourceVersion", &T::ResourceVersion),
                                               member("continue", &T::Continue),
                                           });
  return t;
}

// object goes through decode::raw instead of member because its type is not fixed: it depends on
// the resource being watched and on the event, as an "ERROR" event carries a Status in place of
// the resource. So type has to be looked at before object is decoded.
const decode::Type& decodeType(const WatchEvent*) {
  using T = WatchEvent;
  static const RecordType<T> t("WatchEvent", {
                                                 member("type", &T::Type),
                                                 decode::raw("object", &T::Object),
                                             });
  return t;
}

// A cut-down ObjectMeta for when the version alone is of interest; it has no label filter and no
// owner list.
const decode::Type& decodeType(const VersionMeta*) {
  using T = VersionMeta;
  static const RecordType<T> t("VersionMeta", {member("resourceVersion", &T::ResourceVersion)});
  return t;
}

// Describes nothing but metadata.resourceVersion, which Kubernetes objects of every kind have, so
// the kind need not be known. That also suits a "BOOKMARK" event, whose object is otherwise nearly
// empty.
const decode::Type& decodeType(const ResourceVersionProbe*) {
  using T = ResourceVersionProbe;
  static const RecordType<T> t("ResourceVersionProbe", {member("metadata", &T::Metadata)});
  return t;
}

// Both labels have to match: the name is shared by other pods of the same installation, so one
// with the component "admission-webhook" gives false. Each iterator is compared with end() before
// it is dereferenced, and a pod without these labels gives false as well.
bool isIngressController(const Pod& pod) {
  const auto& l = pod.Metadata.Labels;
  auto name = l.find("app.kubernetes.io/name");
  auto component = l.find("app.kubernetes.io/component");
  return name != l.end() && name->second == "ingress-nginx" && component != l.end() &&
         component->second == "controller";
}

// Looks at the phase and the labels alone: a controller pod that is "Pending" or "Succeeded" gives
// false, but true does not mean that its containers are ready.
bool isRunningController(const Pod& pod) {
  return pod.Status.Phase == "Running" && isIngressController(pod);
}

}  // namespace stelvarin::collectors::k8s
