// The collector over this machine's own mounts, inside a private mount namespace: loop-mounted
// filesystems that are unmounted or replaced while the partition list is cached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "collectors/disk/disk.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::disk {
namespace {

using testing::ExitChild;
using testing::kChildRefused;

// What one collection reported for a mount point: its total and device, or null.
base::Json reportedAt(const std::vector<metrics::Metric>& ms, const std::string& mountpoint) {
  for (const auto& m : ms) {
    if (m.Name == "disk_total_bytes:" + mountpoint) {
      return {{"total", m.Value}, {"device", m.Labels.at("device")}};
    }
  }
  return nullptr;
}

// In a forked child: a mount namespace of its own (nothing propagates back), ext4 images of
// 64, 64 and 32 MB, the first two mounted at dir/a and dir/b. Three collections: with both
// mounted; after a is unmounted and b's filesystem replaced by the third; and one more. The
// child writes what each collection reported at a and b and the warnings; it is refused when the
// machine refuses namespaces, loop devices or mkfs.
[[noreturn]] void collectInNamespace(int out, const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) {
    ExitChild(out, kChildRefused, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ExitChild(out, kChildRefused, std::string("making / private: ") + std::strerror(errno));
  }
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) path = std::string(p) + ":" + path;
  ::setenv("PATH", path.c_str(), 1);
  auto run = [&](const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      ExitChild(out, kChildRefused, "`" + cmd + "` failed");
    }
  };
  for (auto [name, mb] : {std::pair{"one", 64}, std::pair{"two", 64}, std::pair{"three", 32}}) {
    const std::string img = dir + "/" + name + ".img";
    int fd = ::open(img.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{mb} << 20) != 0) ExitChild(out, 1, "cannot make " + img);
    ::close(fd);
    run("mkfs.ext4 -q -F " + img);
  }
  const std::string a = dir + "/a", b = dir + "/b";
  run("mkdir -p " + a + " " + b);
  run("mount -o loop " + dir + "/one.img " + a);
  run("mount -o loop " + dir + "/two.img " + b);

  auto sink = std::make_shared<log::MemorySink>();
  auto c = NewCollector("ns-host", {WithLogger(log::Logger(sink, log::Level::kDebug))});
  base::Json doc = {{"collections", base::Json::array()}, {"warnings", base::Json::array()}};
  auto collect = [&] {
    auto r = c->Collect(base::Context::Background());
    if (!r) ExitChild(out, 1, r.error().Text());
    doc["collections"].push_back({{"a", reportedAt(*r, a)}, {"b", reportedAt(*r, b)}});
  };
  collect();
  run("umount " + a);
  run("umount " + b);
  run("mount -o loop " + dir + "/three.img " + b);
  collect();
  collect();
  run("umount " + b);
  for (const auto& w : sink->WithMsg("mount point no longer holds the listed filesystem")) {
    doc["warnings"].push_back(w);
  }
  doc["refreshes"] = sink->WithMsg("refreshed disk partitions cache").size();
  ExitChild(out, 0, base::Dump(doc));
}

TEST(MountNamespace, AnUnmountedOrReplacedFilesystemIsNotReportedUnderItsOldName) {
  testing::TempDir dir;
  auto run = testing::RunInChild([&](int out) { collectInNamespace(out, dir.path()); });
  const std::string& text = run.out;
  ASSERT_TRUE(run.exited) << text;
  if (run.code == kChildRefused) GTEST_SKIP() << "no private mount namespace here: " << text;
  ASSERT_EQ(run.code, 0) << text;
  auto doc = base::ParseJson(text);
  ASSERT_TRUE(doc) << text;
  const auto& got = (*doc)["collections"];
  ASSERT_EQ(got.size(), 3u) << text;

  // Mounted: each image's own size (ext4 keeps a little for itself).
  for (const char* at : {"a", "b"}) {
    ASSERT_TRUE(got[0][at].is_object()) << at << ": " << text;
    EXPECT_GT(got[0][at]["total"].get<double>(), 50e6) << at;
    EXPECT_LT(got[0][at]["total"].get<double>(), 64e6) << at;
  }
  const std::string loop_b = got[0]["b"]["device"];
  // While the list is still cached: a shows the directory under it, b another filesystem; both
  // are left out with a warning each.
  EXPECT_TRUE(got[1]["a"].is_null()) << text;
  EXPECT_TRUE(got[1]["b"].is_null()) << text;
  ASSERT_EQ((*doc)["warnings"].size(), 2u) << text;
  EXPECT_EQ((*doc)["warnings"][1]["device"], loop_b);
  // The next collection reads the list again: a is gone, b holds the 32 MB filesystem.
  EXPECT_EQ((*doc)["refreshes"], 2);
  EXPECT_TRUE(got[2]["a"].is_null()) << text;
  ASSERT_TRUE(got[2]["b"].is_object()) << text;
  EXPECT_LT(got[2]["b"]["total"].get<double>(), 32e6);
}

}  // namespace
}  // namespace stelvarin::collectors::disk
