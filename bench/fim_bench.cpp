// File integrity: hashing throughput against openssl on the same files, the CPU cost of an
// unchanged walk of 100,000 files through the collector's walk task (load, trust check, walk,
// hash, diff, staging the report, save) and of its steps alone, the CPU cost of a real-time pass
// over 1,000 changed files against that baseline, and the heap bytes the baseline takes per
// entry.
//
// All runs are warm: every file is read once before it is measured, so the figures are those of
// the page cache, not of the disk.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "collectors/fim/collector.h"
#include "collectors/fim/entry.h"
#include "collectors/fim/manifest.h"
#include "collectors/fim/walk.h"
#include "log/logger.h"
#include "platform/runner.h"

namespace stelvarin::collectors::fim {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = "/tmp/stelvarin-fim-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void writeFile(const std::string& path, size_t size, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::string block(std::min<size_t>(size, size_t{1} << 20), '\0');
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
  }
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, block.size());
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= n;
  }
  ::close(fd);
}

double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// About 1 GiB: 64 files of 8 MiB, 2,000 of 256 KiB and 20,000 of 4 KiB.
void BM_HashAgainstOpenssl(benchmark::State& state) {
  BenchDir dir;
  std::vector<std::string> files;
  size_t bytes = 0;
  auto add = [&](const std::string& sub, int count, size_t size) {
    std::filesystem::create_directories(dir.root() + "/" + sub);
    for (int i = 0; i < count; ++i) {
      std::string p = dir.root() + "/" + sub + "/f" + std::to_string(i);
      writeFile(p, size, static_cast<unsigned>(files.size()));
      files.push_back(std::move(p));
      bytes += size;
    }
  };
  add("large", 64, size_t{8} << 20);
  add("medium", 2000, size_t{256} << 10);
  add("small", 20000, size_t{4} << 10);
  const auto ctx = base::Context::Background();

  auto hashAll = [&] {
    for (const auto& f : files) {
      auto h = hashFile(ctx, f, nullptr);
      if (!h) std::abort();
      benchmark::DoNotOptimize(h->digest);
    }
  };
  auto opensslAll = [&] {
    for (size_t i = 0; i < files.size(); i += 500) {
      platform::Command cmd;
      cmd.Name = "openssl";
      cmd.Args = {"dgst", "-sha256"};
      for (size_t j = i; j < std::min(files.size(), i + 500); ++j) cmd.Args.push_back(files[j]);
      auto out = platform::Run(ctx, cmd);
      if (!out.ok()) {
        state.SkipWithError("openssl dgst failed");
        return false;
      }
    }
    return true;
  };
  hashAll();  // warm the page cache and the hash buffer
  if (!opensslAll()) return;

  double ours = 0, theirs = 0, ours_cpu = 0;
  for (auto _ : state) {
    double w0 = wallSeconds(), c0 = cpuSeconds();
    hashAll();
    double w1 = wallSeconds(), c1 = cpuSeconds();
    if (!opensslAll()) return;
    double w2 = wallSeconds();
    ours += w1 - w0;
    ours_cpu += c1 - c0;
    theirs += w2 - w1;
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(bytes) / (1 << 20);
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["MiB"] = mib;
  state.counters["hashFile_MiB_per_s"] = mib * n / ours;
  state.counters["hashFile_cpu_s"] = ours_cpu / n;
  state.counters["openssl_MiB_per_s"] = mib * n / theirs;
  state.counters["ratio_vs_openssl"] = theirs / ours;
}
BENCHMARK(BM_HashAgainstOpenssl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 100,000 files of 4 KiB in 1,000 directories, walked again unchanged against the manifest of
// the previous pass.
class UnchangedTree {
 public:
  UnchangedTree() {
    roots_ = {dir_.root() + "/tree"};
    for (int d = 0; d < 1000; ++d) {
      char sub[64];
      std::snprintf(sub, sizeof sub, "/tree/dir-%04d", d);
      const std::string dpath = dir_.root() + sub;
      std::filesystem::create_directories(dpath);
      for (int f = 0; f < 100; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/file-%03d.conf", f);
        writeFile(dpath + name, size_t{4} << 10, static_cast<unsigned>(d * 100 + f));
      }
    }
    manifest_ = dir_.root() + "/db/fim-manifest";
    limits_.maxFiles = 200000;
    limits_.maxDirEntries = 1000000;
  }

  // One pass as the collector makes it: baseline from the manifest, walk, diff, save.
  // CPU seconds spent in each step of the passes so far.
  struct Phases {
    double load = 0, walk = 0, diff = 0, save = 0;
  };

  size_t pass(Phases* ph = nullptr) {
    Phases local;
    if (ph == nullptr) ph = &local;
    double c0 = cpuSeconds();
    auto base = loadBaseline(manifest_, roots_, logger_, warned_);
    double c1 = cpuSeconds();
    walkResult r = buildEntries(base::Context::Background(), roots_, limits_);
    double c2 = cpuSeconds();
    auto current = std::make_shared<EntryMap>(std::move(r.entries));
    auto changes =
        diff(*base.entries, *current, [&r](const std::string& p) { return r.covers(p); });
    double c3 = cpuSeconds();
    ph->load += c1 - c0;
    ph->walk += c2 - c1;
    ph->diff += c3 - c2;
    Manifest m;
    m.id = base.manifestID;
    m.rulesetRev = kRulesetRev;
    m.roots = roots_;
    m.entries = current;
    if (!saveManifest(manifest_, m)) std::abort();
    ph->save += cpuSeconds() - c3;
    return changes.size();
  }

  const std::string& manifest() const { return manifest_; }
  const std::vector<std::string>& roots() const { return roots_; }
  const WalkLimits& limits() const { return limits_; }
  log::Logger& logger() { return logger_; }
  std::atomic<bool>& warned() { return warned_; }

 private:
  BenchDir dir_;
  std::vector<std::string> roots_;
  std::string manifest_;
  WalkLimits limits_;
  log::Logger logger_ = log::Logger::Discard();
  std::atomic<bool> warned_{false};
};

// The system calls an unchanged walk cannot do without, and nothing else: each directory opened
// by handle, its status taken and its entries read; each file listed as regular opened, its
// status taken from the descriptor, read to the end its size gives, its security.capability
// attribute read and closed, with the buffers the walk passes. No hashing, no records, no
// names kept. Gives the number of files read.
class SyscallFloor {
 public:
  // With hash set, the bytes read are also hashed as the walk hashes them.
  explicit SyscallFloor(bool hash) : hash_(hash) {}

  size_t pass(const std::string& root) {
    files_ = 0;
    struct stat st {};
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    dir(AT_FDCWD, root.c_str());
    return files_;
  }

 private:
  static constexpr size_t kReadBuffer = size_t{256} << 10;  // the walk's hash buffer
  static constexpr size_t kListBuffer = size_t{32} << 10;   // what readdir asks for

  void dir(int parent, const char* name) {
    const int fd =
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat st {};
    if (::fstat(fd, &st) != 0) std::abort();
    // The listing is read whole before any entry is looked at, as the walk keeps it.
    std::vector<char> listing;
    for (;;) {
      const size_t at = listing.size();
      listing.resize(at + kListBuffer);
      const long n = ::syscall(SYS_getdents64, fd, listing.data() + at, kListBuffer);
      if (n < 0) std::abort();
      listing.resize(at + static_cast<size_t>(n));
      if (n == 0) break;
    }
    for (size_t off = 0; off < listing.size();) {
      struct linux_dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
      };
      const auto* de = reinterpret_cast<const linux_dirent64*>(listing.data() + off);
      off += de->d_reclen;
      const std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      if (de->d_type == DT_DIR) {
        if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
        dir(fd, de->d_name);
      } else if (de->d_type == DT_REG) {
        file(fd, de->d_name);
      }
    }
    ::close(fd);
  }

  void file(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat st {};
    if (::fstat(fd, &st) != 0) std::abort();
    int64_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf_.get(), kReadBuffer);
      if (n < 0) std::abort();
      if (hash_) h_.Update(buf_.get(), static_cast<size_t>(n));
      got += n;
      if (n == 0 || (static_cast<size_t>(n) < kReadBuffer && got >= st.st_size)) break;
    }
    // Into a buffer that holds any file capability: the kernel allocates and zeroes as many
    // bytes as are asked for.
    char capability[64];
    if (::fgetxattr(fd, "security.capability", capability, sizeof capability) < 0 &&
        errno != ENODATA && errno != ENOTSUP) {
      std::abort();
    }
    if (hash_) benchmark::DoNotOptimize(h_.Final());
    ::close(fd);
    ++files_;
  }

  const bool hash_;
  base::Sha256Stream h_;
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kReadBuffer);
  size_t files_ = 0;
};

// The floor alone: its system calls (argument 0), and those with the hashing of what they read
// (argument 1), the work no unchanged walk can shed.
void BM_UnchangedWalkFloor(benchmark::State& state) {
  UnchangedTree tree;
  SyscallFloor floor(state.range(0) != 0);
  floor.pass(tree.roots()[0]);  // warm
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    if (floor.pass(tree.roots()[0]) != 100000) state.SkipWithError("the floor missed files");
    cpu += cpuSeconds() - c0;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["files"] = 100000;
}
BENCHMARK(BM_UnchangedWalkFloor)
    ->ArgName("hash")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Each iteration makes a pass of both floors and one of the walk's steps over the same tree, the
// floors first in one iteration and last in the next, so that the ratios compare passes of the
// same moment on a machine whose load drifts. The goals are stated against the floor with
// hashing: walk_per_floor, pass_per_floor and load_per_walk (the manifest's load against the walk
// step); pass_per_syscalls compares the pass with the system calls alone. The ratios are the
// medians of those of the iterations, the seconds their means.
void BM_UnchangedWalkSteps(benchmark::State& state) {
  UnchangedTree tree;
  SyscallFloor syscalls(false), floor(true);
  tree.pass();             // the previous pass: writes the baseline
  if (tree.pass() != 0) {  // warm; nothing changed, so nothing may be reported
    state.SkipWithError("an unchanged walk reported changes");
    return;
  }
  floor.pass(tree.roots()[0]);
  struct Sample {
    UnchangedTree::Phases ph;
    double pass = 0, syscalls = 0, floor = 0;
  };
  std::vector<Sample> samples;
  for (auto _ : state) {
    Sample s;
    auto floors = [&] {
      double c0 = cpuSeconds();
      if (syscalls.pass(tree.roots()[0]) != 100000) state.SkipWithError("the floor missed files");
      double c1 = cpuSeconds();
      if (floor.pass(tree.roots()[0]) != 100000) state.SkipWithError("the floor missed files");
      s.syscalls = c1 - c0;
      s.floor = cpuSeconds() - c1;
    };
    const bool floorsFirst = samples.size() % 2 == 0;
    if (floorsFirst) floors();
    double c0 = cpuSeconds();
    size_t changes = tree.pass(&s.ph);
    s.pass = cpuSeconds() - c0;
    if (!floorsFirst) floors();
    if (changes != 0) state.SkipWithError("an unchanged walk reported changes");
    samples.push_back(s);
  }
  auto mean = [&](auto get) {
    double sum = 0;
    for (const auto& s : samples) sum += get(s);
    return sum / static_cast<double>(samples.size());
  };
  auto median = [&](auto get) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(get(s));
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  state.counters["cpu_s"] = mean([](const Sample& s) { return s.pass; });
  state.counters["load_cpu_s"] = mean([](const Sample& s) { return s.ph.load; });
  state.counters["walk_cpu_s"] = mean([](const Sample& s) { return s.ph.walk; });
  state.counters["diff_cpu_s"] = mean([](const Sample& s) { return s.ph.diff; });
  state.counters["save_cpu_s"] = mean([](const Sample& s) { return s.ph.save; });
  state.counters["syscalls_cpu_s"] = mean([](const Sample& s) { return s.syscalls; });
  state.counters["floor_cpu_s"] = mean([](const Sample& s) { return s.floor; });
  state.counters["load_per_walk"] = median([](const Sample& s) { return s.ph.load / s.ph.walk; });
  state.counters["walk_per_floor"] = median([](const Sample& s) { return s.ph.walk / s.floor; });
  state.counters["pass_per_floor"] = median([](const Sample& s) { return s.pass / s.floor; });
  state.counters["pass_per_syscalls"] = median([](const Sample& s) { return s.pass / s.syscalls; });
  state.counters["files"] = 100000;
}
BENCHMARK(BM_UnchangedWalkSteps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The unchanged walk as the collector's walk task runs it.
void BM_UnchangedWalk(benchmark::State& state) {
  UnchangedTree tree;
  auto c = NewCollector("bench", {WithLogger(log::Logger::Discard()), WithBuiltinRootsForTest({}),
                                  WithRoots(tree.roots()), WithManifestPath(tree.manifest()),
                                  WithWalkLimits(tree.limits())});
  c->runWalkForTest();  // the previous walk: writes the baseline
  c->runWalkForTest();  // warm
  auto changes = [&] {
    auto ms = c->Collect(base::Context::Background());
    for (const auto& m : *ms) {
      if (m.Name == "fim_changes_detected") return m.Value;
    }
    return -1.0;
  };
  if (changes() != 0) {
    state.SkipWithError("an unchanged walk reported changes");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    c->runWalkForTest();
    cpu += cpuSeconds() - c0;
    if (changes() != 0) state.SkipWithError("an unchanged walk reported changes");
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["files"] = 100000;
  (void)c->Close();
}
BENCHMARK(BM_UnchangedWalk)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Feeds the watcher the events the benchmark pushes.
class QueueNotifier final : public platform::FileNotifier {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<platform::FileEvent> queue;
    size_t delivered = 0;
    bool waiting = false;  // the watcher's task waits in Next with nothing to take
    bool closed = false;
  };
  explicit QueueNotifier(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status Watch(const std::string&) override { return base::Ok(); }
  std::optional<base::Result<platform::FileEvent>> Next() override {
    std::unique_lock l(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->closed || !s_->queue.empty(); });
    s_->waiting = false;
    if (s_->closed) return std::nullopt;
    auto ev = std::move(s_->queue.front());
    s_->queue.pop_front();
    ++s_->delivered;
    return base::Result<platform::FileEvent>(std::move(ev));
  }
  void Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A real-time pass over 1,000 changed files of 4 KiB against the 100,000-entry baseline: the
// files are recorded and compared, the baseline copied, the report staged and the manifest
// written.
void BM_RealtimePass(benchmark::State& state) {
  UnchangedTree tree;
  auto q = std::make_shared<QueueNotifier::Shared>();
  auto c = NewCollector(
      "bench",
      {WithLogger(log::Logger::Discard()), WithBuiltinRootsForTest({}), WithRoots(tree.roots()),
       WithManifestPath(tree.manifest()), WithWalkLimits(tree.limits()), WithRealtime(true),
       WithQuietPeriod(std::chrono::nanoseconds(0)),
       WithNotifier([q]() -> base::Result<std::unique_ptr<platform::FileNotifier>> {
         return std::unique_ptr<platform::FileNotifier>(std::make_unique<QueueNotifier>(q));
       })});
  c->runWalkForTest();
  if (!c->Collect(base::Context::Background())) std::abort();  // starts the watcher
  c->Snapshots();  // the rebuild goes out alone and is acknowledged
  c->AckSnapshots();
  std::vector<std::string> dirty;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 100; ++f) {
      char name[96];
      std::snprintf(name, sizeof name, "/dir-%04d/file-%03d.conf", d * 100, f);
      dirty.push_back(tree.roots()[0] + name);
    }
  }
  double cpu = 0;
  size_t found = 0;
  unsigned seed = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : dirty) writeFile(p, size_t{4} << 10, ++seed);
    {
      std::unique_lock l(q->mu);
      const size_t want = q->delivered + dirty.size();
      for (const auto& p : dirty) q->queue.push_back({p, false});
      q->cv.notify_all();
      q->cv.wait(l, [&] { return q->delivered >= want && q->waiting; });
    }
    state.ResumeTiming();
    double c0 = cpuSeconds();
    c->realtimeDeltaForTest(base::Context::Background());
    cpu += cpuSeconds() - c0;
    state.PauseTiming();
    auto snaps = c->Snapshots();
    found = snaps.empty() ? 0 : snaps[0].Payload["changes"].size();
    c->AckSnapshots();
    if (found != dirty.size()) {
      std::fprintf(stderr, "the pass found %zu changes of %zu\n", found, dirty.size());
      state.SkipWithError("the pass missed changes");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["changes"] = static_cast<double>(found);
  state.counters["baseline"] = 100000;
  (void)c->Close();
}
BENCHMARK(BM_RealtimePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Heap bytes per baseline entry: in use after loading the manifest minus in use before.
void BM_BaselineMemory(benchmark::State& state) {
  UnchangedTree tree;
  tree.pass();
  double per_entry = 0;
  size_t entries = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const size_t before = ::mallinfo2().uordblks;
    auto base = loadBaseline(tree.manifest(), tree.roots(), tree.logger(), tree.warned());
    const size_t after = ::mallinfo2().uordblks;
    entries = base.entries->size();
    if (base.rebuilt || entries != 100000) {
      state.SkipWithError("the baseline did not load");
      return;
    }
    per_entry = static_cast<double>(after - before) / static_cast<double>(entries);
    benchmark::DoNotOptimize(base);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_BaselineMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace stelvarin::collectors::fim

BENCHMARK_MAIN();
