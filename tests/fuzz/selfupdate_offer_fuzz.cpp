// Any bytes as an update offer: the first four lines are the version, the URL, the digest and
// the signature (base64), the rest is the certificate, read both as base64 text and as raw DER.
// A release signature that is accepted must have verified with the very key the pin matched.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/digest.h"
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

// The SHA-256 of the DER of the public key that verifies the signature over the statement, with
// the certificate parsed here on its own; empty when that key does not verify it.
std::string verifyingKeyDigest(std::string_view der, const std::string& statement,
                               std::string_view signature) {
  auto sig = decodeBase64(signature);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  std::string out;
  if (key != nullptr && sig) {
    const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr
                       : EVP_PKEY_get_bits(key) > 256                ? EVP_sha384()
                                                                     : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char* spki = nullptr;
    const bool verified =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(statement.data()),
                         statement.size()) == 1;
    const int spki_len = verified ? i2d_PUBKEY(key, &spki) : 0;
    if (spki_len > 0) {
      out = stelvarin::base::Sha256Hex(
          std::string_view(reinterpret_cast<const char*>(spki), static_cast<size_t>(spki_len)));
    }
    OPENSSL_free(spki);
    EVP_MD_CTX_free(ctx);
  }
  X509_free(cert);
  ERR_clear_error();
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view version = takeLine(rest);
  std::string_view url = takeLine(rest);
  std::string_view sha = takeLine(rest);
  std::string_view signature = takeLine(rest);
  if (signature.empty()) signature = "QQ==";
  (void)resolveTarget(version, url, sha, "", "", "1.0.0", "");
  (void)resolveTarget(version, url, sha, "", "", "1.0.0", url);
  (void)CompareVersions(version, sha);
  (void)parseURL(rest);
  (void)identityOf(rest);
  const std::string statement = releaseStatement(version, "freebsd14", "pkg", "amd64", sha);
  // Pinning the certificate's own key takes a parsable one through the key-type dispatch and
  // the verification.
  if (auto id = identityOf(rest); id) {
    auto st = verifyReleaseSignature(statement, signature, base64(rest),
                                     {"spki-sha256:" + id->KeySHA256});
    if (st && verifyingKeyDigest(rest, statement, signature) != id->KeySHA256) __builtin_trap();
  }
  (void)verifyReleaseSignature(statement, signature, rest, {"sha256:" + std::string(64, '0')});
  return 0;
}
