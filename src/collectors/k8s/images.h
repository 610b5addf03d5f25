#pragma once

// Which container images run in the cluster: the image-reference splitter and the inventory of
// distinct images with the workloads that use them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"

namespace stelvarin::collectors::k8s {

struct imageRef {
  std::string repository;
  std::string tag;     // "latest" when neither a tag nor a digest is named
  std::string digest;  // after "@", for example "sha256:…"; empty when none
  bool operator==(const imageRef&) const = default;
};

// Splits "registry:5000/team/app:2.1@sha256:…" into repository, tag and digest. A ":" before the
// last "/" is a registry port, not a tag.
imageRef parseImageRef(std::string_view image);

// One distinct image of the inventory.
struct imageEntry {
  std::string image;  // the text exactly as the container entry gives it
  std::string repository;
  std::string tag;
  std::string digest;
  std::vector<std::string> workloads;  // sorted in byte order
  bool operator==(const imageEntry&) const = default;
};

inline constexpr size_t kMaxInventoryImages = 500;

// The images of the pods' containers (init containers are not listed), sorted by image text,
// each with its workloads: namespace "/" controlling workload (workloadOwner), or "Pod/" and the
// pod's name for a pod without a controller. Pods in namespaces that skip excludes contribute
// nothing. At most kMaxInventoryImages distinct images are listed; the pods are walked in key
// order whatever order they come in, so the same cluster always gives the same cut.
std::vector<imageEntry> componentInventory(const objectList<Pod>& pods, const namespaceFilter& skip,
                                           const store<ReplicaSet>* replicaSets);

}  // namespace stelvarin::collectors::k8s
