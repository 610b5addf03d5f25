#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace stelvarin::base {

using Sha256Digest = std::array<uint8_t, 32>;

// Sha256 hashes a whole buffer at once.
Sha256Digest Sha256(std::string_view data);

// Sha256Hex is Sha256 written as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// HexLower writes bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(const uint8_t* data, size_t size);
inline std::string HexLower(const Sha256Digest& d) { return HexLower(d.data(), d.size()); }

// Sha256Stream hashes data that arrives in pieces (a file read through a bounded buffer).
// After Final the stream starts over, as if new.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace stelvarin::base
