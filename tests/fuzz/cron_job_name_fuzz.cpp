// Any bytes as a CronJob's name and, after the first line feed, a Job's name: the Job is a
// scheduled run only when its name is the CronJob's, "-" and at least 8 digits of a number that
// fits 64 bits unsigned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/k8s/cronjobs.h"
#include "fuzz_support.h"

namespace k8s = stelvarin::collectors::k8s;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = stelvarin::fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const std::string_view cron = text.substr(0, nl);
  const std::string_view job = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (k8s::scheduledRunName(cron, job)) {
    if (!job.starts_with(cron) || job.size() < cron.size() + 9 || job[cron.size()] != '-') {
      std::abort();
    }
    const std::string_view digits = job.substr(cron.size() + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    // At most 20 digits (leading zeros aside) fit 64 bits.
    const size_t lead = digits.find_first_not_of('0');
    if (lead != std::string_view::npos && digits.size() - lead > 20) std::abort();
  }
  // A Job named after its CronJob with the time of a run is always one.
  if (cron.size() < 64 && !k8s::scheduledRunName(cron, std::string(cron) + "-29000000")) {
    std::abort();
  }
  return 0;
}
