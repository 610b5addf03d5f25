/*
 * Splits image references into their parts and builds the list of distinct images with the
 * workloads that run them. The inventory sorts the pods by key, drops those in skipped namespaces,
 * finds the controlling workload of each remaining pod and files it under each of the pod's
 * container images. An image's text is split once, when it is first listed. Nothing is kept
 * between calls.
 */
#include "collectors/k8s/images.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "collectors/k8s/health.h"

namespace stelvarin::collectors::k8s {

imageRef parseImageRef(std::string_view image) {
  imageRef out;
  std::string_view name = image;
  // The digest goes first because it holds a ":" of its own, which the search for the tag would
  // otherwise find.
  if (size_t at = image.find('@'); at != std::string_view::npos) {
    out.digest = std::string(image.substr(at + 1));
    name = image.substr(0, at);
  }
  size_t colon = name.rfind(':');
  size_t slash = name.rfind('/');
  // In "registry:5000/team/app" the last ":" is at 8 and the last "/" at 18, so what follows the
  // colon is a port and the whole text is the repository.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(name.substr(colon + 1));
    out.repository = std::string(name.substr(0, colon));
  } else {
    out.repository = std::string(name);
  }
  // This also covers "app:", whose tag is empty. A reference with only a digest keeps an empty
  // tag, since the digest already fixes the image.
  if (out.tag.empty() && out.digest.empty()) out.tag = "latest";
  return out;
}

std::vector<imageEntry> componentInventory(const objectList<Pod>& pods, const namespaceFilter& skip,
                                           const store<ReplicaSet>* replicaSets) {
  // Holds pointers into pods, so sorting moves no pod and the list must not change during the
  // call.
  std::vector<std::pair<std::string, const Pod*>> ordered;
  ordered.reserve(pods.size());
  for (const Pod& p : pods) ordered.emplace_back(p.key(), &p);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  struct entry {
    imageRef ref;
    std::set<std::string> workloads;
  };
  // The ordered map and the set inside each entry give the sorted output with no further sort, and
  // the set drops the repeats from pods of one workload.
  std::map<std::string, entry, std::less<>> images;
  std::unordered_map<std::string, std::string> owners;
  for (const auto& [key, pod] : ordered) {
    const std::string& ns = pod->Metadata.Namespace;
    // The filter may be empty, and calling an empty std::function throws, hence the test before
    // the call.
    if (!ns.empty() && skip && skip(ns)) continue;
    // Pods of one ReplicaSet share its owner; each cache look-up takes the cache's lock.
    std::string workload;
    const OwnerReference* ref = controllerRef(pod->Metadata);
    if (ref && ref->Kind == "ReplicaSet" && replicaSets) {
      // The namespace is part of the key because ReplicaSets of the same name in two namespaces
      // can have different owners.
      std::string memoKey = ns + "/" + ref->Name;
      auto known = owners.find(memoKey);
      if (known == owners.end()) {
        known = owners.emplace(std::move(memoKey), workloadOwner(replicaSets, *pod)).first;
      }
      workload = known->second;
    } else {
      workload = workloadOwner(replicaSets, *pod);
    }
    if (workload.empty()) workload = "Pod/" + pod->Metadata.Name;
    // The slash goes in front first and then the namespace, so "Deployment/web" becomes
    // "shop/Deployment/web".
    if (!ns.empty()) workload.insert(0, "/").insert(0, ns);
    for (const Container& c : pod->Spec.Containers) {
      if (c.Image.empty()) continue;
      auto it = images.find(c.Image);
      if (it == images.end()) {
        // A new image past the limit is left out; listed ones keep gathering workloads.
        if (images.size() >= kMaxInventoryImages) continue;
        it = images.emplace(c.Image, entry{parseImageRef(c.Image), {}}).first;
      }
      it->second.workloads.insert(workload);
    }
  }

  std::vector<imageEntry> out;
  out.reserve(images.size());
  for (auto& [image, e] : images) {
    out.push_back(imageEntry{image, std::move(e.ref.repository), std::move(e.ref.tag),
                             std::move(e.ref.digest),
                             std::vector<std::string>(e.workloads.begin(), e.workloads.end())});
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
