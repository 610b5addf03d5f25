#include "http/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <mutex>

namespace stelvarin::http {

namespace {

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

// A compressor's working memory is about 200 KiB at level 1. Taking and returning that for
// every body of a burst of large reports (a host with thousands of readings posts batch after
// batch) costs more than compressing them, since the heap hands out fresh pages each time; so
// the first body large enough to be part of such a burst makes one compressor that the process
// then keeps. Small reports, one per cycle, take one for the call only and hold nothing in
// between. A caller that finds the kept one busy uses one of its own.
constexpr size_t kKeepFrom = 32 << 10;

struct Kept {
  std::mutex mu;
  int level = -1;
  libdeflate_compressor* c = nullptr;  // held for the life of the process
};

Kept& kept() {
  static Kept k;
  return k;
}

base::Result<std::string> compress(libdeflate_compressor* c, std::string_view data) {
  // Reports compress well: try a quarter of the input first, then the worst case.
  std::string out;
  size_t used = 0;
  for (size_t room : {data.size() / 4 + 64, libdeflate_gzip_compress_bound(c, data.size())}) {
    out.resize_and_overwrite(room, [&](char* buf, size_t n) {
      used = libdeflate_gzip_compress(c, data.data(), data.size(), buf, n);
      return used;
    });
    if (used != 0) return out;
  }
  return base::Fail("gzip: compression failed");
}

}  // namespace

base::Result<std::string> Gzip(std::string_view data, int level) {
  // libdeflate compresses a whole buffer in one call, faster than zlib's deflate at the same
  // level and a little smaller.
  Kept& k = kept();
  std::unique_lock lock(k.mu, std::try_to_lock);
  if (lock.owns_lock()) {
    if (k.c != nullptr && k.level == level) return compress(k.c, data);
    if (data.size() >= kKeepFrom) {
      libdeflate_free_compressor(k.c);
      k.c = libdeflate_alloc_compressor(level);
      k.level = k.c != nullptr ? level : -1;
      if (k.c == nullptr) return base::Fail("gzip: cannot start the compressor");
      return compress(k.c, data);
    }
    lock.unlock();
  }
  Compressor own(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!own) return base::Fail("gzip: cannot start the compressor");
  return compress(own.get(), data);
}

base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes) {
  z_stream zs{};
  // 15 window bits plus 32: detect gzip or zlib headers.
  if (inflateInit2(&zs, 15 + 32) != Z_OK)
    return base::Fail("gunzip: cannot start the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return base::Fail("gunzip: invalid compressed data");
    }
    size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > max_bytes) {
      inflateEnd(&zs);
      return base::Fail("gunzip: decompressed data too large");
    }
    out.append(buf, got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Fail("gunzip: unexpected end of compressed data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace stelvarin::http
