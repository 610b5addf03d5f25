#pragma once

// The facts the collector keeps of the firewall's configuration document, read as a stream of
// XML tokens so that a large document costs little memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stelvarin::collectors::opnsense {

struct configInfo {
  // Whole seconds; a time point of seconds, since revision times up to the year 9999 do not fit
  // the nanoseconds of base::Time.
  std::chrono::sys_seconds RevisionTime{};
  std::string RevisionUser;
  std::string RevisionDesc;
  bool HasRevision = false;
  bool IDSEnabled = false;
  bool IPSMode = false;
  // Interface key (wan, lan, opt1) to device name (igb0).
  std::map<std::string, std::string> Interfaces;
  bool VPN = false;
  bool DHCP = false;
  bool DNS = false;

  bool operator==(const configInfo&) const = default;
};

// Bounds of the document reader.
inline constexpr size_t kConfigMaxDepth = 256;
inline constexpr size_t kConfigMaxText = 64 << 10;
inline constexpr size_t kConfigMaxInterfaces = 4096;
// Heap the XML tokenizer may hold at once; a single token larger than this cannot be read.
inline constexpr size_t kConfigParserHeapCap = 8 << 20;
inline constexpr size_t kConfigChunk = 64 << 10;

// Fills at most cap bytes of buf and returns how many; 0 at the end of the input.
using configReader = std::function<base::Result<size_t>(char* buf, size_t cap)>;

// Reads the document in chunks into result. On any failure result is left empty and the
// error reads "config.xml is not valid XML: <reason>" (read errors are returned unchanged).
base::Status parseConfig(const configReader& read, configInfo& result);
// The same over a document in memory.
base::Status parseConfig(std::string_view doc, configInfo& result);
// The same over an open file.
base::Status parseConfigFd(int fd, configInfo& result);

// Whether the text of the element at path is used.
bool wantedConfigPath(const std::vector<std::string>& path);
// Applies the trimmed text of one wanted element.
void applyConfigValue(configInfo& result, const std::vector<std::string>& path,
                      std::string_view text, int& disabledOpenVPN);

// The most heap the XML tokenizer held during the calling thread's last parse; for benchmarks.
size_t lastConfigParserPeakHeap();

}  // namespace stelvarin::collectors::opnsense
