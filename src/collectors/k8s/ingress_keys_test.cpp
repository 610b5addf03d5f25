// The keys under which the ingress controllers' figures, the Ingress cache and the access-log
// analysis file one Ingress, side by side.
#include <gtest/gtest.h>

#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/edge.h"
#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/exporters/ingress_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

// The forms do not match each other: counters join with "|", the cache puts a kind in front, and
// the access log joins with "/". A map filled under one form finds nothing under another, so code
// that links them has to convert.
TEST(IngressKeys, EachKeyHasItsOwnShape) {
  accessRecord named;
  named.Namespace = "shop";
  named.Ingress = "web";
  named.Upstream = "shop-web-80";
  // With neither namespace nor Ingress set, the upstream name is all that is left to serve as the
  // key.
  accessRecord bare;
  bare.Upstream = "shop-web-80";
  std::string buf;
  Pod pod = controllerPod("ingress-nginx", "ctrl-1", "10.0.0.1");
  struct tc {
    const char* name;
    std::string got;
    std::string want;
  };
  for (const tc& t : {
           tc{"counters and routes", ingressKey("shop", "web"), "shop|web"},
           tc{"a sample without labels", ingressKey("", ""), "|"},
           tc{"cache", ingressCacheKey("shop", "web"), "ingress|shop|web"},
           tc{"cache, as the cache files it", makeIngress("shop", "web").key(), "ingress|shop|web"},
           tc{"access log", std::string(logIngressKey(named, buf)), "shop/web"},
           tc{"access log without an Ingress", std::string(logIngressKey(bare, buf)),
              "shop-web-80"},
           tc{"controller", podRef(pod), "ingress-nginx/ctrl-1"},
       }) {
    EXPECT_EQ(t.got, t.want) << t.name;
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
