#pragma once

#include <string>

namespace stelvarin::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents created) and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content, int mode = 0600) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// The absolute path of a source-tree file, such as "tests/fixtures/x".
std::string SourcePath(const std::string& rel);

}  // namespace stelvarin::testing
