// The listening sockets of a Linux host and the processes that hold them.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/decimal.h"
#include "base/dir.h"
#include "base/file.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/listening.h"

namespace stelvarin::platform {

namespace {

using base::Fail;

// A row of /proc/net/tcp or udp is about 150 bytes; a line that does not fit is no row.
constexpr size_t kListingRowBuffer = size_t{16} << 10;
// How many directory entries are read between looks at the context.
constexpr size_t kListingEntriesPerCheck = 256;

// Gives a zone only to IPv6 link-local addresses, since only these need an interface to be
// unambiguous. With index 2, fe80::1 gets the interface's name, or "2" if the name lookup fails,
// while ::1 gets an empty string.
std::string zoneOf(const TCPAddress& a, uint32_t ifindex) {
  if (a.Family != AF_INET6 || ifindex == 0) return "";
  in6_addr addr{};
  std::memcpy(&addr, a.Bytes.data(), sizeof addr);
  if (!IN6_IS_ADDR_LINKLOCAL(&addr) && !IN6_IS_ADDR_MC_LINKLOCAL(&addr)) return "";
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifindex, name) != nullptr) return name;
  return std::to_string(ifindex);
}

}  // namespace

// A link that passes both checks has at least nine characters, so the length below cannot wrap
// around. For "socket:[123]" it is 12 - 8 - 1 = 3, which leaves "123" to parse; text that is no
// decimal number gives nullopt.
std::optional<uint64_t> SocketInodeOfLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return base::ParseDecimal<uint64_t>(
      link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

// Both sources feed the same emit, so port filtering and zones do not depend on the source. A
// false from each travels back through emit and ends the reading early, which is not an error.
base::Status ReadListeningSockets(const base::Context& ctx, SocketSource source, SocketProto proto,
                                  int family,
                                  const std::function<bool(const ListeningSocket&)>& each,
                                  const std::string& proc_root) {
  if (family != AF_INET && family != AF_INET6) {
    return Fail("no socket table of address family " + std::to_string(family));
  }
  const bool tcp = proto == SocketProto::kTCP;
  auto emit = [&](const TCPAddress& local, uint32_t ifindex, uint64_t inode) {
    // Port 0 means the socket has no local port; true skips the row and keeps the reading going.
    if (local.Port == 0) return true;
    return each(ListeningSocket{proto, local, zoneOf(local, ifindex), inode});
  };

  if (source == SocketSource::kSockDiag) {
    // An unconnected UDP socket is in the state TCP_CLOSE, a connected one in TCP_ESTABLISHED.
    const uint32_t states = 1U << (tcp ? TCP_LISTEN : TCP_CLOSE);
    return linux_impl::DiagInetSockets(
        ctx, family, tcp ? IPPROTO_TCP : IPPROTO_UDP, states,
        [&](const linux_impl::InetDiagSocket& s) { return emit(s.Local, s.Interface, s.Inode); });
  }

  const std::string path =
      proc_root + "/net/" + (tcp ? "tcp" : "udp") + (family == AF_INET6 ? "6" : "");
  // The table prints the state in hex: 0A is 10, TCP_LISTEN, and 07 is TCP_CLOSE, the same states
  // the sock_diag mask selects.
  const std::string_view state = tcp ? "0A" : "07";
  auto st = linux_impl::ForEachTableRow(ctx, path, kListingRowBuffer, [&](std::string_view line) {
    auto row = linux_impl::ParseProcNetInetRow(line, family, state);
    // These rows are passed on with interface 0, so sockets read from this source have an empty
    // Zone even when the address is link-local.
    return !row || emit(row->Local, 0, row->Inode);
  });
  // A host without IPv6 has no such table.
  if (!st && family == AF_INET6 && base::Is(st.error(), base::kNotExist)) return base::Ok();
  return st;
}

SocketHolders::SocketHolders(std::string proc_root, HolderLimits limits)
    : root_(std::move(proc_root)), limits_(limits) {}

// Rechecks one remembered descriptor with a single readlink instead of a walk. The inode is
// compared because pid and descriptor numbers are reused: the path may still exist and name
// something else.
bool SocketHolders::stillHolds(const held& h) const {
  const std::string path = root_ + "/" + std::to_string(h.pid) + "/fd/" + std::to_string(h.fd);
  char link[64];
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  // readlink cuts a long target silently and adds no NUL, so a completely filled buffer counts as
  // possibly cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
  return SocketInodeOfLink(std::string_view(link, static_cast<size_t>(n))) == h.inode;
}

std::optional<std::string> SocketHolders::commandName(int32_t pid) const {
  return linux_impl::CommAt(AT_FDCWD, root_ + "/" + std::to_string(pid));
}

// Appends to found a holder for each wanted inode it meets. wanted must be sorted and without
// duplicates, because it is binary searched and its positions index the have flags.
void SocketHolders::walk(const base::Context& ctx, const std::vector<uint64_t>& wanted,
                         std::vector<held>& found) {
  lastWalkCut_ = false;
  ++walks_;
  base::UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  std::vector<int32_t> pids;
  // A listing that fails part way keeps the pids read before: their holders are still found,
  // and a socket of a process not seen is listed without its holder, as one whose process ends
  // during the walk.
  (void)base::ForEachDirEntry(root.get(), root_, [&](std::string_view name, unsigned char) {
    auto pid = linux_impl::ParsePid(name);
    if (!pid) return true;
    // Tested before adding, so exactly maxProcesses pids do not count as a cut; only one more
    // does.
    if (pids.size() >= limits_.maxProcesses) {
      lastWalkCut_ = true;
      return false;
    }
    pids.push_back(*pid);
    return true;
  });
  // In pid order, so that the first holder found is the one of the lowest pid.
  std::sort(pids.begin(), pids.end());

  std::vector<bool> have(wanted.size(), false);
  for (const held& h : found) {
    auto it = std::lower_bound(wanted.begin(), wanted.end(), h.inode);
    if (it != wanted.end() && *it == h.inode) have[static_cast<size_t>(it - wanted.begin())] = true;
  }
  size_t left = static_cast<size_t>(std::count(have.begin(), have.end(), false));
  size_t descriptors = 0;
  char link[64];
  char rel[32];
  for (int32_t pid : pids) {
    if (left == 0) break;
    if (ctx.Done() || descriptors >= limits_.maxDescriptors) {
      lastWalkCut_ = true;
      break;
    }
    // to_chars writes no NUL; the four bytes copied next are "/fd" and its terminator. Pid 1200
    // becomes "1200/fd", and even a ten-digit pid needs only 14 of the 32 bytes.
    auto end = std::to_chars(rel, rel + 16, pid).ptr;
    std::memcpy(end, "/fd", 4);
    base::UniqueFd fds(::openat(root.get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fds) continue;  // ended, or not ours to look at
    size_t of_process = 0;
    // A process that ends while its descriptors are listed fails the listing; the holders read
    // before stand.
    (void)base::ForEachDirEntry(fds.get(), rel, [&](std::string_view entry, unsigned char) {
      if (entry.empty() || entry[0] == '.') return true;
      // This bound ends the listing of one process only: the walk goes on with the next pid and is
      // not marked as cut.
      if (++of_process > limits_.maxDescriptorsPerProcess) return false;
      ++descriptors;
      // The context is looked at once per 256 descriptors, counted across processes, so one huge
      // descriptor table cannot delay cancellation for long.
      if (descriptors > limits_.maxDescriptors ||
          (descriptors % kListingEntriesPerCheck == 0 && ctx.Done())) {
        lastWalkCut_ = true;
        return false;
      }
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): a listed name ends with a NUL
      const ssize_t n = ::readlinkat(fds.get(), entry.data(), link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return true;
      auto inode = SocketInodeOfLink(std::string_view(link, static_cast<size_t>(n)));
      if (!inode) return true;
      auto it = std::lower_bound(wanted.begin(), wanted.end(), *inode);
      if (it == wanted.end() || *it != *inode) return true;
      const auto at = static_cast<size_t>(it - wanted.begin());
      auto fd_num = base::ParseDecimal<int>(entry);
      // The first holder stands: a socket shared with a higher pid, or open twice in one process,
      // is neither added again nor subtracted from left twice.
      if (have[at] || !fd_num) return true;
      have[at] = true;
      found.push_back(held{*inode, pid, *fd_num});
      // False after the last wanted inode ends this listing, and left == 0 then ends the loop over
      // pids.
      return --left != 0;
    });
  }
  // Holders were appended in pid order; Find binary searches them by inode.
  std::sort(found.begin(), found.end(),
            [](const held& a, const held& b) { return a.inode < b.inode; });
}

// Answers in the order of inodes, duplicates included: {501, 0, 501} gives the holder of 501 twice
// with nullopt between. Holders from the previous call are rechecked first, and a walk happens
// only for an inode that is neither still held there nor already searched for in vain.
std::vector<std::optional<SocketHolder>> SocketHolders::Find(const base::Context& ctx,
                                                             const std::vector<uint64_t>& inodes) {
  std::vector<uint64_t> wanted;
  wanted.reserve(inodes.size());
  for (uint64_t i : inodes) {
    if (i != 0) wanted.push_back(i);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  auto byInode = [](const held& h, uint64_t i) { return h.inode < i; };
  std::vector<held> found;  // by inode
  std::vector<uint64_t> missing;
  bool walk_needed = false;
  for (uint64_t ino : wanted) {
    auto it = std::lower_bound(known_.begin(), known_.end(), ino, byInode);
    if (it != known_.end() && it->inode == ino && stillHolds(*it)) {
      found.push_back(*it);
      continue;
    }
    missing.push_back(ino);
    // One new inode is enough for a walk, which then also retries the ones in unseen_. If every
    // missing inode is in unseen_, the walk is saved.
    if (!std::binary_search(unseen_.begin(), unseen_.end(), ino)) walk_needed = true;
  }
  if (walk_needed) {
    walk(ctx, missing, found);
    std::erase_if(missing, [&](uint64_t ino) {
      auto it = std::lower_bound(found.begin(), found.end(), ino, byInode);
      return it != found.end() && it->inode == ino;
    });
  }
  // Both lists are replaced, not merged, so an inode left out of this call is forgotten. Both stay
  // sorted, as the binary searches of the next call require.
  unseen_ = std::move(missing);
  known_ = std::move(found);

  // The names, read once per process.
  std::vector<int32_t> pids;
  for (const held& h : known_) pids.push_back(h.pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::vector<std::optional<std::string>> names;
  names.reserve(pids.size());
  for (int32_t pid : pids) names.push_back(commandName(pid));

  std::vector<std::optional<SocketHolder>> out(inodes.size());
  for (size_t i = 0; i < inodes.size(); ++i) {
    auto it = std::lower_bound(known_.begin(), known_.end(), inodes[i], byInode);
    if (inodes[i] == 0 || it == known_.end() || it->inode != inodes[i]) continue;
    // The search always hits, because pids was built from known_; names has the same order, so the
    // position serves for both.
    const auto at = std::lower_bound(pids.begin(), pids.end(), it->pid) - pids.begin();
    const auto& name = names[static_cast<size_t>(at)];
    // A process whose name could not be read, for instance because it has just ended, leaves its
    // sockets without a holder.
    if (name) out[i] = SocketHolder{it->pid, *name};
  }
  return out;
}

}  // namespace stelvarin::platform
