#include "cmd/stelvarin/hooks.h"

namespace stelvarin::cmd {

// HOOK: the agent's construction and run/stop sequence joins here (build the agent, run its loop
// in a task of its own, wait for a signal or the end of the run, shut down). Until it exists a
// valid configuration ends the program with status 0.
int runAgent(const config::Config& cfg, const StartInfo& info) {
  (void)cfg;
  (void)info;
  return 0;
}

// HOOK: decoy planting of the tripwire collector joins here.
base::Result<std::vector<std::string>> plantCanaries(const std::string& dir) {
  (void)dir;
  return base::Fail("decoy planting is not available in this build");
}

}  // namespace stelvarin::cmd
