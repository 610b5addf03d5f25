#pragma once

// Parsing of the package tool's output: update listings and vulnerability audits.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collectors/system/system.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::system {

// Number of lines that are not blank.
int countLines(std::string_view output);
// The audit in its JSON form; findings sorted by name.
base::Result<std::vector<VulnerablePackage>> parsePkgAuditJSON(std::string_view output);
// The audit in its quiet form (one "name-version" per line); findings sorted by name.
std::vector<VulnerablePackage> parsePkgAuditQuiet(std::string_view output);
// The labels of a system_vulnerable_package reading.
metrics::Labels vulnerablePackageLabels(const std::string& name, const std::string& version,
                                        const std::string& issue,
                                        const std::vector<std::string>& cves,
                                        const std::string& url);

}  // namespace stelvarin::collectors::system
