#include "http/gzip.h"

#include <zlib.h>

#include <new>

namespace stelvarin::http {

namespace {

// zlib's working memory comes from the C++ heap, so heap accounting sees it.
voidpf zAlloc(voidpf, uInt items, uInt size) {
  return ::operator new(static_cast<size_t>(items) * size, std::nothrow);
}
void zFree(voidpf, voidpf p) { ::operator delete(p); }

}  // namespace

base::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  zs.zalloc = zAlloc;
  zs.zfree = zFree;
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start the compressor");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // Reports compress well; start at a quarter of the input and grow when needed.
  std::string out(data.size() / 4 + 64, '\0');
  size_t used = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (used == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&zs, Z_FINISH);
    used = out.size() - zs.avail_out;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed");
  out.resize(used);
  return out;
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
