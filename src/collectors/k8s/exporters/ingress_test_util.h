#pragma once

// Controller pods, Ingress objects and controller expositions for the ingress-nginx tests. The
// expositions under tests/fixtures/ingress are as a controller serves them; a test moves the
// controller on by scaling every counter (requests and the histogram series) by a factor, so
// that the increase between two readings is the fixture's value times the difference.

#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/exporters/promtext.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {

// Addresses of fake controllers: 127.39.<testCase>.<n>, apart from the other exporter tests.
inline std::string controllerIP(int testCase, int n) {
  return "127.39." + std::to_string(testCase) + "." + std::to_string(n);
}

inline Pod controllerPod(const std::string& ns, const std::string& name, const std::string& ip,
                         const std::string& phase = "Running",
                         const std::string& version = "1.9.4") {
  Pod p;
  p.Metadata.Namespace = ns;
  p.Metadata.Name = name;
  p.Metadata.Labels["app.kubernetes.io/name"] = "ingress-nginx";
  p.Metadata.Labels["app.kubernetes.io/component"] = "controller";
  if (!version.empty()) p.Metadata.Labels["app.kubernetes.io/version"] = version;
  p.Status.PodIP = ip;
  p.Status.Phase = phase;
  return p;
}

// An Ingress with the given rule hosts ("" for a rule without one) and TLS entries.
inline Ingress makeIngress(const std::string& ns, const std::string& name,
                           const std::string& cls = "nginx",
                           const std::vector<std::string>& hosts = {},
                           std::vector<IngressTLS> tls = {}) {
  Ingress i;
  i.Metadata.Namespace = ns;
  i.Metadata.Name = name;
  i.Spec.IngressClassName = cls;
  for (const std::string& h : hosts) i.Spec.Rules.push_back(IngressRule{h});
  i.Spec.TLS = std::move(tls);
  return i;
}

inline bool isCounterSeries(std::string_view name) {
  return name == "nginx_ingress_controller_requests" || name.ends_with("_sum") ||
         name.ends_with("_count") || name.ends_with("_bucket");
}

// The fixture exposition with every counter multiplied by factor.
inline std::string exposition(const std::string& fixture, double factor) {
  const std::string text =
      testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/ingress/" + fixture));
  EXPECT_FALSE(text.empty()) << fixture;
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    promLineParts p = splitPromLine(line);
    if (line.starts_with('#') || !p.ok || !isCounterSeries(p.name)) {
      out += line + "\n";
      continue;
    }
    std::string_view rest = p.rest;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto v = parsePromValue(rest);
    EXPECT_TRUE(v) << line;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.value_or(0) * factor);
    out += std::string(line.substr(0, line.size() - p.rest.size())) + " " +
           std::string(buf, r.ptr) + "\n";
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
