// Any bytes as the files of a spool directory: the input's parts, separated by lines of
// "=====", become identity.json, exposure.json and up to four events files. The reader then runs
// a report's worth of calls over them: identity, a pass of snapshots, its commit and the pending
// count, and while events are left, a second pass with little room, its commit and the count.
//
// Every reader call checks and opens the spool afresh, so a run's cost lies in its system calls:
// the directories stay from run to run and the files are rewritten in place, and a second pass
// is made only when the first left something to read.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "spool/reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fuzz = stelvarin::fuzz;

constexpr std::array<std::string_view, 4> kEventFiles = {"e2.jsonl", "e3.jsonl", "e4.jsonl",
                                                         "e5.jsonl"};

// Removes what a run left in dir under a name other than the ones written for every input
// (the reader puts a file it did not read whole back under a new name).
void removeStrays(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (std::string_view k : kEventFiles) known = known || name == k;
    if (!known) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace spool = stelvarin::spool;
  const std::string& root = fuzz::ScratchDir();
  const std::string dir = root + "/spool";
  const std::string events = dir + "/events";
  static std::string made;
  if (made != root) {
    if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir(events.c_str(), 0700) != 0) std::abort();
    made = root;
  } else {
    removeStrays(events);
  }

  auto parts = fuzz::SplitAt(fuzz::Text(data, size), "\n=====\n");
  const auto place = [&](const std::string& path, size_t part) {
    if (part < parts.size()) {
      fuzz::RewriteFileOrDie(path, parts[part]);
    } else {
      ::unlink(path.c_str());
    }
  };
  place(dir + "/identity.json", 0);
  place(dir + "/exposure.json", 1);
  for (size_t i = 0; i < kEventFiles.size(); ++i) {
    place(events + "/" + std::string(kEventFiles[i]), i + 2);
  }

  // The scratch directory is the process's own: trust its user, as on an own volume.
  auto reader = spool::New(
      dir, {spool::WithLogger(stelvarin::log::Logger::Discard()), spool::WithOwnVolume(root)});
  (void)reader->Identity();
  auto first = reader->Next(16, 1 << 20);
  for (const auto& s : first.snapshots) (void)stelvarin::base::Dump(s.Payload);
  first.commit();
  if (reader->Pending() > 0) {
    auto second = reader->Next(2, 600);
    for (const auto& s : second.snapshots) (void)stelvarin::base::Dump(s.Payload);
    second.commit();
    (void)reader->Pending();
  }
  (void)reader->SentTotal();
  return 0;
}
