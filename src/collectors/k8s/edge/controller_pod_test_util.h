#pragma once

// An ingress-nginx controller pod as the log followers and the edge collection see it.

#include <string>
#include <utility>
#include <vector>

#include "collectors/k8s/api/objects.h"

namespace stelvarin::collectors::k8s::testobjects {

inline Pod controllerPod(const std::string& name,
                         const std::vector<std::string>& containers = {"controller"},
                         std::string phase = "Running") {
  Pod p;
  p.Metadata.Name = name;
  p.Metadata.Namespace = "ingress-nginx";
  p.Metadata.Labels = {{"app.kubernetes.io/name", "ingress-nginx"},
                       {"app.kubernetes.io/component", "controller"}};
  for (const auto& c : containers) {
    Container k;
    k.Name = c;
    p.Spec.Containers.push_back(k);
  }
  p.Status.Phase = std::move(phase);
  return p;
}

}  // namespace stelvarin::collectors::k8s::testobjects
