/*
 * Checks the splitting of image references and the image inventory built from pods. The splitter
 * is tested with plain text, while the inventory tests share a fixture class that loads a
 * ReplicaSet store, a list of pods and a namespace filter afresh for each test. Expected entries
 * are mostly compared whole, so the order of images and of workloads is tested too.
 */
#include "collectors/k8s/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "collectors/k8s/fixtures_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

TEST(ParseImageRef, Cases) {
  const std::string hex = "sha256:4c0d0a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccdd";
  struct row {
    std::string image;
    imageRef want;
  };
  // With a digest and no tag the expected tag is empty, not "latest". The rows with
  // "registry:5000" make sure that the port is not taken for a tag, with a digest behind it or
  // not.
  const std::vector<row> rows = {
      {"nginx", {"nginx", "latest", ""}},
      {"nginx:1.27", {"nginx", "1.27", ""}},
      {"registry:5000/team/app", {"registry:5000/team/app", "latest", ""}},
      {"registry:5000/team/app:2.1", {"registry:5000/team/app", "2.1", ""}},
      {"localhost:5000/app", {"localhost:5000/app", "latest", ""}},
      {"app@" + hex, {"app", "", hex}},
      {"app:1.0@" + hex, {"app", "1.0", hex}},
      {"a/b:c@" + hex, {"a/b", "c", hex}},
      {"registry:5000/team/app@" + hex, {"registry:5000/team/app", "", hex}},
      // Only the first "@" separates the digest.
      {"app@sha256:ab@cd", {"app", "", "sha256:ab@cd"}},
      {"app:", {"app", "latest", ""}},
      {"", {"", "latest", ""}},
  };
  for (const row& r : rows) EXPECT_EQ(parseImageRef(r.image), r.want) << r.image;
}

class ComponentInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (ReplicaSet& r : fixtureList<ReplicaSet>("health/replicasets.json")) rs_.put(r.key(), r);
    pods_ = fixtureList<Pod>("health/images.json");
  }
  store<ReplicaSet> rs_;
  std::vector<Pod> pods_;
  // Takes the place of the collector's filter and leaves out one namespace.
  namespaceFilter skip_ = [](std::string_view ns) { return ns == "kube-system"; };
};

TEST_F(ComponentInventory, Fixture) {
  const std::vector<imageEntry> want = {
      {"busybox", "busybox", "latest", "", {"shop/Pod/debug"}},
      {"envoyproxy/envoy:v1.29.1@sha256:9f8e7d6c",
       "envoyproxy/envoy",
       "v1.29.1",
       "sha256:9f8e7d6c",
       // edge-6c8d is not in the ReplicaSet cache
       {"ingress/ReplicaSet/edge-6c8d", "shop/Deployment/web"}},
      {"registry.example.com/shop/web:2.4",
       "registry.example.com/shop/web",
       "2.4",
       "",
       {"shop/Deployment/web"}},
  };
  // Neither the init containers' image nor anything of kube-system is listed.
  EXPECT_EQ(componentInventory(pods_, skip_, &rs_), want);

  // Without a filter and without a ReplicaSet store.
  auto all = componentInventory(pods_, nullptr, nullptr);
  // The excluded namespace now counts, which adds a fourth image and a second workload for
  // busybox.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].image, "busybox");
  EXPECT_EQ(all[0].workloads,
            (std::vector<std::string>{"kube-system/ReplicaSet/coredns-5d78c", "shop/Pod/debug"}));
  // Without the store the owner search ends at the ReplicaSet, where the first part of the test
  // expects "shop/Deployment/web".
  EXPECT_EQ(all[2].workloads, (std::vector<std::string>{"shop/ReplicaSet/web-7d4b9c"}));
  EXPECT_EQ(all[3].image, "registry.k8s.io/coredns/coredns:v1.11.1");
}

// With no namespace the filter is not asked and the workload gets no prefix, so the name is
// "Pod/static" with no slash in front.
TEST_F(ComponentInventory, PodWithoutNamespace) {
  Pod p;
  p.Metadata.Name = "static";
  p.Spec.Containers = {{{}, "c", "img:1"}};
  auto got = componentInventory({p}, skip_, &rs_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].workloads, (std::vector<std::string>{"Pod/static"}));
}

TEST_F(ComponentInventory, ImageLimitIsTheSameForAnyOrder) {
  // 501 pods with one image each, plus a later pod that uses a listed image: the 501st image in
  // key order is left out, the listed image still gathers the late pod's workload.
  std::vector<Pod> pods;
  for (int i = 0; i < 501; ++i) {
    Pod p;
    char name[16];
    // The zero padding makes byte order agree with number order. Without it "p10" would sort
    // before "p2", and the image left out would not be the last one made.
    std::snprintf(name, sizeof name, "p%03d", i);
    p.Metadata.Namespace = "ns";
    p.Metadata.Name = name;
    p.Spec.Containers = {{{}, "c", std::string("img-") + name}};
    pods.push_back(p);
  }
  Pod late;
  late.Metadata.Namespace = "ns";
  late.Metadata.Name = "zz-late";
  // This pod sorts after all the "p" pods, when the list already holds 500 images. Its first image
  // is listed and gains a workload, while "img-new" is turned away.
  late.Spec.Containers = {{{}, "c", "img-p000"}, {{}, "d", "img-new"}};
  pods.push_back(late);

  auto want = componentInventory(pods, skip_, &rs_);
  ASSERT_EQ(want.size(), kMaxInventoryImages);
  EXPECT_EQ(want.front().image, "img-p000");
  EXPECT_EQ(want.front().workloads, (std::vector<std::string>{"ns/Pod/p000", "ns/Pod/zz-late"}));
  // Counting from p000, the 500th image is p499, so p500 is the first one past the limit.
  EXPECT_EQ(want.back().image, "img-p499");
  EXPECT_TRUE(std::none_of(want.begin(), want.end(), [](const imageEntry& e) {
    return e.image == "img-p500" || e.image == "img-new";
  }));

  // The fixed seed makes a failing order come back on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(pods.begin(), pods.end(), rng);
    // An inventory that cut in the order of arrival would list different images after a shuffle.
    EXPECT_EQ(componentInventory(pods, skip_, &rs_), want) << "round " << round;
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
