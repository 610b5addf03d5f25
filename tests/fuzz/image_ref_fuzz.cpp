// Any bytes as container image references: the whole input, then each of its lines, is split
// into repository, tag and digest, which must give the text back. The lines are also the images
// of pods (line i in pod p<i mod 7> of namespace ns<i mod 3>, ns2 skipped) whose inventory must
// list each image once, in order, split as the splitter splits it, with its workloads sorted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/k8s/images.h"
#include "tests/fuzz/fuzz_support.h"

namespace k8s = stelvarin::collectors::k8s;

namespace {

// The parts put together again: the repository, then ":" and the tag when one was written,
// then "@" and the digest when there was an "@". "latest" stands for a missing tag only when
// there is no digest either.
void check(std::string_view image, const k8s::imageRef& r) {
  const size_t at = image.find('@');
  const std::string_view name = image.substr(0, at);
  if (at != std::string_view::npos ? r.digest != image.substr(at + 1) : !r.digest.empty()) {
    std::abort();
  }
  if (!name.starts_with(r.repository)) std::abort();
  const std::string_view after = name.substr(r.repository.size());
  std::string_view written;
  if (!after.empty()) {
    if (after[0] != ':') std::abort();
    written = after.substr(1);
    if (written.find_first_of(":/") != std::string_view::npos) std::abort();
  } else {
    // No tag: a colon left in the repository is a registry port, before a slash.
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos && name.find('/', colon) == std::string_view::npos) {
      std::abort();
    }
  }
  const std::string_view want = written.empty() && r.digest.empty() ? "latest" : written;
  if (r.tag != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = stelvarin::fuzz::Text(data, size);
  check(text, k8s::parseImageRef(text));

  std::vector<k8s::Pod> pods;
  size_t i = 0;
  for (std::string_view line : stelvarin::fuzz::SplitAt(text, "\n")) {
    check(line, k8s::parseImageRef(line));
    const size_t p = i % 7;
    if (pods.size() <= p) {
      pods.emplace_back();
      pods.back().Metadata.Name = "p" + std::to_string(p);
      pods.back().Metadata.Namespace = "ns" + std::to_string(p % 3);
    }
    k8s::Container c;
    c.Name = "c" + std::to_string(i);
    c.Image = std::string(line);
    pods[p].Spec.Containers.push_back(std::move(c));
    ++i;
  }
  auto list = k8s::componentInventory(
      pods, [](std::string_view ns) { return ns == "ns2"; }, nullptr);
  if (list.size() > k8s::kMaxInventoryImages) std::abort();
  for (size_t k = 0; k < list.size(); ++k) {
    const k8s::imageEntry& e = list[k];
    if (e.image.empty() || (k > 0 && !(list[k - 1].image < e.image))) std::abort();
    if (k8s::parseImageRef(e.image) != k8s::imageRef{e.repository, e.tag, e.digest}) std::abort();
    if (e.workloads.empty()) std::abort();
    for (size_t w = 0; w < e.workloads.size(); ++w) {
      if (e.workloads[w].starts_with("ns2/")) std::abort();
      if (w > 0 && !(e.workloads[w - 1] < e.workloads[w])) std::abort();
    }
  }
  return 0;
}
