// Any bytes as the command line: NUL bytes separate the words, parsed against the agent's
// options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/stelvarin/flags.h"
#include "tests/fuzz/fuzz_support.h"

// Splits the input into words, parses them against options bound to local variables, then reuses
// the words for the usage text and the boolean reader. No result is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cmd = stelvarin::cmd;
  std::vector<std::string> words;
  // The separator's length is explicit: taken as a C string it would be empty, and SplitAt would
  // never advance. Empty input still gives one empty word.
  for (auto w :
       stelvarin::fuzz::SplitAt(stelvarin::fuzz::Text(data, size), std::string_view("\0", 1))) {
    words.emplace_back(w);
  }
  std::string config, canaries;
  bool version = false, create = false, debug = false;
  cmd::FlagSet flags;
  flags.String("config", &config, "Path to configuration file");
  // Both names are given the same string as their target.
  flags.String("c", &config, "Path to configuration file (shortcut)");
  flags.Bool("version", &version, "Show version information and exit");
  flags.Bool("create-config", &create, "Create example configuration file and exit");
  flags.Bool("service-debug", &debug, "Run in the foreground with debug logging");
  flags.String("plant-canaries", &canaries, "Plant decoy files");
  auto r = flags.Parse(words);
  (void)r;
  (void)flags.Args();
  for (const auto& w : words) (void)flags.Usage(w);
  bool b = false;
  if (!words.empty()) (void)cmd::ParseBool(words.front(), &b);
  return 0;
}
