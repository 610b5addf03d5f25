#include "collectors/k8s/snapshots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/digest.h"
#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "collectors/k8s/observe_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using namespace testobjects;

observation shown(std::string key, std::string kind, std::string ns, std::string name, bool surface,
                  std::string reason, std::string owner = "") {
  observation o;
  o.key = std::move(key);
  o.kind = std::move(kind);
  o.namespace_ = std::move(ns);
  o.name = std::move(name);
  o.healthy = false;
  o.surface = surface;
  o.reason = std::move(reason);
  o.owner = std::move(owner);
  return o;
}

// A small cluster: a Deployment short of replicas with a crash-looping pod, a healthy
// StatefulSet, a bare pod, a budget, a service, two nodes (one not ready).
struct smallCluster {
  std::vector<Pod> pods = {
      crashPod("shop", "web-7d9-1", "ReplicaSet", "web-7d9"),
      runningPod("shop", "web-7d9-2", "ReplicaSet", "web-7d9", "registry.example/web:2.1"),
      runningPod("shop", "db-0", "StatefulSet", "db", "postgres:16@sha256:abc"),
      runningPod("tools", "debug", "", "", "busybox"),
  };
  std::vector<Node> nodes = {node("worker-1"), node("worker-2", "False")};
  std::vector<workloadState> workloads = {deployment("shop", "web", 3, 1),
                                          statefulSet("shop", "db", 1, 1)};
  std::vector<PodDisruptionBudget> pdbs = {pdb("shop", "web", 2, 1)};
  std::vector<serviceEndpoints> services = {{"shop", "web", 2, 0}};
};

TEST(ReconcileDigest, EmptyOrderAndChanges) {
  EXPECT_EQ(reconcileDigest({}),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  smallCluster c;
  auto digestOf = [](const std::vector<Pod>& pods, const std::vector<Node>& nodes) {
    healthMemory mem;
    auto r = observe(mem, observeEnv{}, pods, nodes, {}, {}, {}, {}, kNow);
    diff(mem, r.observations, kNow, {});
    return reconcileDigest(mem.lastObserved);
  };
  const std::string base = digestOf(c.pods, c.nodes);
  std::vector<Pod> pods = c.pods;
  std::vector<Node> nodes = c.nodes;
  std::reverse(pods.begin(), pods.end());
  std::reverse(nodes.begin(), nodes.end());
  EXPECT_EQ(digestOf(pods, nodes), base) << "cache order does not matter";

  std::vector<Pod> otherReason = c.pods;
  otherReason[0] = crashPod("shop", "web-7d9-1", "ReplicaSet", "web-7d9", "ErrImagePull");
  EXPECT_NE(digestOf(otherReason, c.nodes), base);
  std::vector<Node> healed = c.nodes;
  healed[1] = node("worker-2");
  EXPECT_NE(digestOf(c.pods, healed), base);
  std::vector<Pod> fewer(c.pods.begin(), c.pods.end() - 1);
  EXPECT_NE(digestOf(fewer, c.nodes), base);

  // The lines themselves.
  observationMap one;
  one["node|a"] = shown("node|a", "node", "", "a", false, "NotReady");
  EXPECT_EQ(reconcileDigest(one), "sha256:" + base::Sha256Hex("node|a=false,NotReady\n"));
}

TEST(ClusterSnapshots, GoldenPayloads) {
  smallCluster c;
  auto col = inactiveCollector("prod-eu");
  // The Deployment has been short for 90 s, so it and its pod are shown.
  auto r = col->health().observe(CollectorTestPeer::observeEnvOf(*col), c.pods, c.nodes, {},
                                 c.workloads, c.pdbs, c.services, kNow - 90s);
  col->health().diff(r.observations, kNow - 90s, {});
  r = col->health().observe(CollectorTestPeer::observeEnvOf(*col), c.pods, c.nodes, {}, c.workloads,
                            c.pdbs, c.services, kNow);
  col->health().diff(r.observations, kNow, {});

  metrics::Snapshot health = CollectorTestPeer::reconcileSnapshot(*col, kNow, r.summary);
  EXPECT_EQ(health.Type, "k8s_cluster_health");
  // The crash-looping pod's ReplicaSet is not resolved (no cache here), so its owner is not the
  // unhealthy Deployment and it stays held back; the not-ready node is inside its grace.
  base::Json want = base::Json::parse(R"({
    "cluster": "prod-eu", "k8s_version": "",
    "nodes": {"total": 2, "ready": 1, "pressured": 0},
    "pods": {"running": 4, "pending": 0, "failing": 1},
    "workloads": {"total": 3, "degraded": ["shop/Deployment/web", "shop/PodDisruptionBudget/web",
                                           "shop/Service/web"]},
    "unhealthy_targets": ["shop/Deployment/web", "shop/PodDisruptionBudget/web",
                          "shop/Service/web"],
    "digest": "",
    "evaluated_at": "2025-03-01T12:00:00Z"})");
  want["digest"] = col->health().reconcileDigest();
  EXPECT_EQ(health.Payload, want) << health.Payload.dump(2);
  EXPECT_EQ(base::Dump(health.Payload).find(".0"), std::string::npos) << "integers";

  metrics::Snapshot images = CollectorTestPeer::componentSnapshot(*col, c.pods, kNow);
  EXPECT_EQ(images.Type, "k8s_component_versions");
  EXPECT_EQ(base::Dump(images.Payload),
            R"({"cluster":"prod-eu","k8s_version":"","images":[)"
            R"({"image":"busybox","repository":"busybox","tag":"latest","digest":"",)"
            R"("workloads":["tools/Pod/debug"]},)"
            R"({"image":"postgres:16@sha256:abc","repository":"postgres","tag":"16",)"
            R"("digest":"sha256:abc","workloads":["shop/StatefulSet/db"]},)"
            R"({"image":"registry.example/app:1.0","repository":"registry.example/app",)"
            R"("tag":"1.0","digest":"","workloads":["shop/ReplicaSet/web-7d9"]},)"
            R"({"image":"registry.example/web:2.1","repository":"registry.example/web",)"
            R"("tag":"2.1","digest":"","workloads":["shop/ReplicaSet/web-7d9"]}],)"
            R"("evaluated_at":"2025-03-01T12:00:00Z"})");

  metrics::Snapshot inv = CollectorTestPeer::inventorySnapshot(*col, c.pods, c.workloads, kNow);
  EXPECT_EQ(inv.Type, "k8s_inventory");
  EXPECT_EQ(base::Dump(inv.Payload),
            R"({"cluster":"prod-eu","namespaces":[)"
            R"({"name":"shop","pods":3,"workloads":["Deployment/web","StatefulSet/db"]},)"
            R"({"name":"tools","pods":1,"workloads":[]}],"evaluated_at":"2025-03-01T12:00:00Z"})");
}

TEST(ClusterSnapshots, EmptyListsAndNull) {
  auto col = inactiveCollector("prod-eu");
  metrics::Snapshot health = CollectorTestPeer::reconcileSnapshot(*col, kNow, cycleSummary{});
  EXPECT_EQ(base::Dump(health.Payload["workloads"]), R"({"total":0,"degraded":[]})");
  EXPECT_EQ(base::Dump(health.Payload["unhealthy_targets"]), "[]");
  EXPECT_EQ(base::Dump(CollectorTestPeer::componentSnapshot(*col, {}, kNow).Payload["images"]),
            "null");
  EXPECT_EQ(
      base::Dump(CollectorTestPeer::inventorySnapshot(*col, {}, {}, kNow).Payload["namespaces"]),
      "[]");
}

TEST(ClusterSnapshots, InventoryCutsWorkloadsButCountsEveryPod) {
  std::vector<workloadState> ws;
  std::vector<Pod> pods;
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "app-%03d", i);
    ws.push_back(deployment("big", name, 1, 1));
    pods.push_back(runningPod("big", std::string(name) + "-x", "ReplicaSet", name));
  }
  pods.push_back(pendingPod("big", "waiting"));
  Pod failed = pendingPod("big", "failed");
  failed.Status.Phase = "Failed";
  pods.push_back(failed);
  auto col = inactiveCollector("prod-eu");
  base::Json ns =
      CollectorTestPeer::inventorySnapshot(*col, pods, ws, kNow).Payload["namespaces"][0];
  EXPECT_EQ(ns["pods"], 252);
  ASSERT_EQ(ns["workloads"].size(), 200u);
  EXPECT_EQ(ns["workloads"][0], "Deployment/app-000");
  EXPECT_EQ(ns["workloads"][199], "Deployment/app-199") << "the first 200 read are kept";
}

TEST(ClusterSnapshots, AnExcludedNamespaceIsInTheInventoryWithoutImages) {
  auto col = inactiveCollector("prod-eu");
  col->SetExcludedNamespaces({"secret"});
  std::vector<Pod> pods = {runningPod("secret", "x", "", "", "hidden:1"),
                           runningPod("open", "y", "", "", "shown:1")};
  base::Json images = CollectorTestPeer::componentSnapshot(*col, pods, kNow).Payload["images"];
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["image"], "shown:1");
  base::Json nss = CollectorTestPeer::inventorySnapshot(*col, pods, {}, kNow).Payload["namespaces"];
  ASSERT_EQ(nss.size(), 2u);
  EXPECT_EQ(nss[1]["name"], "secret");
  EXPECT_EQ(nss[1]["pods"], 1);
}

TEST(ActiveTargets, OneTargetPerWorkload) {
  observationMap m;
  auto pod = [](const std::string& name, bool surface) {
    return shown("pod|shop|" + name, "pod", "shop", name, surface, "CrashLoopBackOff",
                 "Deployment/web");
  };
  m["pod|shop|a"] = pod("a", true);
  m["pod|shop|b"] = pod("b", true);
  m["pod|shop|c"] = pod("c", false);
  m["pod|x|solo"] = shown("pod|x|solo", "pod", "x", "solo", true, "Failed");
  EXPECT_EQ(activeTargets(m), (std::vector<std::string>{"pod|x|solo", "shop/Deployment/web"}));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
