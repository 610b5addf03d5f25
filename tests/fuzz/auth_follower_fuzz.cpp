// Any bytes appended to a followed authentication log in pieces, with a cycle after each piece,
// and one rotation halfway, by a rename or by a copy and a truncation (chosen by the second
// byte): the follower's delivered lines and skipped bytes account for at most every byte written
// and, once a final line feed ends the input and the cycles have caught up with the small
// budget, for exactly every byte. No delivered line holds a line feed or is longer than the
// budget allows, and no cycle reads more than the budget.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "collectors/security/auth_file.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A carriage return before a line feed is taken off the line, so it could not be counted.
  std::string input(stelvarin::fuzz::Text(data, size));
  std::replace(input.begin(), input.end(), '\r', 'r');
  const std::string_view text = input;
  const std::string path = stelvarin::fuzz::ScratchDir() + "/auth.log";
  const std::string moved = path + ".1";
  stelvarin::fuzz::WriteFileOrDie(path, "");
  constexpr int64_t kBudget = 64;
  authLogFollower follower(kBudget);
  const auto now = stelvarin::base::FromUnixSeconds(1760000000);
  const auto ctx = stelvarin::base::Context::Background();
  int64_t accounted = 0, cycle_bytes = 0;
  const auto line = [&](std::string_view l) {
    if (l.find('\n') != std::string_view::npos || static_cast<int64_t>(l.size()) >= kBudget) {
      std::abort();
    }
    cycle_bytes += static_cast<int64_t>(l.size()) + 1;
  };
  auto cycle = [&] {
    cycle_bytes = 0;
    auto r = follower.read(ctx, path, now, line);
    if (!r) std::abort();
    // Only one rotation and no jumps at one instant: every byte counted was read this cycle.
    if (cycle_bytes + r->skipped > kBudget) std::abort();
    accounted += cycle_bytes + r->skipped;
    follower.commit(std::move(r->next));
  };
  cycle();  // the first read of an empty file

  const size_t small = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 97;
  const size_t step = std::max(small, (text.size() + 31) / 32);
  const size_t rotate_at = text.size() / 2;
  bool rotated = false;
  int64_t written = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  const bool by_copy = text.size() > 1 && (static_cast<unsigned char>(text[1]) & 1) != 0;
  for (size_t pos = 0; pos < text.size(); pos += step) {
    // A truncation is noticed by the first bytes read before, which the file no longer begins
    // with: it must not have been empty, and what is written next must not begin with them.
    std::string head;
    if (by_copy && !rotated && pos >= rotate_at) {
      std::ifstream in(path, std::ios::binary);
      head.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      head.resize(std::min<size_t>(head.size(), kAuthHeadBytes));
    }
    const bool copy = !head.empty() && !text.substr(pos, step).starts_with(head);
    if (!rotated && pos >= rotate_at && (!by_copy || copy)) {
      // The daemon's rotation. The old file's last line must be complete for the count to close.
      stelvarin::fuzz::WriteAllOrDie(fd, "\n");
      ++written;
      if (copy) {
        // Copied away and emptied in place; the daemon writes on at the start.
        std::ifstream in(path, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        stelvarin::fuzz::WriteFileOrDie(moved, all);
        if (::ftruncate(fd, 0) != 0) std::abort();
      } else {
        // Moved away, a new one written from then on.
        ::close(fd);
        if (::rename(path.c_str(), moved.c_str()) != 0) std::abort();
        stelvarin::fuzz::WriteFileOrDie(path, "");
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) std::abort();
      }
      rotated = true;
    }
    const std::string_view piece = text.substr(pos, step);
    stelvarin::fuzz::WriteAllOrDie(fd, piece);
    written += static_cast<int64_t>(piece.size());
    cycle();
    if (accounted > written) std::abort();
  }
  stelvarin::fuzz::WriteAllOrDie(fd, "\n");
  ::close(fd);
  const int64_t total = written + 1;
  for (int64_t i = 0; i <= total / kBudget + 4 && accounted < total; ++i) cycle();
  if (accounted != total) std::abort();
  ::unlink(moved.c_str());
  return 0;
}
