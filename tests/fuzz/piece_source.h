#pragma once

// A byte source over a fuzz input that hands it out in pieces of a fixed size, as a body arrives
// from the network, so that lines and records cut at every boundary are reached.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "collectors/k8s/exporters/promtext.h"

namespace stelvarin::fuzz {

class PieceSource final : public http::byteSource {
 public:
  PieceSource(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min({n, piece_, data_.size()});
    // An empty input is a view without data; memcpy takes no null pointer, even for 0 bytes.
    if (take > 0) std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace stelvarin::fuzz
