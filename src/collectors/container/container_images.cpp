// The image inventory snapshot: staged when the images in use change, else once an hour.
#include <algorithm>
#include <map>

#include "collectors/container/container.h"

namespace stelvarin::collectors::container {

namespace {

using namespace std::chrono_literals;

constexpr auto kRestageAfter = 1h;

}  // namespace

// Containers are grouped under the image id, or under the reference when the id is empty; one with
// neither is left out. The map holds positions in entries rather than pointers, because push_back
// may move the elements.
std::vector<imageEntry> buildImageInventory(const std::vector<Container>& containers) {
  std::vector<imageEntry> entries;
  std::map<std::string, size_t, std::less<>> by_key;
  for (const auto& c : containers) {
    const std::string& key = !c.ImageID.empty() ? c.ImageID : c.Image;
    if (key.empty()) continue;
    // The position is entries.size() before the push_back, so a fresh key points at the entry
    // appended next. With two entries present, a third image gets position 2.
    auto [it, fresh] = by_key.try_emplace(key, entries.size());
    if (fresh) entries.push_back(imageEntry{c.Image, c.ImageID, 0, 0});
    imageEntry& e = entries[it->second];
    // A container that carried the id but no reference may have opened the group; a later one
    // supplies the missing reference.
    if (e.Reference.empty()) e.Reference = c.Image;
    ++e.TotalCount;
    if (c.Status == "running") ++e.RunningCount;
  }
  // The fixed order keeps a different sequence of the same entries from changing the digest that
  // stageImages compares. An image "b" with a running container sorts before a stopped "a".
  std::sort(entries.begin(), entries.end(), [](const imageEntry& a, const imageEntry& b) {
    const bool ar = a.RunningCount > 0, br = b.RunningCount > 0;
    if (ar != br) return ar;
    if (a.Reference != b.Reference) return a.Reference < b.Reference;
    return a.Digest < b.Digest;
  });
  return entries;
}

base::Json encodeImageEntries(const std::vector<imageEntry>& entries) {
  base::Json arr = base::Json::array();
  for (const auto& e : entries) {
    base::Json o = base::Json::object();
    o["reference"] = e.Reference;
    if (!e.Digest.empty()) o["digest"] = e.Digest;
    o["running_count"] = e.RunningCount;
    o["total_count"] = e.TotalCount;
    arr.push_back(std::move(o));
  }
  return arr;
}

void Collector::stageImages(const std::vector<Container>& containers) {
  std::lock_guard lock(images_.mu);
  auto entries = buildImageInventory(containers);
  if (entries.empty()) {
    images_.pending.reset();
    return;
  }
  base::Json encoded = encodeImageEntries(entries);
  // The digest covers the entries alone, so a new runtime name by itself stages nothing. It is
  // taken here because encoded is moved into the payload further down.
  const auto digest = base::Sha256(base::Dump(encoded));
  const auto now = clock_->Steady();
  if (images_.lastDigest == digest && now - images_.lastStaged < kRestageAfter) return;
  images_.lastDigest = digest;
  images_.lastStaged = now;
  std::string runtime;
  if (monitor_) {
    if (auto client = monitor_->GetClient()) runtime = client->Name();
  }
  base::Json payload = base::Json::object();
  payload["runtime"] = runtime;
  payload["images"] = std::move(encoded);
  payload["count"] = static_cast<int64_t>(entries.size());
  images_.pending = metrics::Snapshot{"container_images", std::move(payload)};
}

std::vector<metrics::Snapshot> Collector::Snapshots() {
  std::lock_guard lock(images_.mu);
  if (!images_.pending) return {};
  std::vector<metrics::Snapshot> out;
  out.push_back(std::move(*images_.pending));
  // Moving the value out leaves the optional engaged; the reset is what makes the next call return
  // nothing.
  images_.pending.reset();
  return out;
}

}  // namespace stelvarin::collectors::container
