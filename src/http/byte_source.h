#pragma once

// Byte sources read piece by piece: the interface, a buffer, a counter that wraps another
// source, and the body of a streamed answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace stelvarin::http {

// A byte source read piece by piece: Read fills up to n bytes and returns how many it gave, 0 at
// the end of the source.
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// The bytes of a buffer the caller keeps alive.
class memorySource final : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Counts the bytes that pass through it.
class countingReader final : public byteSource {
 public:
  explicit countingReader(byteSource& r) : r(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

  byteSource& r;
  int64_t n = 0;  // bytes delivered so far
};

// The body of a streamed answer as a byte source.
class responseSource final : public byteSource {
 public:
  explicit responseSource(StreamedResponse& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  StreamedResponse& r_;
};

}  // namespace stelvarin::http
