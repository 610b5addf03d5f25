/*
 * Makes throwaway signing keys and certificates by running the openssl command, and signs test
 * data with them. Each key goes to a PEM file, gets a self-signed certificate, and passes through
 * one common step that reads the certificate back as DER and derives its base64 and pins. The
 * first step that fails ends the work, and its error is handed up unchanged. Signing reads the
 * private key from its file again, so the directory must still exist then. The keys differ only in
 * their openssl arguments and in whether they sign a message or a digest.
 */
#include "tests/support/release_signing.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "base/strings.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::testing {

namespace {

// Output is captured even when the caller passes no out, because the failure message quotes it. On
// failure *out keeps its old value.
base::Status run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string output;
  if (RunProgram(argv, &output) != 0) {
    return base::Fail(base::Join(argv, " ") + " failed: " + output);
  }
  if (out != nullptr) *out = output;
  return base::Ok();
}

// The hex digest that "openssl dgst -sha256 -r" prints for a file.
base::Result<std::string> digestFile(const std::string& file) {
  std::string out;
  if (auto st = run({"openssl", "dgst", "-sha256", "-r", file}, &out); !st) {
    return std::unexpected(st.error());
  }
  // With -r the digest comes first and the file name after it; a SHA-256 is 32 bytes, so its hex
  // form is the first 64 characters.
  return out.substr(0, 64);
}

base::Status writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the buffer, so a write that only fails at that point, as on a full disk, is
  // still seen by the check below.
  f.close();
  if (!f) return base::Fail("write " + path);
  return base::Ok();
}

// Fills in the DER, base64 and pins of a certificate file.
base::Status describe(SigningKey& k, const std::string& stem) {
  // k.CertFile must be set and written before this is called; the derived files are placed next to
  // it under the same stem.
  std::string der = stem + ".der", spki = stem + ".spki";
  if (auto st = run({"openssl", "x509", "-in", k.CertFile, "-outform", "DER", "-out", der}); !st)
    return st;
  // The pipe needs a shell. The paths go in as $1 and $2 instead of into the script text, so
  // spaces or quotes in them are not parsed; the extra "sh" fills $0.
  if (auto st = run(
          {"sh", "-c",
           "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform DER -out \"$2\"",
           "sh", k.CertFile, spki});
      !st) {
    return st;
  }
  k.CertDER = ReadFileOrEmpty(der);
  if (k.CertDER.empty()) return base::Fail("empty certificate " + der);
  k.CertBase64 = Base64(k.CertDER);
  auto cert_digest = digestFile(der);
  auto key_digest = digestFile(spki);
  if (!cert_digest) return std::unexpected(cert_digest.error());
  if (!key_digest) return std::unexpected(key_digest.error());
  // The certificate pin covers the whole DER and changes with every new certificate. The key pin
  // covers the public key alone, so Ed25519 and Renewal share it.
  k.CertPin = "sha256:" + *cert_digest;
  k.KeyPin = "spki-sha256:" + *key_digest;
  return base::Ok();
}

// The name serves as both file stem and part of the subject, so it must be unique within dir or an
// earlier key would be overwritten.
base::Result<SigningKey> makeKey(const std::string& dir, const std::string& name,
                                 const std::vector<std::string>& genpkey_args, bool eddsa) {
  SigningKey k;
  k.EdDSA = eddsa;
  k.KeyFile = dir + "/" + name + ".key";
  k.CertFile = dir + "/" + name + ".pem";
  std::vector<std::string> gen{"openssl", "genpkey"};
  // For p384 the command becomes: openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384
  // -out dir/p384.key.
  gen.insert(gen.end(), genpkey_args.begin(), genpkey_args.end());
  gen.insert(gen.end(), {"-out", k.KeyFile});
  if (auto st = run(gen); !st) return std::unexpected(st.error());
  if (auto st =
          run({"openssl", "req", "-x509", "-new", "-key", k.KeyFile, "-subj",
               "/CN=stelvarin test release signer " + name, "-days", "30", "-out", k.CertFile});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = describe(k, dir + "/" + name); !st) return std::unexpected(st.error());
  return k;
}

// A second certificate for the same key: another subject and serial, so another DER.
base::Result<SigningKey> renew(const std::string& dir, const SigningKey& old) {
  // The copy keeps KeyFile and EdDSA; the new CertFile leaves the old certificate in place, and
  // describe replaces the fields derived from it.
  SigningKey k = old;
  k.CertFile = dir + "/renewal.pem";
  if (auto st =
          run({"openssl", "req", "-x509", "-new", "-key", k.KeyFile, "-subj",
               "/CN=stelvarin test release signer renewed", "-days", "60", "-out", k.CertFile});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = describe(k, dir + "/renewal"); !st) return std::unexpected(st.error());
  return k;
}

// A self-signed certificate whose validity ended years ago, through openssl ca's explicit dates.
base::Result<SigningKey> expired(const std::string& dir) {
  SigningKey k;
  k.EdDSA = true;
  std::string ca = dir + "/expired-ca";
  k.KeyFile = dir + "/expired.key";
  k.CertFile = dir + "/expired.pem";
  std::string csr = dir + "/expired.csr", cnf = ca + "/ca.cnf";
  if (auto st = run({"mkdir", "-p", ca}); !st) return std::unexpected(st.error());
  // openssl ca keeps its records in files: an empty index is a database with no certificates yet,
  // and serial holds the next number in hex.
  if (auto st = writeFile(ca + "/index.txt", ""); !st) return std::unexpected(st.error());
  if (auto st = writeFile(ca + "/serial", "01\n"); !st) return std::unexpected(st.error());
  // The policy asks for a common name only, which the request supplies. The default digest setting
  // leaves the choice to the key type, as Ed25519 takes no separate digest.
  if (auto st =
          writeFile(cnf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + ca + "/index.txt\n" +
                             "new_certs_dir = " + ca + "\nserial = " + ca + "/serial\n" +
                             "policy = p\ndefault_md = default\n[p]\ncommonName = supplied\n");
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k.KeyFile}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = run({"openssl", "req", "-new", "-key", k.KeyFile, "-subj",
                     "/CN=stelvarin test release signer expired", "-out", csr});
      !st) {
    return std::unexpected(st.error());
  }
  // -batch answers the confirmation prompts that would otherwise wait for input, and -notext keeps
  // the output to the PEM block alone.
  if (auto st = run({"openssl", "ca", "-batch", "-config", cnf, "-selfsign", "-keyfile", k.KeyFile,
                     "-in", csr, "-startdate", "20200101000000Z", "-enddate", "20210101000000Z",
                     "-notext", "-out", k.CertFile});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = describe(k, dir + "/expired"); !st) return std::unexpected(st.error());
  return k;
}

}  // namespace

std::string Base64(const std::string& bytes, size_t line_length) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL. For 5 bytes
  // that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (line_length == 0) return out;
  std::string wrapped;
  // The last line gets a break too: 100 characters at a line length of 64 give lines of 64 and 36,
  // each ending in CRLF.
  for (size_t i = 0; i < out.size(); i += line_length) {
    wrapped += out.substr(i, line_length);
    wrapped += "\r\n";
  }
  return wrapped;
}

base::Result<ReleaseSigning> MakeReleaseSigning(const std::string& dir) {
  ReleaseSigning r;
  // Each entry points at the field of r that its key is moved into, so a further key type needs a
  // field and one entry here.
  struct Spec {
    SigningKey* key;
    const char* name;
    std::vector<std::string> args;
    bool eddsa;
  } specs[] = {
      {&r.Ed25519, "ed25519", {"-algorithm", "ed25519"}, true},
      {&r.P256, "p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, false},
      {&r.P384, "p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, false},
      {&r.P521, "p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, false},
      {&r.RSA, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, false},
  };
  for (auto& s : specs) {
    auto k = makeKey(dir, s.name, s.args, s.eddsa);
    if (!k) return std::unexpected(k.error());
    *s.key = std::move(*k);
  }
  // This has to follow the loop, since it reuses the finished Ed25519 key file.
  auto renewal = renew(dir, r.Ed25519);
  if (!renewal) return std::unexpected(renewal.error());
  r.Renewal = std::move(*renewal);
  auto old = expired(dir);
  if (!old) return std::unexpected(old.error());
  r.Expired = std::move(*old);
  return r;
}

base::Result<std::string> SignRelease(const SigningKey& key, const std::string& data,
                                      const std::string& md) {
  // One counter serves all keys, so concurrent calls get separate files even for Ed25519 and
  // Renewal, which share a KeyFile. The first call for that key uses ed25519.key.sign0.in.
  static std::atomic<unsigned> counter{0};
  std::string stem = key.KeyFile + ".sign" + std::to_string(counter++);
  std::string in = stem + ".in", out = stem + ".sig";
  if (auto st = writeFile(in, data); !st) return std::unexpected(st.error());
  // Ed25519 takes the message whole, hence -rawin, and md is ignored for it. The other keys have
  // dgst hash the file and sign the result, which for ECDSA is a DER structure.
  base::Status st = key.EdDSA
                        ? run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.KeyFile,
                               "-in", in, "-out", out})
                        : run({"openssl", "dgst", "-" + md, "-sign", key.KeyFile, "-out", out, in});
  if (!st) return std::unexpected(st.error());
  std::string sig = ReadFileOrEmpty(out);
  // ReadFileOrEmpty gives the same empty string for a missing file and an empty one, so both end
  // here.
  if (sig.empty()) return base::Fail("empty signature from openssl");
  return Base64(sig);
}

}  // namespace stelvarin::testing
