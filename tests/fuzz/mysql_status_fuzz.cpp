// Server answers through the MySQL collector's readers: status rows, a replica-status result
// and single values, plus the host addresses of its settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "collectors/mysql/mysql.h"
#include "procscan/procscan.h"

using stelvarin::collectors::mysql::Rows;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stelvarin::collectors::mysql::parseFloat(text);
  (void)stelvarin::procscan::IsLoopbackHost(text);

  // Lines of tab-separated fields; "\N" stands for NULL. The first line names the columns.
  Rows rows;
  bool header = true;
  for (const auto& line : stelvarin::base::Split(text, "\n")) {
    std::vector<std::optional<std::string>> fields;
    for (const auto& f : stelvarin::base::Split(line, "\t")) {
      if (f == "\\N") {
        fields.emplace_back(std::nullopt);
      } else {
        fields.emplace_back(f);
      }
    }
    if (header) {
      for (const auto& f : fields) rows.columns.push_back(f.value_or(""));
      header = false;
    } else {
      rows.rows.push_back(std::move(fields));
    }
  }
  (void)stelvarin::collectors::mysql::statusMap(rows);
  (void)stelvarin::collectors::mysql::lagFromStatus(rows);
  stelvarin::config::DatabaseConfig cfg;
  cfg.MySQLHost = std::string(text.substr(0, text.find('\n')));
  (void)stelvarin::collectors::mysql::buildDSN(cfg);
  return 0;
}
