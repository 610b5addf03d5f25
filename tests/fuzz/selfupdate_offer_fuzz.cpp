// Any bytes as an update offer: the first three lines are the version, the URL and the digest,
// the rest is the certificate, read both as base64 text and as raw DER.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selfupdate/signature.h"
#include "selfupdate/target.h"

using namespace stelvarin::selfupdate;

namespace {
std::string_view takeLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  return line;
}
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view version = takeLine(rest);
  std::string_view url = takeLine(rest);
  std::string_view sha = takeLine(rest);
  (void)resolveTarget(version, url, sha, "", "", "1.0.0", "");
  (void)resolveTarget(version, url, sha, "", "", "1.0.0", url);
  (void)CompareVersions(version, sha);
  (void)parseURL(rest);
  (void)identityOf(rest);
  const std::string statement = releaseStatement(version, "freebsd14", "pkg", "amd64", sha);
  // Pinning the certificate's own key takes a parsable one through the key-type dispatch and
  // the verification.
  if (auto id = identityOf(rest); id) {
    (void)verifyReleaseSignature(statement, sha.empty() ? "QQ==" : sha, base64(rest),
                                 {"spki-sha256:" + id->KeySHA256});
  }
  (void)verifyReleaseSignature(statement, "QQ==", rest, {"sha256:" + std::string(64, '0')});
  return 0;
}
