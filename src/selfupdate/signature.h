#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvarin::selfupdate {

// The six lines a release signature covers, each ending in a line feed.
std::string releaseStatement(std::string_view version, std::string_view os, std::string_view format,
                             std::string_view arch, std::string_view sha256_hex);

// The certificate digest (SHA-256 of its DER) and the key digest (SHA-256 of its
// SubjectPublicKeyInfo DER), each as 64 lower-case hex characters.
struct Identity {
  std::string CertSHA256;
  std::string KeySHA256;
};

// The identity of exactly one certificate in DER; a certificate in any other encoding fails as
// "not DER". The certificate digest covers the bytes as received, the key digest the encoding
// of the public key as parsed, the key that verifies a signature made with this certificate.
base::Result<Identity> identityOf(std::string_view der);

// True when a pin ("spki-sha256:<hex>" or "sha256:<hex>", compared trimmed and lower-cased)
// matches the identity.
bool signerAccepted(const Identity& id, const std::vector<std::string>& pins);
// Keeps the entries of the signer list that are pins, in order, and asks signerAccepted.
bool keyPinned(const Identity& id, const std::vector<std::string>& signers);

// The signer list compiled into the agent: one "spki-sha256:" pin of the release-signing key.
const std::vector<std::string>& builtInSigners();
// The configured signers when there is at least one (they replace the built-in list), else the
// built-in list.
std::vector<std::string> acceptedSigners(const std::vector<std::string>& configured);

// Standard base64 (RFC 4648 alphabet, "=" padding); CR and LF inside the text are skipped.
base::Result<std::string> decodeBase64(std::string_view text);

// The signer of an offered release once everything that needs no release file has been checked:
// the signature and certificate are present, the certificate decodes and parses, a pin of the
// signer list accepts it, the signature decodes and the key is of a type that signs releases.
// What remains is the signature over the statement of the offered release (verifyRelease).
class ReleaseSigner;
base::Result<ReleaseSigner> checkReleaseSigner(std::string_view signature,
                                               std::string_view certificate,
                                               const std::vector<std::string>& signers);
base::Status verifyRelease(const ReleaseSigner& signer, std::string_view statement);

class ReleaseSigner {
 private:
  ReleaseSigner(std::shared_ptr<X509> cert, std::string signature, const EVP_MD* md)
      : cert_(std::move(cert)), signature_(std::move(signature)), md_(md) {}
  friend base::Result<ReleaseSigner> checkReleaseSigner(std::string_view, std::string_view,
                                                        const std::vector<std::string>&);
  friend base::Status verifyRelease(const ReleaseSigner& signer, std::string_view statement);
  std::shared_ptr<X509> cert_;
  std::string signature_;  // decoded
  const EVP_MD* md_;       // the digest of an ECDSA key; none for Ed25519
};

// The checks of a release signature that come before the download, in this order: "the release
// carries no signature", "the release carries no signing certificate", "signing certificate is
// not base64: %w", "signing certificate does not parse: %w", "release signed by a key that is
// not pinned (spki-sha256:<key digest>)", "signature is not base64: %w", "unsupported signing
// curve %s", "unsupported signing key type %s". Ed25519, ECDSA P-256 with SHA-256 and ECDSA
// P-384 with SHA-384 are accepted.
base::Result<ReleaseSigner> checkReleaseSigner(std::string_view signature,
                                               std::string_view certificate,
                                               const std::vector<std::string>& signers);

// No error when the signer's signature covers the statement; otherwise "signature does not
// match the release".
base::Status verifyRelease(const ReleaseSigner& signer, std::string_view statement);

// checkReleaseSigner and verifyRelease in one: no error when the signature (base64) over the
// statement verifies with the key of the certificate (base64 of its DER) and a pin of the
// signer list accepts that certificate.
base::Status verifyReleaseSignature(std::string_view statement, std::string_view signature,
                                    std::string_view certificate,
                                    const std::vector<std::string>& signers);

}  // namespace stelvarin::selfupdate
