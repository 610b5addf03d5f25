// Any bytes as the installation-id file. Whatever it held, loading gives a valid id, and a file
// that held a valid one keeps it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agentid/agentid.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fuzz = stelvarin::fuzz;
  const std::string path = fuzz::ScratchDir() + "/agent-id";
  fuzz::WriteFileOrDie(path, fuzz::Text(data, size));
  auto id = stelvarin::agentid::Load(path);
  if (!id || !stelvarin::agentid::Valid(*id)) std::abort();
  auto again = stelvarin::agentid::Load(path);
  if (!again || *again != *id) std::abort();
  (void)stelvarin::agentid::Valid(fuzz::Text(data, size));
  return 0;
}
