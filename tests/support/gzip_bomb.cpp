#include "tests/support/gzip_bomb.h"

#include <brotli/encode.h>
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

void putBE32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The raw deflate blocks of a bomb: the compressed prefix and first block, the compressed form
// of every later block, how many blocks, and the inflated block.
struct deflateBlocks {
  std::string first, again;
  uint64_t count = 0;
  std::string block;
};

deflateBlocks deflateBomb(std::string_view prefix, std::string_view unit, uint64_t inflated) {
  // A block of whole units, larger than the 32 KiB window, so that every block after the first
  // sees only units behind it.
  const size_t per_block = std::max<size_t>(1, (size_t{1} << 20) / unit.size());
  deflateBlocks d;
  d.block.reserve(per_block * unit.size());
  for (size_t i = 0; i < per_block; ++i) d.block.append(unit);
  const uint64_t rest = inflated > prefix.size() ? inflated - prefix.size() : 0;
  d.count = std::max<uint64_t>(1, (rest + d.block.size() - 1) / d.block.size());

  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  d.first = deflatePiece(z, std::string(prefix) + d.block);
  d.again = deflatePiece(z, d.block);
  deflateEnd(&z);
  return d;
}

// The blocks one after the other, ended by an empty final block.
void appendBlocks(std::string& out, const deflateBlocks& d) {
  out.reserve(out.size() + d.first.size() + d.again.size() * (d.count - 1) + 10);
  out += d.first;
  for (uint64_t i = 1; i < d.count; ++i) out += d.again;
  out.append("\x03\x00", 2);
}

}  // namespace

std::string GzipBomb(std::string_view prefix, std::string_view unit, uint64_t inflated) {
  const deflateBlocks d = deflateBomb(prefix, unit, inflated);
  // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  appendBlocks(out, d);
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  const uLong block_crc =
      crc32(0, reinterpret_cast<const Bytef*>(d.block.data()), static_cast<uInt>(d.block.size()));
  for (uint64_t i = 0; i < d.count; ++i) {
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(d.block.size()));
  }
  putLE32(out, static_cast<uint32_t>(crc));
  putLE32(out, static_cast<uint32_t>(prefix.size() + d.count * d.block.size()));
  return out;
}

std::string DeflateBomb(std::string_view prefix, std::string_view unit, uint64_t inflated) {
  const deflateBlocks d = deflateBomb(prefix, unit, inflated);
  std::string out("\x78\xda", 2);  // zlib: deflate, 32 KiB window, best compression
  appendBlocks(out, d);
  uLong sum =
      adler32(1, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  const uLong block_sum =
      adler32(1, reinterpret_cast<const Bytef*>(d.block.data()), static_cast<uInt>(d.block.size()));
  for (uint64_t i = 0; i < d.count; ++i) {
    sum = adler32_combine(sum, block_sum, static_cast<z_off_t>(d.block.size()));
  }
  putBE32(out, static_cast<uint32_t>(sum));
  return out;
}

std::string BrotliBomb(std::string_view prefix, std::string_view unit, uint64_t inflated) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!enc) throw std::runtime_error("brotli encoder failed");
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 1);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 24);
  std::string block;
  const size_t per_block = std::max<size_t>(1, (size_t{1} << 20) / unit.size());
  for (size_t i = 0; i < per_block; ++i) block.append(unit);
  std::string out;
  uint8_t buf[64 * 1024];
  auto run = [&](BrotliEncoderOperation op, std::string_view in) {
    size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    do {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      if (!BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out, &next_out,
                                       nullptr)) {
        throw std::runtime_error("brotli compression failed");
      }
      out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(enc.get()));
  };
  run(BROTLI_OPERATION_PROCESS, prefix);
  for (uint64_t made = prefix.size(); made < inflated; made += block.size()) {
    run(BROTLI_OPERATION_PROCESS, block);
  }
  while (!BrotliEncoderIsFinished(enc.get())) run(BROTLI_OPERATION_FINISH, {});
  return out;
}

std::string ZstdBomb(std::string_view prefix, char fill, uint64_t inflated) {
  constexpr uint32_t kBlock = 128 << 10;
  if (prefix.size() > kBlock) throw std::runtime_error("zstd bomb prefix over one block");
  // Magic; a descriptor without content size, checksum or dictionary; an 8 MiB window.
  std::string out("\x28\xb5\x2f\xfd\x00\x68", 6);
  auto header = [&](uint32_t type, uint32_t size, bool last) {
    const uint32_t h = (size << 3) | (type << 1) | (last ? 1 : 0);
    for (int i = 0; i < 3; ++i) out += static_cast<char>((h >> (8 * i)) & 0xff);
  };
  const uint64_t rest = inflated > prefix.size() ? inflated - prefix.size() : 0;
  const uint64_t blocks = std::max<uint64_t>(1, (rest + kBlock - 1) / kBlock);
  if (!prefix.empty()) {
    header(0, static_cast<uint32_t>(prefix.size()), false);  // a raw block
    out += prefix;
  }
  for (uint64_t i = 0; i < blocks; ++i) {
    header(1, kBlock, i + 1 == blocks);  // a run-length block: one byte, repeated
    out += fill;
  }
  return out;
}

std::string Bomb(std::string_view coding, std::string_view prefix, std::string_view unit,
                 uint64_t inflated) {
  if (coding == "gzip") return GzipBomb(prefix, unit, inflated);
  if (coding == "deflate") return DeflateBomb(prefix, unit, inflated);
  if (coding == "br") return BrotliBomb(prefix, unit, inflated);
  if (coding == "zstd") return ZstdBomb(prefix, unit.empty() ? ' ' : unit[0], inflated);
  throw std::runtime_error("no bomb in " + std::string(coding));
}

FakeReply EncodedReply(const std::shared_ptr<const std::string>& body, std::string coding) {
  // A sized body the fake writes as it stands (the server library compresses none of those).
  FakeReply r = FakeReply::Stream(body->size(), [body](uint64_t offset, char* out, size_t n) {
    std::copy_n(body->data() + offset, std::min<size_t>(n, body->size() - offset), out);
  });
  r.Header("Content-Encoding", std::move(coding));
  return r;
}

FakeReply GzipReply(const std::shared_ptr<const std::string>& gz) {
  return EncodedReply(gz, "gzip");
}

}  // namespace stelvarin::testing
