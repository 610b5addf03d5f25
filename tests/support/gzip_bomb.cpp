#include "tests/support/gzip_bomb.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace stelvarin::testing {

namespace {

// Raw deflate output of one piece, ended by a sync flush: byte-aligned and not final, so that
// another block can follow.
std::string deflatePiece(z_stream& z, std::string_view in) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string GzipBomb(std::string_view prefix, std::string_view unit, uint64_t inflated) {
  // A block of whole units, larger than the 32 KiB window, so that every block after the first
  // sees only units behind it.
  const size_t per_block = std::max<size_t>(1, (size_t{1} << 20) / unit.size());
  std::string block;
  block.reserve(per_block * unit.size());
  for (size_t i = 0; i < per_block; ++i) block.append(unit);
  const uint64_t rest = inflated > prefix.size() ? inflated - prefix.size() : 0;
  const uint64_t blocks = std::max<uint64_t>(1, (rest + block.size() - 1) / block.size());

  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string first = deflatePiece(z, std::string(prefix) + block);
  std::string again = deflatePiece(z, block);
  deflateEnd(&z);

  // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(out.size() + first.size() + again.size() * (blocks - 1) + 10);
  out += first;
  for (uint64_t i = 1; i < blocks; ++i) out += again;
  out.append("\x03\x00", 2);  // an empty final block

  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  const uLong block_crc =
      crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  for (uint64_t i = 0; i < blocks; ++i) {
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
  }
  putLE32(out, static_cast<uint32_t>(crc));
  putLE32(out, static_cast<uint32_t>(prefix.size() + blocks * block.size()));
  return out;
}

FakeReply GzipReply(std::shared_ptr<const std::string> gz) {
  // A sized body the fake writes as it stands (the server library compresses none of those).
  FakeReply r = FakeReply::Stream(gz->size(), [gz](uint64_t offset, char* out, size_t n) {
    std::memcpy(out, gz->data() + offset, std::min<size_t>(n, gz->size() - offset));
  });
  r.Header("Content-Encoding", "gzip");
  return r;
}

}  // namespace stelvarin::testing
