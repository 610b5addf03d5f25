/*
 * Checks that API server JSON decodes into the records of objects.h and that the methods built on
 * them, key(), serviceName() and ready(), give the expected values. The fixture tests read one
 * JSON file through the fixture template, which decodes it, and compare the members of the
 * resulting record with what that file holds. The label test builds its JSON in memory instead,
 * because it needs thousands of labels and exact byte sizes to reach the limits. The last test
 * fills records by hand and decodes nothing. The tests share no state, so they may run in any
 * order.
 */
#include "collectors/k8s/api/objects.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

// Reads a fixture by its name under tests/fixtures/k8s, decodes it into a default-constructed T
// and returns that. It uses EXPECT rather than ASSERT because a fatal gtest assertion returns
// without a value, which a function returning T can't do. After a failure the test therefore goes
// on with whatever the record holds, and its later checks may fail too; the first message, with
// the fixture's name, is the one to read.
template <class T>
T fixture(const std::string& name) {
  std::string text = testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/k8s/" + name));
  EXPECT_FALSE(text.empty()) << name;
  T out;
  auto st = decode::Decode(text, out);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(st) << name << ": " << st.error().Text();
  return out;
}

TEST(Objects, Pod) {
  auto p = fixture<Pod>("pod.json");
  const ObjectMeta& m = p.Metadata;
  EXPECT_EQ(m.Name, "api-5d9f7c6b8-x2k4q");
  EXPECT_EQ(m.Namespace, "web");
  EXPECT_EQ(m.UID, "3f0c1c2e-8a41-4b8e-9a57-1f7d1e0b6c21");
  EXPECT_EQ(m.ResourceVersion, "48213377");
  EXPECT_EQ(m.Generation, 0);
  // Only the labels the agent reads are kept: not "pod-template-hash".
  EXPECT_EQ(m.Labels, (StringMap{{"app.kubernetes.io/name", "api"}}));
  // An ASSERT ends the test at once, so the index below is never applied to a list that is too
  // short. The other size checks followed by an index work the same way.
  ASSERT_EQ(m.OwnerReferences.size(), 1u);
  // The expected record is an aggregate filled in declaration order: Kind, Name, UID, Controller.
  // Swapping two string members in objects.h would still compile, but would change what such a
  // comparison means.
  EXPECT_EQ(m.OwnerReferences[0], (OwnerReference{"ReplicaSet", "api-5d9f7c6b8",
                                                  "b1e2d3c4-0000-4a5b-8c9d-112233445566", true}));
  EXPECT_EQ(m.CreationTimestamp, "2025-03-01T09:58:12Z");
  EXPECT_EQ(m.DeletionTimestamp, std::nullopt);
  EXPECT_EQ(p.key(), "pod|web|api-5d9f7c6b8-x2k4q");

  EXPECT_EQ(p.Spec.NodeName, "worker-a");
  ASSERT_EQ(p.Spec.Containers.size(), 2u);  // init containers are not containers
  EXPECT_EQ(p.Spec.Containers[0].Name, "api");
  EXPECT_EQ(p.Spec.Containers[0].Image, "registry.example.com/web/api:1.14.2");
  // Comparing the whole map also proves that no further resource was kept. Quantities stay text,
  // so "500m" is not turned into a number.
  EXPECT_EQ(p.Spec.Containers[0].Resources.Limits,
            (StringMap{{"cpu", "500m"}, {"memory", "512Mi"}}));
  EXPECT_EQ(p.Spec.Containers[1].Name, "envoy");
  EXPECT_EQ(p.Spec.Containers[1].Resources.Limits, (StringMap{{"memory", "128Mi"}}));

  const PodStatus& s = p.Status;
  EXPECT_EQ(s.PodIP, "10.244.1.17");
  EXPECT_EQ(s.Phase, "Running");
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Message, "");
  EXPECT_EQ(s.StartTime, "2025-03-01T09:58:12Z");
  ASSERT_EQ(s.Conditions.size(), 2u);
  EXPECT_EQ(s.Conditions[0], (PodCondition{"Initialized", "True", "", ""}));
  EXPECT_EQ(s.Conditions[1], (PodCondition{"Ready", "False", "ContainersNotReady",
                                           "containers with unready status: [api]"}));

  ASSERT_EQ(s.InitContainerStatuses.size(), 1u);
  const ContainerStatus& init = s.InitContainerStatuses[0];
  EXPECT_EQ(init.Name, "migrate");
  EXPECT_TRUE(init.Ready);
  // Guards the dereference below: reading an empty optional is undefined behaviour.
  ASSERT_TRUE(init.State.Terminated);
  EXPECT_EQ(*init.State.Terminated, (ContainerStateTerminated{"Completed", "", 0}));
  EXPECT_FALSE(init.State.Waiting);
  // A default ContainerState has all three optionals empty, which here means that no earlier run
  // is recorded.
  EXPECT_EQ(init.LastState, ContainerState{});

  ASSERT_EQ(s.ContainerStatuses.size(), 2u);
  const ContainerStatus& api = s.ContainerStatuses[0];
  EXPECT_EQ(api.Name, "api");
  EXPECT_FALSE(api.Ready);
  EXPECT_EQ(api.RestartCount, 4);
  EXPECT_EQ(api.Image, "registry.example.com/web/api:1.14.2");
  ASSERT_TRUE(api.State.Waiting);
  EXPECT_EQ(api.State.Waiting->Reason, "CrashLoopBackOff");
  EXPECT_EQ(api.State.Waiting->Message,
            "back-off 2m40s restarting failed container=api pod=api-5d9f7c6b8-x2k4q_web(3f0c1c2e)");
  EXPECT_FALSE(api.State.Running);
  EXPECT_FALSE(api.State.Terminated);
  // State and LastState decode independently: this container waits now, while its previous run
  // ended with an exit code.
  ASSERT_TRUE(api.LastState.Terminated);
  EXPECT_EQ(*api.LastState.Terminated, (ContainerStateTerminated{"OOMKilled", "", 137}));
  const ContainerStatus& envoy = s.ContainerStatuses[1];
  EXPECT_TRUE(envoy.Ready);
  ASSERT_TRUE(envoy.State.Running);
  EXPECT_EQ(envoy.State.Running->StartedAt, "2025-03-01T09:58:21Z");
}

TEST(Objects, Node) {
  auto n = fixture<Node>("node.json");
  EXPECT_EQ(n.Metadata.Name, "worker-a");
  EXPECT_EQ(n.Metadata.Namespace, "");
  // The role is in the key and the value is empty. at() throws when the key is missing, so this
  // tells a kept label with an empty value from a dropped one; operator[] would insert an empty
  // value and hide the difference.
  EXPECT_EQ(n.Metadata.Labels.at("node-role.kubernetes.io/worker"), "");
  EXPECT_EQ(n.key(), "node|worker-a");
  EXPECT_TRUE(n.Spec.Unschedulable);
  ASSERT_EQ(n.Status.Addresses.size(), 2u);
  EXPECT_EQ(n.Status.Addresses[0], (NodeAddress{"InternalIP", "10.0.1.11"}));
  EXPECT_EQ(n.Status.Addresses[1], (NodeAddress{"Hostname", "worker-a"}));
  ASSERT_EQ(n.Status.Conditions.size(), 3u);
  EXPECT_EQ(n.Status.Conditions[1], (NodeCondition{"DiskPressure", "True", "KubeletHasDiskPressure",
                                                   "kubelet has disk pressure"}));
  EXPECT_EQ(n.Status.Conditions[2].Type, "Ready");
  EXPECT_EQ(n.Status.NodeInfo, (NodeSystemInfo{"v1.29.2", "Debian GNU/Linux 12 (bookworm)"}));
  // These four names are the whole set that keptResourceKey is documented to keep, and they just
  // reach kMaxKeptResources, so keeping another resource means raising that limit as well.
  EXPECT_EQ(n.Status.Capacity, (StringMap{{"cpu", "4"},
                                          {"ephemeral-storage", "101430960Ki"},
                                          {"memory", "16393916Ki"},
                                          {"pods", "110"}}));
  EXPECT_EQ(n.Status.Allocatable.at("cpu"), "3800m");
  EXPECT_EQ(n.Status.Allocatable.at("ephemeral-storage"), "93478772582");
}

TEST(Objects, ReplicaSetKeepsItsMetadataOnly) {
  auto r = fixture<ReplicaSet>("replicaset.json");
  EXPECT_EQ(r.Metadata.Name, "api-5d9f7c6b8");
  EXPECT_EQ(r.Metadata.Generation, 3);
  ASSERT_EQ(r.Metadata.OwnerReferences.size(), 1u);
  EXPECT_EQ(r.Metadata.OwnerReferences[0].Kind, "Deployment");
  EXPECT_EQ(r.Metadata.OwnerReferences[0].Name, "api");
  // Controller is an optional: an absent member would compare unequal to true, and also to false.
  EXPECT_EQ(r.Metadata.OwnerReferences[0].Controller, true);
  // This equals the namespace and the owner's name from the pod fixture, "web" and
  // "api-5d9f7c6b8", joined by a slash, which is how a pod leads to its ReplicaSet.
  EXPECT_EQ(r.key(), "web/api-5d9f7c6b8");
}

TEST(Objects, Deployment) {
  auto d = fixture<Deployment>("deployment.json");
  EXPECT_EQ(d.Metadata.Generation, 12);
  EXPECT_EQ(d.Metadata.Labels.size(), 2u);
  EXPECT_EQ(d.key(), "Deployment|web|api");
  EXPECT_EQ(d.Spec.Replicas, 3);
  EXPECT_EQ(d.Status.Replicas, 3);
  EXPECT_EQ(d.Status.AvailableReplicas, 2);
  EXPECT_EQ(d.Status.ReadyReplicas, 2);
  EXPECT_EQ(d.Status.UpdatedReplicas, 3);
  EXPECT_EQ(d.Status.ObservedGeneration, 12);
  ASSERT_EQ(d.Status.Conditions.size(), 2u);
  EXPECT_EQ(d.Status.Conditions[1],
            (WorkloadCondition{"Available", "False", "MinimumReplicasUnavailable",
                               "Deployment does not have minimum availability."}));
}

TEST(Objects, StatefulSet) {
  auto s = fixture<StatefulSet>("statefulset.json");
  EXPECT_EQ(s.key(), "StatefulSet|cache|redis");
  EXPECT_EQ(s.Spec.Replicas, 3);
  // In order: 3 replicas, 3 available, 3 ready, 2 updated, observed generation 4.
  EXPECT_EQ(s.Status, (StatefulSetStatus{3, 3, 3, 2, 4}));
}

TEST(Objects, DaemonSet) {
  auto d = fixture<DaemonSet>("daemonset.json");
  EXPECT_EQ(d.key(), "DaemonSet|monitoring|node-exporter");
  // In order: 4 desired, 3 available, 3 ready, 4 updated, observed generation 2.
  EXPECT_EQ(d.Status, (DaemonSetStatus{4, 3, 3, 4, 2}));
}

TEST(Objects, Job) {
  auto j = fixture<Job>("job.json");
  EXPECT_EQ(j.key(), "job|ops|backup-28991880");
  EXPECT_EQ(j.Metadata.OwnerReferences.at(0).Kind, "CronJob");
  EXPECT_EQ(j.Status.Active, 0);
  EXPECT_EQ(j.Status.Succeeded, 0);
  EXPECT_EQ(j.Status.Failed, 3);
  ASSERT_EQ(j.Status.Conditions.size(), 1u);
  EXPECT_EQ(j.Status.Conditions[0],
            (JobCondition{"Failed", "True", "BackoffLimitExceeded",
                          "Job has reached the specified backoff limit", "2025-03-01T02:06:00Z"}));
}

TEST(Objects, CronJob) {
  auto c = fixture<CronJob>("cronjob.json");
  EXPECT_EQ(c.key(), "cronjob|ops|backup");
  EXPECT_EQ(c.Spec.Schedule, "0 2 * * *");
  EXPECT_EQ(c.Spec.TimeZone, "Europe/Berlin");
  EXPECT_EQ(c.Spec.Suspend, false);  // present and false, not absent
  ASSERT_EQ(c.Status.Active.size(), 1u);
  EXPECT_EQ(c.Status.Active[0], (ObjectReference{"backup-28991880", "ops"}));
  EXPECT_EQ(c.Status.LastScheduleTime, "2025-03-01T02:00:00Z");
  EXPECT_EQ(c.Status.LastSuccessfulTime, "2025-02-28T02:04:31Z");
}

TEST(Objects, PodDisruptionBudget) {
  auto p = fixture<PodDisruptionBudget>("pdb.json");
  EXPECT_EQ(p.key(), "PodDisruptionBudget|web|api");
  // In order: 2 healthy now, 2 required, 0 disruptions allowed, 3 pods expected, observed
  // generation 1. With 2 healthy and 2 required, none can be spared.
  EXPECT_EQ(p.Status, (PDBStatus{2, 2, 0, 3, 1}));
}

TEST(Objects, EndpointSlice) {
  auto e = fixture<EndpointSlice>("endpointslice.json");
  EXPECT_EQ(e.key(), "EndpointSlice|web|api-7xk2p");
  EXPECT_EQ(e.serviceName(), "api");
  ASSERT_EQ(e.Endpoints.size(), 3u);
  EXPECT_EQ(e.Endpoints[0].Conditions.Ready, false);
  EXPECT_FALSE(e.Endpoints[0].ready());
  EXPECT_EQ(e.Endpoints[1].Conditions.Ready, true);
  EXPECT_TRUE(e.Endpoints[1].ready());
  // A missing condition stays distinct from false in the record, yet ready() counts it as ready.
  EXPECT_EQ(e.Endpoints[2].Conditions.Ready, std::nullopt);
  EXPECT_TRUE(e.Endpoints[2].ready());
}

TEST(Objects, CNPGCluster) {
  auto c = fixture<CNPGCluster>("cnpg-cluster.json");
  EXPECT_EQ(c.key(), "cnpgcluster|data|shop-db");
  EXPECT_EQ(c.Spec, (CNPGClusterSpec{3, "ghcr.io/cloudnative-pg/postgresql:16.2"}));
  const CNPGClusterStatus& s = c.Status;
  EXPECT_EQ(s.Phase, "Cluster in healthy state");
  EXPECT_EQ(s.Instances, 3);
  EXPECT_EQ(s.ReadyInstances, 3);
  EXPECT_EQ(s.CurrentPrimary, "shop-db-1");
  EXPECT_EQ(s.TargetPrimary, "shop-db-1");
  EXPECT_EQ(s.InstanceNames, (std::vector<std::string>{"shop-db-1", "shop-db-2", "shop-db-3"}));
  EXPECT_EQ(s.TimelineID, 2);
  EXPECT_EQ(s.Image, "ghcr.io/cloudnative-pg/postgresql:16.2");
  EXPECT_EQ(s.WriteService, "shop-db-rw");
  EXPECT_EQ(s.ReadService, "shop-db-r");
  // The map goes from a status name to the names of the instances in that status.
  EXPECT_EQ(s.InstancesStatus.at("healthy").size(), 3u);
  ASSERT_EQ(s.InstancesReportedState.size(), 3u);
  EXPECT_EQ(s.InstancesReportedState.at("shop-db-1"), (CNPGInstanceState{"10.244.1.30", true, 2}));
  EXPECT_EQ(s.InstancesReportedState.at("shop-db-3"), (CNPGInstanceState{"10.244.3.32", false, 2}));
  EXPECT_EQ(s.PGDataImageInfo.MajorVersion, 16);
}

TEST(Objects, CNPGPooler) {
  auto p = fixture<CNPGPooler>("cnpg-pooler.json");
  EXPECT_EQ(p.key(), "cnpgpooler|data|shop-db-pooler-rw");
  EXPECT_EQ(p.Spec.Instances, 2);
  EXPECT_EQ(p.Spec.Type, "rw");
  EXPECT_EQ(p.Spec.Cluster.Name, "shop-db");
  EXPECT_EQ(p.Status.Instances, 2);
  EXPECT_EQ(p.Status.Phase, "");
}

TEST(Objects, Ingress) {
  auto i = fixture<Ingress>("ingress.json");
  EXPECT_EQ(i.key(), "ingress|web|shop");
  EXPECT_EQ(i.Spec.IngressClassName, "nginx");
  ASSERT_EQ(i.Spec.Rules.size(), 2u);
  EXPECT_EQ(i.Spec.Rules[0].Host, "shop.example.com");
  EXPECT_EQ(i.Spec.Rules[1].Host, "www.shop.example.com");
  ASSERT_EQ(i.Spec.TLS.size(), 1u);
  EXPECT_EQ(i.Spec.TLS[0].Hosts,
            (std::vector<std::string>{"shop.example.com", "www.shop.example.com"}));
}

// Labels are chosen by whoever creates the object: only the keys read are kept, within a count
// and a byte bound, whatever the object brings.
TEST(Objects, LabelsKeepTheKeysReadWithinTheirBounds) {
  // (Written out by hand: the keys and values need no escapes.)
  auto labelled = [](const std::vector<std::pair<std::string, std::string>>& labels) {
    std::string out = R"({"metadata":{"name":"p","labels":{)";
    for (const auto& [k, v] : labels) out += fmt::format(R"("{}":"{}",)", k, v);
    // Each label is written with a trailing comma, which JSON does not allow after the last one.
    // With no labels there is no comma, and pop_back would remove the opening brace instead.
    if (!labels.empty()) out.pop_back();
    return out + "}}}";
  };
  // Makes n labels whose keys are the prefix and a number padded to five digits. The padding gives
  // keys of equal length, so byte sums are easy to work out, and makes the map's text order the
  // numeric order.
  auto numbered = [](const std::string& prefix, int n, size_t value_bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%05d", i);
      out.emplace_back(prefix + key, std::string(value_bytes, 'v'));
    }
    return out;
  };
  // The unread labels come first: if skipped labels counted towards the limit of 64, it would be
  // used up before the ones that matter.
  auto unread = numbered("team.example.com/l", 10000, 8);
  unread.emplace_back("app.kubernetes.io/name", "ingress-nginx");
  unread.emplace_back("cnpg.io/podRole", "instance");
  unread.emplace_back("kubernetes.io/service-name", "web");
  unread.emplace_back("node-role.kubernetes.io/worker", "");
  unread.emplace_back("component", "db-backup");
  // Two near misses: a prefix without its slash, and a kubernetes.io key other than service-name.
  // Neither may be kept.
  unread.emplace_back("app.kubernetes.io", "no slash after the prefix");
  unread.emplace_back("kubernetes.io/hostname", "n1");

  auto size = [](const StringMap& m) {
    size_t n = 0;
    for (const auto& [k, v] : m) n += k.size() + v.size();
    return n;
  };
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const StringMap&)> check;
  } cases[] = {
      {"10,000 labels not read, five read", labelled(unread),
       [](const StringMap& m) {
         EXPECT_EQ(m, (StringMap{{"app.kubernetes.io/name", "ingress-nginx"},
                                 {"cnpg.io/podRole", "instance"},
                                 {"component", "db-backup"},
                                 {"kubernetes.io/service-name", "web"},
                                 {"node-role.kubernetes.io/worker", ""}}));
       }},
      {"at most 64 keys that are read: the first ones", labelled(numbered("cnpg.io/k", 100, 1)),
       [](const StringMap& m) {
         // Each label takes 14 + 1 bytes, so 64 of them come to 960 and only the count limit
         // applies here.
         ASSERT_EQ(m.size(), kMaxKeptLabels);
         // The map is sorted, so with 64 distinct keys and 00063 as the greatest, exactly 00000 to
         // 00063 were kept.
         EXPECT_EQ(m.rbegin()->first, "cnpg.io/k00063");
       }},
      {"16 KiB of keys and values: a label past them is left out, a smaller one after it kept",
       [&] {
         // The small label goes last, after several that no longer fit, to show that an oversized
         // label is skipped alone and does not end the collecting.
         auto big = numbered("cnpg.io/k", 20, 1000);
         big.emplace_back("cnpg.io/z", "small");
         return labelled(big);
       }(),
       [&](const StringMap& m) {
         EXPECT_EQ(m.size(), 17u);  // 16 of 1,014 bytes and the small one
         // 16 × 1,014 = 16,224 bytes, and the small label's 14 make 16,238, within 16,384. A
         // seventeenth large one would have brought the sum to 17,238.
         EXPECT_LE(size(m), kMaxKeptLabelBytes);
         EXPECT_EQ(m.at("cnpg.io/z"), "small");
         EXPECT_FALSE(m.contains("cnpg.io/k00016"));
       }},
      {"one value alone larger than the bound", labelled({{"component", std::string(20000, 'x')}}),
       [](const StringMap& m) { EXPECT_TRUE(m.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pod p;
    // Labels over a limit are left out without failing the decoding, and the object's other
    // members still arrive.
    auto st = decode::Decode(c.json, p);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(p.Metadata.Name, "p");
    c.check(p.Metadata.Labels);
  }
}

TEST(Objects, KeysJoinKindNamespaceAndName) {
  Pod p;
  p.Metadata.Name = "api-1";
  p.Metadata.Namespace = "web";
  EXPECT_EQ(p.key(), "pod|web|api-1");
  p.Metadata.Namespace = "";
  // An empty namespace keeps both separators, so the name stays the third part.
  EXPECT_EQ(p.key(), "pod||api-1");
  Node n;
  n.Metadata.Name = "worker-a";
  EXPECT_EQ(n.key(), "node|worker-a");
  ReplicaSet r;
  r.Metadata.Name = "api-5d9";
  r.Metadata.Namespace = "web";
  EXPECT_EQ(r.key(), "web/api-5d9");
  EndpointSlice e;
  // A slice without the label gives an empty name rather than throwing.
  EXPECT_EQ(e.serviceName(), "");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
