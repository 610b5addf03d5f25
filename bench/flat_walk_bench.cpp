// The tripwire's folder walk and the file-integrity walk over one directory of 200,000 empty
// files with names of 200 characters, as whoever may write into a watched share or a
// user-writable root can make it, and the file-integrity walk over a root of 500,000 empty
// directories: the time of one walk and the peak of the heap it takes.
//
// The tripwire walks the folder twice: once with no file changed since its last walk (it only
// counts), once with every file changed (it also judges 2,000 heads). The file-integrity walk
// records its 50,000 files and stops there.
//
// The walks are warm: the directory is walked once before it is measured, so the figures are
// those of the page and inode caches, not of the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "bench/alloc_counter.h"
#include "collectors/fim/walk.h"
#include "collectors/tripwire/walk.h"

namespace stelvarin {
namespace {

constexpr int kFiles = 200000;
constexpr size_t kNameLength = 200;

// One directory of kFiles empty files, made with openat on the directory's descriptor.
class FlatDir {
 public:
  FlatDir() {
    std::string tmpl = "/tmp/stelvarin-flat-walk-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    top_ = tmpl;
    dir_ = top_ + "/share";
    if (::mkdir(dir_.c_str(), 0700) != 0) std::abort();
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) std::abort();
    std::string name(kNameLength, 'x');
    for (int i = 0; i < kFiles; ++i) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "f%06d", i);
      name.replace(0, 7, digits);
      const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    ::close(dfd);
  }
  ~FlatDir() {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  FlatDir(const FlatDir&) = delete;
  FlatDir& operator=(const FlatDir&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string top_;
  std::string dir_;
};

FlatDir& flatDir() {
  static FlatDir d;
  return d;
}

// Runs walk once per iteration and reports the heap it took at its peak above what was in use
// before it.
template <class Walk>
void measure(benchmark::State& state, Walk walk) {
  walk();  // warm the caches
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    walk();
    peak = std::max(peak, bench::heap::Peak() - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// Arg 0: no file changed since the last walk; arg 1: every file changed.
void BM_TripwireFlatDirectory(benchmark::State& state) {
  using namespace collectors::tripwire;
  const std::string& folder = flatDir().dir();
  const bool changed = state.range(0) != 0;
  const base::Time since = changed ? base::Time(std::chrono::seconds(1'000'000'000))
                                   : base::Now() + std::chrono::hours(1);
  walkShared sh;
  sh.st.emplace();
  bool ok = true;
  measure(state, [&] {
    {
      std::lock_guard lock(sh.mu);
      sh.st->Folders[folder] = folderBaseline{since, kFiles, 0, {}};
    }
    walkResult r = walkFolder(sh, folder, since, std::chrono::minutes(10));
    ok = ok && r.complete && r.total == kFiles && r.changed == (changed ? kFiles : 0);
    benchmark::DoNotOptimize(r);
  });
  if (!ok) state.SkipWithError("the walk did not see the directory as built");
}
BENCHMARK(BM_TripwireFlatDirectory)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_FimFlatDirectory(benchmark::State& state) {
  using namespace collectors::fim;
  const std::string& dir = flatDir().dir();
  bool ok = true;
  measure(state, [&] {
    walkResult r = buildEntries(base::Context::Background(), {dir});
    ok = ok && r.truncated && r.entries.size() == WalkLimits{}.maxFiles;
    benchmark::DoNotOptimize(r);
  });
  if (!ok) state.SkipWithError("the walk did not stop at its file bound");
}
BENCHMARK(BM_FimFlatDirectory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One directory of kDirs empty directories, made with mkdirat on its descriptor.
constexpr int kDirs = 500000;
class ManyDirs {
 public:
  ManyDirs() {
    std::string tmpl = "/tmp/stelvarin-many-dirs-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    top_ = tmpl;
    const int dfd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) std::abort();
    for (int i = 0; i < kDirs; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "d%06d", i);
      if (::mkdirat(dfd, name, 0700) != 0) std::abort();
    }
    ::close(dfd);
  }
  ~ManyDirs() {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  ManyDirs(const ManyDirs&) = delete;
  ManyDirs& operator=(const ManyDirs&) = delete;
  const std::string& dir() const { return top_; }

 private:
  std::string top_;
};

void BM_FimManyDirectories(benchmark::State& state) {
  using namespace collectors::fim;
  static ManyDirs dirs;
  size_t examined = 0;
  measure(state, [&] {
    walkResult r = buildEntries(base::Context::Background(), {dirs.dir()});
    examined = r.examined.size();
    benchmark::DoNotOptimize(r);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDirs);
  state.counters["examined"] = static_cast<double>(examined);
}
BENCHMARK(BM_FimManyDirectories)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace stelvarin

BENCHMARK_MAIN();
