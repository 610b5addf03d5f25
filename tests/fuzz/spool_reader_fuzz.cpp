// Any bytes as the files of a spool directory: the input's parts, separated by lines of
// "=====", become identity.json, exposure.json and up to four events files. The reader then runs
// a report's worth of calls over them: identity, two passes of snapshots with different room,
// commits and pending counts.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "log/logger.h"
#include "spool/reader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace spool = stelvarin::spool;
  namespace fuzz = stelvarin::fuzz;
  const std::string& root = fuzz::ScratchDir();
  const std::string dir = root + "/spool";
  const std::string events = dir + "/events";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir(events.c_str(), 0700) != 0) std::abort();

  auto parts = fuzz::SplitAt(fuzz::Text(data, size), "\n=====\n");
  if (parts.size() > 0) fuzz::WriteFileOrDie(dir + "/identity.json", parts[0]);
  if (parts.size() > 1) fuzz::WriteFileOrDie(dir + "/exposure.json", parts[1]);
  for (size_t i = 2; i < parts.size() && i < 6; ++i) {
    fuzz::WriteFileOrDie(events + "/e" + std::to_string(i) + ".jsonl", parts[i]);
  }

  // The scratch directory is the process's own: trust its user, as on an own volume.
  auto reader = spool::New(
      dir, {spool::WithLogger(stelvarin::log::Logger::Discard()), spool::WithOwnVolume(root)});
  (void)reader->Identity();
  auto first = reader->Next(16, 1 << 20);
  for (const auto& s : first.snapshots) (void)stelvarin::base::Dump(s.Payload);
  first.commit();
  (void)reader->Pending();
  auto second = reader->Next(2, 600);
  for (const auto& s : second.snapshots) (void)stelvarin::base::Dump(s.Payload);
  second.commit();
  (void)reader->Pending();
  (void)reader->SentTotal();
  return 0;
}
