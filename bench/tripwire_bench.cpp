// Tripwire: the cost of judging one changed file's head (name lookups and entropy) on .csv names
// with heads of 4,096 and of 512 random bytes, and the throughput of one warm folder walk over
// 100,000 files with 5 % changed, of which 2,000 are random .csv files whose heads are judged.
//
// The walk is warm: the tree is walked once before it is measured, so the figures are those of
// the page and inode caches, not of the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collectors/tripwire/detect.h"
#include "collectors/tripwire/walk.h"

namespace stelvarin::collectors::tripwire {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

double naiveEntropy(const std::string& s) {
  size_t counts[256] = {};
  for (unsigned char c : s) ++counts[c];
  long double h = 0;
  for (size_t c : counts) {
    if (c == 0) continue;
    const long double p = static_cast<long double>(c) / static_cast<long double>(s.size());
    h -= p * std::log2(p);
  }
  return static_cast<double>(h);
}

void BM_SuspiciousCsv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Distinct heads, so the histogram is not always built from the same cached bytes.
  std::vector<std::string> heads;
  for (unsigned i = 0; i < 64; ++i) heads.push_back(randomBytes(size, i + 1));
  for (const auto& h : heads) {
    if (std::abs(entropy(h) - naiveEntropy(h)) > 1e-9) {
      state.SkipWithError("entropy does not agree with -sum p log2 p");
      return;
    }
  }
  const std::string name = "quarterly-ledger.csv";
  size_t i = 0, flagged = 0;
  for (auto _ : state) {
    std::string reason = suspicious(name, heads[i++ & 63]);
    flagged += !reason.empty();
    benchmark::DoNotOptimize(reason);
  }
  if (flagged != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("a random .csv head was not flagged");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SuspiciousCsv)->Arg(4096)->Arg(512);

void writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

base::Time ctimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) std::abort();
  return changeTime(st);
}

// 10 directories of 100 directories of 100 files. In each of the first 400 leaf directories the
// first 5 files are random .csv files of 4 KiB, in the other 600 the first 5 are small text
// files; all 5,000 of them change after the walk's baseline time, the other 95,000 do not. The
// walk meets the 2,000 .csv files first, so every head it judges is a random one.
class Tree {
 public:
  static constexpr int kTop = 10, kLeaves = 100, kFiles = 100, kChangedPerDir = 5;
  static constexpr int kTotal = kTop * kLeaves * kFiles;

  Tree() {
    std::string tmpl = "/tmp/stelvarin-tripwire-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    const std::string small(120, 'x');
    std::vector<std::string> changed;
    int leaf = 0;
    for (int t = 0; t < kTop; ++t) {
      for (int l = 0; l < kLeaves; ++l, ++leaf) {
        const std::string dir = root_ + "/d" + std::to_string(t) + "/d" + std::to_string(l);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          char name[32];
          const bool csv = f < kChangedPerDir && leaf < 400;
          std::snprintf(name, sizeof name, "/f%03d.%s", f, csv ? "csv" : "txt");
          const std::string path = dir + name;
          writeFile(path,
                    csv ? randomBytes(4096, static_cast<unsigned>(leaf * kFiles + f)) : small);
          if (f < kChangedPerDir) changed.push_back(path);
        }
      }
    }
    base::Time latest = kZeroTime;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      latest = std::max(latest, ctimeOf(entry.path().string()));
    }
    since_ = latest + std::chrono::nanoseconds(1);
    // The kernel stamps status changes with a coarse clock: change until it shows.
    for (const auto& p : changed) {
      while (ctimeOf(p) < since_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::chmod(p.c_str(), 0640);
        ::chmod(p.c_str(), 0644);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::string& root() const { return root_; }
  base::Time since() const { return since_; }

 private:
  std::string root_;
  base::Time since_;
};

void BM_WalkFolder(benchmark::State& state) {
  static Tree tree;
  walkShared sh;
  sh.st.emplace();
  auto walk = [&] {
    {
      std::lock_guard lock(sh.mu);
      sh.st->Folders[tree.root()] = folderBaseline{tree.since(), Tree::kTotal, 0, {}};
    }
    return walkFolder(sh, tree.root(), tree.since(), std::chrono::minutes(10));
  };
  walkResult warm = walk();
  if (!warm.complete || warm.total != Tree::kTotal || warm.changed != 5000 ||
      warm.suspicious != 2000) {
    state.SkipWithError("the walk did not see the tree as built");
    return;
  }
  for (auto _ : state) {
    walkResult r = walk();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Tree::kTotal);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_WalkFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace stelvarin::collectors::tripwire

BENCHMARK_MAIN();
