#include "selfupdate/signature.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/digest.h"
#include "base/strings.h"

#ifndef STELVARIN_RELEASE_SIGNER_PIN
#error "STELVARIN_RELEASE_SIGNER_PIN must be defined by the build"
#endif

namespace stelvarin::selfupdate {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::string_view kKeyPinPrefix = "spki-sha256:";
constexpr std::string_view kCertPinPrefix = "sha256:";

// The reason of the first error OpenSSL queued, and an empty queue afterwards.
std::string takeOpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_error();  // the first queued error is the root cause
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Matches the rest of a pin (after its prefix) against a digest: exactly 64 hex characters.
bool digestMatches(std::string_view hex, const std::string& digest) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return hex == digest;
}

// A certificate as OpenSSL parsed it, with the identity taken from that parse.
struct Certificate {
  std::unique_ptr<X509, X509Free> cert;
  Identity Id;
};

// Parses exactly one certificate in DER; both digests and the key come from this one parse.
base::Result<Certificate> parseCertificate(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(takeOpenSSLReason("not an X.509 certificate"));
  ERR_clear_error();
  if (p != begin + der.size()) return base::Fail("trailing data");

  // The parser takes BER too, and keeps the received bytes of the TBSCertificate to write them
  // back. Dropping that copy makes the encoder write the one DER of what was parsed; any other
  // encoding of it is refused, so what the digests cover is what the parse decided.
  unsigned char* canonical = nullptr;
  int tbs_len = i2d_re_X509_tbs(cert.get(), nullptr);
  int len = tbs_len > 0 ? i2d_X509(cert.get(), &canonical) : -1;
  std::unique_ptr<unsigned char, OpenSSLFree> canonical_owner(canonical);
  bool same = len > 0 && static_cast<size_t>(len) == der.size() &&
              std::memcmp(canonical, der.data(), der.size()) == 0;
  ERR_clear_error();
  if (!same) return base::Fail("not DER");

  // The key digest covers the encoding of the very key object that verifies the signature.
  unsigned char* spki = nullptr;
  int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  std::unique_ptr<unsigned char, OpenSSLFree> spki_owner(spki);
  ERR_clear_error();
  if (spki_len <= 0) return base::Fail("no subject public key info");
  Identity id{base::Sha256Hex(der),
              base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(spki),
                                               static_cast<size_t>(spki_len)))};
  return Certificate{std::move(cert), std::move(id)};
}

std::string keyTypeName(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? std::string(name) : std::string("unknown");
}

// P-256 and P-384 give their digest; any other curve its name for the error.
base::Result<const EVP_MD*> curveDigest(EVP_PKEY* key) {
  std::array<char, 80> group{};
  size_t group_len = 0;
  std::string name = "unknown";
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &group_len) == 1) {
    name.assign(group.data(), group_len);
    int nid = OBJ_txt2nid(name.c_str());
    const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
    if (nist != nullptr) name = nist;
  }
  ERR_clear_error();
  if (name == "P-256") return EVP_sha256();
  if (name == "P-384") return EVP_sha384();
  return base::Fail("unsupported signing curve " + name);
}

}  // namespace

std::string releaseStatement(std::string_view version, std::string_view os, std::string_view format,
                             std::string_view arch, std::string_view sha256_hex) {
  std::string s = "stelvarin-agent-release-v1\n";
  for (std::string_view line : {version, os, format, arch, sha256_hex}) {
    s += line;
    s += '\n';
  }
  return s;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto illegal = [](size_t at) {
    return base::Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t q = 0; q < clean.size(); q += 4) {
    if (q + 4 > clean.size()) return illegal(clean.size());
    bool last = q + 4 == clean.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = clean[q + i];
      if (c == '=') {
        // Padding only at the end of the last quantum, after at least two characters.
        if (!last || i < 2 || (i == 2 && clean[q + 3] != '=')) return illegal(q + i);
        ++pad;
        v[i] = 0;
        continue;
      }
      if (pad > 0) return illegal(q + i);
      v[i] = base64Value(c);
      if (v[i] < 0) return illegal(q + i);
    }
    uint32_t bits =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

base::Result<Identity> identityOf(std::string_view der) {
  auto cert = parseCertificate(der);
  if (!cert) return base::Fail(cert.error());
  return cert->Id;
}

bool signerAccepted(const Identity& id, const std::vector<std::string>& pins) {
  for (const auto& entry : pins) {
    std::string pin = base::ToLower(base::TrimSpace(entry));
    if (pin.empty()) continue;
    std::string_view view = pin;
    if (view.starts_with(kKeyPinPrefix)) {
      if (digestMatches(view.substr(kKeyPinPrefix.size()), id.KeySHA256)) return true;
    } else if (view.starts_with(kCertPinPrefix)) {
      if (digestMatches(view.substr(kCertPinPrefix.size()), id.CertSHA256)) return true;
    }
  }
  return false;
}

bool keyPinned(const Identity& id, const std::vector<std::string>& signers) {
  std::vector<std::string> pins;
  for (const auto& entry : signers) {
    std::string pin = base::ToLower(base::TrimSpace(entry));
    if (pin.starts_with(kKeyPinPrefix) || pin.starts_with(kCertPinPrefix)) pins.push_back(entry);
  }
  return signerAccepted(id, pins);
}

const std::vector<std::string>& builtInSigners() {
  static const std::vector<std::string> signers{STELVARIN_RELEASE_SIGNER_PIN};
  return signers;
}

std::vector<std::string> acceptedSigners(const std::vector<std::string>& configured) {
  return configured.empty() ? builtInSigners() : configured;
}

base::Result<ReleaseSigner> checkReleaseSigner(std::string_view signature,
                                               std::string_view certificate,
                                               const std::vector<std::string>& signers) {
  if (signature.empty()) return base::Fail("the release carries no signature");
  if (certificate.empty()) return base::Fail("the release carries no signing certificate");
  auto der = decodeBase64(certificate);
  if (!der) return base::Fail(base::Wrap(der.error(), "signing certificate is not base64"));
  auto cert = parseCertificate(*der);
  if (!cert) return base::Fail(base::Wrap(cert.error(), "signing certificate does not parse"));
  if (!keyPinned(cert->Id, signers)) {
    return base::Fail(
        "release signed by a key that is not pinned (spki-sha256:" + cert->Id.KeySHA256 + ")");
  }
  auto sig = decodeBase64(signature);
  if (!sig) return base::Fail(base::Wrap(sig.error(), "signature is not base64"));

  EVP_PKEY* key = X509_get0_pubkey(cert->cert.get());
  if (key == nullptr) {
    // A key algorithm OpenSSL does not know: name it by its object identifier.
    ASN1_OBJECT* alg = nullptr;
    std::array<char, 80> oid{};
    X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert->cert.get()));
    int n = alg != nullptr ? OBJ_obj2txt(oid.data(), oid.size(), alg, 0) : 0;
    ERR_clear_error();
    return base::Fail("unsupported signing key type " +
                      (n > 0 ? std::string(oid.data()) : std::string("unknown")));
  }
  const EVP_MD* md = nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      break;  // plain Ed25519 signs the message itself
    case EVP_PKEY_EC: {
      auto digest = curveDigest(key);
      if (!digest) return base::Fail(digest.error());
      md = *digest;
      break;
    }
    default:
      return base::Fail("unsupported signing key type " + keyTypeName(key));
  }
  return ReleaseSigner(std::shared_ptr<X509>(cert->cert.release(), X509Free{}), std::move(*sig),
                       md);
}

base::Status verifyRelease(const ReleaseSigner& signer, std::string_view statement) {
  EVP_PKEY* key = X509_get0_pubkey(signer.cert_.get());
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  bool verified =
      key != nullptr && ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, signer.md_, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signer.signature_.data()),
                       signer.signature_.size(),
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) == 1;
  ERR_clear_error();
  if (!verified) return base::Fail("signature does not match the release");
  return base::Ok();
}

base::Status verifyReleaseSignature(std::string_view statement, std::string_view signature,
                                    std::string_view certificate,
                                    const std::vector<std::string>& signers) {
  auto signer = checkReleaseSigner(signature, certificate, signers);
  if (!signer) return base::Fail(signer.error());
  return verifyRelease(*signer, statement);
}

}  // namespace stelvarin::selfupdate
