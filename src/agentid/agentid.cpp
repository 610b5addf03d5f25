#include "agentid/agentid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trusted_open.h"

namespace stelvarin::agentid {

namespace {

// Larger files are not an id file; their content is replaced.
constexpr size_t kMaxIdFileBytes = 4096;

// Reads the id file: its content when it is a regular file of at most kMaxIdFileBytes, nullopt
// when it is larger. The file is reached as store writes it, so an id behind a symbolic link, in
// a directory that another user may write, or in a file that another user may change is an
// error, as is a FIFO or device at the path, which is not something to block on.
base::Result<std::optional<std::string>> readIdFile(const std::string& path) {
  auto data = base::ReadTrustedFile(path, kMaxIdFileBytes + 1);
  if (!data) return base::Fail(data.error());
  if (data->size() > kMaxIdFileBytes) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*data));
}

base::Status randomBytes(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("getrandom", "", errno));
    }
    done += static_cast<size_t>(got);
  }
  return base::Ok();
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string Path(std::string_view os, std::string_view program_data, std::string_view config_path,
                 bool synology, bool in_pod) {
  if (os == "freebsd") return "/var/db/stelvarin/agent-id";
  if (os == "darwin") return "/var/lib/stelvarin/agent-id";
  if (os == "windows") {
    std::string dir(program_data.empty() ? std::string_view("C:\\ProgramData") : program_data);
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir + "\\Stelvarin\\agent-id";
  }
  if (os == "linux") {
    if (in_pod) return "";
    if (synology) {
      if (config_path.empty()) return "";
      return base::JoinPath({base::DirPath(config_path), "agent-id"});
    }
    return "/var/lib/stelvarin/agent-id";
  }
  return "";
}

bool Valid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isLowerHex(text[i])) return false;
  }
  return true;
}

base::Result<std::string> generate() {
  unsigned char b[16];
  if (auto st = randomBytes(b, sizeof b); !st) return base::Fail(st.error());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

base::Status store(const std::string& path, const std::string& id) {
  // The directory is reached from "/" without following a link or passing a directory that
  // another user may write, and every step below works relative to its handle.
  auto dir = base::OpenTrustedDirPath(base::DirPath(path), 0750);
  if (!dir) return base::Fail(dir.error());
  auto temp = base::CreateTempAt(dir->get(), ".agent-id-");
  if (!temp) return base::Fail(temp.error());
  base::UniqueFd& fd = temp->fd;
  const std::string& tmp = temp->name;
  // The temporary name is removed on every way out; after the rename there is nothing to remove.
  struct RemoveTemp {
    int dirfd;
    const std::string& name;
    ~RemoveTemp() { ::unlinkat(dirfd, name.c_str(), 0); }
  } remove_temp{dir->get(), tmp};

  if (auto st = base::WriteAll(fd.get(), id + "\n"); !st) return st;
  if (::fchmod(fd.get(), 0600) != 0 && errno != EOPNOTSUPP && errno != ENOTSUP) {
    return base::Fail(base::ErrnoError("chmod", tmp, errno));
  }
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close", tmp, errno));
  const std::string name = base::BasePath(path);
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp + " " + path, errno));
  }
  return base::Ok();
}

base::Result<std::string> Load(const std::string& path) {
  if (path.empty()) return base::Fail("no persistent state directory on this platform");
  auto data = readIdFile(path);
  if (data && *data) {
    std::string id = base::ToLower(base::TrimSpace(**data));
    if (Valid(id)) return id;
  } else if (!data && !base::Is(data.error(), base::kNotExist)) {
    return base::Fail(base::Wrap(data.error(), "read agent id"));
  }
  auto id = generate();
  if (!id) return base::Fail(base::Wrap(id.error(), "generate agent id"));
  if (auto st = store(path, *id); !st) return base::Fail(base::Wrap(st.error(), "store agent id"));
  return id;
}

}  // namespace stelvarin::agentid
