#pragma once

#include <string>

#include "base/error.h"

namespace stelvarin::testing {

// A throwaway signing key with its certificate, made by the openssl command.
struct SigningKey {
  std::string KeyFile;     // PEM private key
  std::string CertFile;    // PEM certificate
  std::string CertDER;     // the certificate's DER bytes
  std::string CertBase64;  // CertDER in standard base64, one line
  std::string KeyPin;      // "spki-sha256:<hex>", digested by the openssl command
  std::string CertPin;     // "sha256:<hex>", digested by the openssl command
  bool EdDSA = false;      // signs the message itself rather than a digest
};

// Release-signing material for tests: Ed25519, P-256, P-384, P-521 and RSA-2048 keys with
// self-signed certificates, a renewed certificate for the Ed25519 key and an expired certificate
// (for its own Ed25519 key). Nothing of it outlives the directory it was made in.
struct ReleaseSigning {
  SigningKey Ed25519, P256, P384, P521, RSA, Renewal, Expired;
};

// Makes the material in dir; fails when the openssl command fails.
base::Result<ReleaseSigning> MakeReleaseSigning(const std::string& dir);

// Signs data with the key: Ed25519 over the data itself (no pre-hashing), ECDSA and RSA over
// the digest named by md ("sha256", "sha384"). Returns the signature in standard base64.
base::Result<std::string> SignRelease(const SigningKey& key, const std::string& data,
                                      const std::string& md = "sha256");

// Standard base64 with "=" padding; a line break every line_length characters when non-zero.
std::string Base64(const std::string& bytes, size_t line_length = 0);

}  // namespace stelvarin::testing
