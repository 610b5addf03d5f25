#include "sharesnap/sharesnap.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "base/re2.h"

namespace stelvarin::sharesnap {

namespace {

// A snapshot name is at most "GMT+hh-mm-YYYY.MM.DD-hh.mm.ss"; longer names need no matching.
constexpr size_t kMaxNameLength = 32;

const RE2& namePattern() {
  static const RE2 re(
      R"(^GMT([+-])(\d{2})(?:-(\d{2}))?-(\d{4})\.(\d{2})\.(\d{2})-(\d{2})\.(\d{2})\.(\d{2})$)");
  return re;
}

// A malformed pattern, as shell-style matching sees it: a character class that is never closed
// or a trailing escape. glob(3) would take either literally.
bool malformedPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return true;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading ] is a member
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return true;
      i = j;
    }
  }
  return false;
}

// Is the entry a directory in its own right (a symbolic link to one is not)?
bool isDirEntry(int dirfd, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The names of the subdirectories of dir; empty when it cannot be read. dir itself is followed
// when it is a symbolic link only with follow set.
std::vector<std::string> subdirectories(const std::string& dir, bool follow) {
  std::vector<std::string> out;
  base::UniqueFd fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return out;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return out;
  fd.release();
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isDirEntry(::dirfd(d), e)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

std::vector<Snapshot> listSnapshots(const std::string& share_dir) {
  std::vector<Snapshot> out;
  // The share directory was listed as a directory, not a link; it is opened without following
  // one, so a link swapped in since is not listed either.
  for (auto& name : subdirectories(share_dir, false)) {
    if (auto t = ParseName(name)) out.push_back(Snapshot{std::move(name), *t});
  }
  std::sort(out.begin(), out.end(),
            [](const Snapshot& a, const Snapshot& b) { return a.Time > b.Time; });
  return out;
}

}  // namespace

std::optional<base::Time> ParseName(std::string_view name) {
  if (name.size() > kMaxNameLength) return std::nullopt;
  std::string sign, om;  // om stays empty when the name gives no offset minutes
  int oh = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), namePattern(), &sign, &oh, &om,
                      &year, &month, &day, &hour, &minute, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t local = base::UnixFromCivil(year, month, day, hour, minute, second);
  const int64_t offset_minutes = om.empty() ? 0 : (om[0] - '0') * 10 + (om[1] - '0');
  int64_t offset = int64_t{oh} * 3600 + offset_minutes * 60;
  if (sign == "-") offset = -offset;
  const int64_t utc = local - offset;
  // base::Time counts nanoseconds in 64 bits, about 292 years either side of 1970.
  constexpr int64_t kMaxSecs = base::Time::duration::max().count() / 1000000000 - 1;
  if (utc < -kMaxSecs || utc > kMaxSecs) return std::nullopt;
  return base::FromUnixSeconds(utc);
}

base::Result<std::vector<Share>> Shares(const std::string& volume_pattern) {
  if (malformedPattern(volume_pattern)) {
    return base::Fail("syntax error in pattern " + volume_pattern);
  }
  std::vector<std::string> volumes;
  glob_t g{};
  if (::glob(volume_pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) volumes.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(volumes.begin(), volumes.end());

  std::vector<Share> out;
  for (const auto& volume : volumes) {
    const std::string root = volume + "/" + std::string(kSnapshotRoot);
    for (auto& name : subdirectories(root, true)) {
      std::string dir = root;
      dir.append("/").append(name);
      auto snaps = listSnapshots(dir);
      if (snaps.empty()) continue;
      out.push_back(Share{std::move(name), std::move(dir), volume, std::move(snaps)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Share& a, const Share& b) { return a.Name < b.Name; });
  return out;
}

std::optional<Location> Locate(std::string_view path, const std::string& volume_pattern) {
  auto shares = Shares(volume_pattern);
  if (!shares) return std::nullopt;
  const std::string clean = base::CleanPath(path);
  for (auto& share : *shares) {
    const std::string prefix = base::CleanPath(share.Volume + "/" + share.Name) + "/";
    if (clean.starts_with(prefix)) {
      std::string rel = clean.substr(prefix.size());
      return Location{std::move(share), std::move(rel)};
    }
  }
  return std::nullopt;
}

}  // namespace stelvarin::sharesnap
