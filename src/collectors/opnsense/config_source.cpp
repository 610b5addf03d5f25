// The "config" source: when and by whom the configuration was last changed, and how many
// backups of it exist.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <chrono>

#include "base/file.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

namespace {

// Entries of dir named config-*.xml; 0 when the folder cannot be read.
int countBackups(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (::fnmatch("config-*.xml", e->d_name, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

base::Status Collector::collectConfig(const base::Context&, emitter& em) {
  auto fd = openPlain(configXML_);
  if (!fd) return base::Fail(fd.error());
  configInfo info;
  if (auto st = parseConfigFd(fd->get(), info); !st) return st;
  cfg_ = info;

  if (info.HasRevision) {
    const int64_t revision = info.RevisionTime.time_since_epoch().count();
    // Whole seconds and the fraction apart: a revision far in the future would overflow the
    // nanoseconds of a time difference.
    const auto since_epoch = em.ts.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const double age = static_cast<double>(whole.count() - revision) +
                       std::chrono::duration<double>(since_epoch - whole).count();
    em.gauge("opnsense_config_last_change_age_seconds", {}, age);
    em.gauge("opnsense_config_last_change_timestamp",
             {{"user", truncate(info.RevisionUser, 64)},
              {"description", truncate(info.RevisionDesc, 160)}},
             static_cast<double>(revision));
  }
  em.gauge("opnsense_config_backups", {}, countBackups(backupDir_));
  return base::Ok();
}

}  // namespace stelvarin::collectors::opnsense
