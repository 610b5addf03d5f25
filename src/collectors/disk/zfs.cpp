// The ZFS side of the disk collector: the `zfs list` table and how one pool's datasets are
// folded into a single figure.
#include <charconv>

#include "base/strings.h"
#include "collectors/disk/disk.h"
#include "platform/runner.h"

namespace stelvarin::collectors::disk {

namespace {

using namespace std::chrono_literals;

constexpr auto kZfsListTimeout = 10s;
// Far above any real listing (about 100 bytes per dataset); a cut listing would end in a
// cut number, so a longer one is refused rather than parsed.
constexpr size_t kMaxZfsListOutput = 8u << 20;

// A decimal unsigned 64-bit number: digits only, no sign, no blanks.
base::Result<uint64_t> parseUint64(std::string_view s) {
  // With empty text and non-digits turned away here, overflow is the one failure left for
  // from_chars: 18446744073709551615 parses, 18446744073709551616 is out of range.
  if (s.empty()) return base::Fail("invalid number " + base::Quote(s));
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail("invalid number " + base::Quote(s));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail("number " + base::Quote(s) + " out of range");
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    return base::Fail("invalid number " + base::Quote(s));
  }
  return v;
}

}  // namespace

// Text that does not parse counts as no quota, so an odd quota column does not fail the row, while
// a bad used or avail figure does.
bool quotaSet(std::string_view text) {
  if (text.empty() || text == "-" || text == "0" || text == "none") return false;
  auto v = parseUint64(text);
  return v && *v != 0;
}

// The result is a view into dataset and must not outlive it. "tank/home/a" gives "tank"; a name
// without a slash comes back whole.
std::string_view zfsPoolName(std::string_view dataset) {
  size_t slash = dataset.find('/');
  return slash == std::string_view::npos ? dataset : dataset.substr(0, slash);
}

// One malformed row fails the whole table; empty output gives an empty one. A row of tank/a, 100,
// 300, 0, 50 becomes Used 100, Avail 300 with HasQuota true, because either quota column is
// enough. If a name repeats, the last row wins.
base::Result<zfsTable> parseZfsList(std::string_view output) {
  zfsTable table;
  std::string_view rest = base::TrimSpace(output);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (base::TrimSpace(line).empty()) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view f[5];
    size_t n = 0;
    std::string_view cur = line;
    // Counts up to six fields but stores five, so f is not overrun and a row with extra columns is
    // still noticed: a fifth tab makes n 6 and the row is refused.
    for (;;) {
      size_t tab = cur.find('\t');
      if (n < 5) f[n] = cur.substr(0, tab);
      ++n;
      if (tab == std::string_view::npos || n > 5) break;
      cur = cur.substr(tab + 1);
    }
    if (n != 5) return base::Fail("unexpected zfs list line " + base::Quote(line));
    auto used = parseUint64(f[1]);
    if (!used) return base::Fail(used.error().Wrap("zfs list line " + base::Quote(line)));
    auto avail = parseUint64(f[2]);
    if (!avail) return base::Fail(avail.error().Wrap("zfs list line " + base::Quote(line)));
    table.insert_or_assign(std::string(f[0]),
                           zfsDataset{*used, *avail, quotaSet(f[3]) || quotaSet(f[4])});
  }
  return table;
}

base::Result<std::string> Collector::zfsList(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kZfsListTimeout);
  base::CancelOnDestroy guard(cancel);
  platform::Command cmd;
  cmd.Name = "zfs";
  // -H drops the header and separates columns by tabs, -p prints exact numbers; the column order
  // is the one parseZfsList relies on.
  cmd.Args = {"list", "-Hp", "-t", "filesystem", "-o", "name,used,avail,quota,refquota"};
  cmd.MaxOutput = kMaxZfsListOutput;
  auto out = platform::Run(run_ctx, cmd);
  if (out.Err) return base::Fail(*out.Err);
  if (out.StdoutTruncated) {
    return base::Fail("output longer than " + std::to_string(kMaxZfsListOutput) + " bytes");
  }
  return std::move(out.Stdout);
}

// A dataset with a quota gets its own usage figure. Otherwise the first dataset of a pool stands
// for the whole pool, and later ones return no figure with the second field true. Where the list
// gives no pool size, the mount point's usage is returned together with the reason.
zfsResult Collector::zfsUsage(const base::Context& ctx, zfsContext& zc,
                              const platform::PartitionStat& part) {
  if (!zc.fetched) {
    // Set before the attempt, so a failed or timed-out listing is not run again for the next
    // partition sharing zc.
    zc.fetched = true;
    auto out = zfsList(ctx);
    base::Result<zfsTable> table =
        out ? parseZfsList(*out) : base::Result<zfsTable>(base::Fail(out.error()));
    if (table) {
      zc.datasets = std::move(*table);
    } else {
      zc.listErr = table.error().Wrap("zfs list");
    }
  }

  if (zc.datasets) {
    auto it = zc.datasets->find(part.Device);
    // Returns before the pool is marked as reported, so a dataset with a quota does not use up the
    // pool's single figure.
    if (it != zc.datasets->end() && it->second.HasQuota) {
      auto u = usage(part.Mountpoint);
      if (!u) return zfsResult{std::nullopt, false, u.error()};
      return zfsResult{std::move(*u), false, std::nullopt};
    }
  }

  std::string_view pool = zfsPoolName(part.Device);
  if (zc.reportedPools.contains(pool)) return zfsResult{std::nullopt, true, std::nullopt};
  // Marked before any lookup: whatever happens below, later datasets of this pool are folded.
  zc.reportedPools.emplace(pool);

  if (zc.datasets) {
    auto it = zc.datasets->find(pool);
    // A sum past 64 bits is no believable size; such a row counts as missing.
    if (it != zc.datasets->end() && it->second.Used + it->second.Avail >= it->second.Used &&
        it->second.Used + it->second.Avail != 0) {
      platform::UsageStat u;
      u.Path = part.Mountpoint;
      u.Fstype = part.Fstype;
      // The check above rules out a zero Total, which the percentage divides by. Used 100 and
      // Avail 300 give Total 400 and 25 percent.
      u.Total = it->second.Used + it->second.Avail;
      u.Used = it->second.Used;
      u.Free = it->second.Avail;
      u.UsedPercent = static_cast<double>(u.Used) / static_cast<double>(u.Total) * 100.0;
      return zfsResult{std::move(u), false, std::nullopt};
    }
  }

  auto u = usage(part.Mountpoint);
  if (!u) return zfsResult{std::nullopt, false, u.error()};
  if (zc.listErr) return zfsResult{std::move(*u), false, zc.listErr};
  return zfsResult{std::move(*u), false,
                   base::MakeError("pool " + base::Quote(pool) + " not in zfs list")};
}

}  // namespace stelvarin::collectors::disk
