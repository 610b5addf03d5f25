/*
 * Checks release signature verification from the signed statement to the exact error text, with an
 * empty text standing for success. Keys and certificates come from the shared test material; sign
 * makes the signatures and verifyReleaseSignature judges them. A small DER reader and writer takes
 * real certificates apart and rebuilds them with changed lengths or contents, to show which
 * encodings identityOf refuses and which key it reports. Because the wanted texts name the failing
 * check, the tables also hold the order of the checks in place. The remaining tests tie the
 * digests to the pins of the test material and cover the choice between built-in and configured
 * signers.
 */
#include "selfupdate/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "selfupdate/test_material.h"
#include "tests/support/fake_service.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate {
namespace {

using testing::ReleaseSigning;
using testing::SigningKey;

using testmaterial::material;
using testmaterial::sign;

// It only has to be a well-formed digest: no test here opens a release file, so the hashed text is
// arbitrary.
const std::string kDigest = base::Sha256Hex("release bytes");

// Format and architecture stay fixed, so a row can change the version, the operating system or the
// digest alone and show that this one line is covered by the signature.
std::string statementFor(const std::string& version, const std::string& os = "freebsd14",
                         const std::string& digest = kDigest) {
  return releaseStatement(version, os, "pkg", "amd64", digest);
}

// The elements one after another in DER contents (definite lengths, as openssl writes them).
std::vector<std::string> elementsOf(std::string_view contents) {
  std::vector<std::string> out;
  // An element needs at least a tag and a length byte, so a single leftover byte ends the loop and
  // is dropped.
  while (contents.size() >= 2) {
    size_t len = static_cast<unsigned char>(contents[1]), head = 2;
    // With the high bit set, the low seven bits count the length bytes that follow, highest first.
    // For 30 82 01 0A, n is 2, len becomes 0x010A (266) and head becomes 4.
    if (len & 0x80) {
      size_t n = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(contents[2 + i]);
      head += n;
    }
    // The header stays on the element, so parts can be joined again byte for byte; contentsOf
    // takes it off where needed.
    out.emplace_back(contents.substr(0, head + len));
    // substr cuts a length that runs past the end by itself, but remove_prefix with more than the
    // size is undefined, hence the min.
    contents.remove_prefix(std::min(contents.size(), head + len));
  }
  return out;
}

// What one element holds, without its tag and length.
std::string contentsOf(std::string_view element) {
  // Expects exactly one element of at least two bytes, as it takes everything up to the end of the
  // view. A header of 30 82 01 0A is skipped as 2 + 2 bytes, a header of 02 01 as 2 + 0.
  size_t len = static_cast<unsigned char>(element[1]);
  return std::string(element.substr(2 + ((len & 0x80) ? (len & 0x7f) : 0)));
}

// An element in DER: the shortest definite length. With padded set, the length takes one byte
// more than it needs (BER allows that, DER does not).
std::string der(unsigned char tag, const std::string& contents, bool padded = false) {
  std::string len;
  // Writes the size highest byte first: 300 (0x012C) becomes 01 2C, which ends up as 82 01 2C, or
  // as 83 00 01 2C when padded. Empty contents leave len empty here, and the short form below then
  // writes the single byte 0.
  for (size_t n = contents.size(); n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n));
  if (padded) len.insert(len.begin(), '\0');
  if (contents.size() < 0x80 && !padded) {
    len = std::string(1, static_cast<char>(contents.size()));
  } else {
    // This has to come after the padding, because the count must include the extra zero byte.
    len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
  }
  return static_cast<char>(tag) + len + contents;
}

// An element in BER with an indefinite length, closed by the end-of-contents octets.
std::string indefinite(unsigned char tag, const std::string& contents) {
  // The two closing zero bytes need the count constructor; a string built from a literal would
  // stop at the first zero.
  return static_cast<char>(tag) + std::string("\x80") + contents + std::string(2, '\0');
}

// The attacker's certificate, self-signed by its own key, with the genuine signer's
// SubjectPublicKeyInfo smuggled in as the parameters of its signature algorithm. With ber set,
// the version and that algorithm element take indefinite lengths, so a walk that counts the
// elements of tbsCertificate by their headers lands on the smuggled key.
std::string smuggledKeyCertificate(const SigningKey& attacker, const SigningKey& genuine,
                                   bool ber) {
  auto cert = elementsOf(contentsOf(attacker.CertDER));  // tbsCertificate, algorithm, signature
  auto tbs = elementsOf(contentsOf(cert.at(0)));  // [0] version, serial, algorithm, issuer, ...
  auto genuine_tbs = elementsOf(contentsOf(elementsOf(contentsOf(genuine.CertDER)).at(0)));
  // Index 6 relies on the explicit version element in front: version, serial, algorithm, issuer,
  // validity, subject, then the public key.
  const std::string& genuine_spki = genuine_tbs.at(6);
  // The algorithm identifier itself stays the first element, and the foreign key follows in the
  // place of its parameters, so the structure is still well formed.
  std::string algorithm = elementsOf(contentsOf(tbs.at(2))).at(0) + genuine_spki;
  std::string body = ber ? indefinite(0xa0, contentsOf(tbs.at(0))) : tbs.at(0);
  body += tbs.at(1);
  // In the indefinite form, a walk that reads 80 as length 0 counts: 0 the bare version header, 1
  // the version integer, 2 its end octets, 3 the serial, 4 the bare algorithm header, 5 the
  // algorithm identifier, 6 the smuggled key. That is the index where the real key sits in a DER
  // certificate.
  body += ber ? indefinite(0x30, algorithm) : der(0x30, algorithm);
  // The certificate's own public key is among these unchanged elements, so the key a parser finds
  // is still the one that signs in the test.
  for (size_t i = 3; i < tbs.size(); ++i) body += tbs[i];
  // The outer algorithm and signature are copied as they were and do not fit the changed body. The
  // tests count on identityOf reading the certificate all the same.
  return der(0x30, der(0x30, body) + cert.at(1) + cert.at(2));
}

// The text carries the pin of the certificate that was presented, so a match also proves which key
// the check identified.
std::string notPinned(const SigningKey& key) {
  return "release signed by a key that is not pinned (" + key.KeyPin + ")";
}

// These bytes are what gets signed. A change to the first line, the order or the final line feed
// would make signatures over the old form stop verifying.
TEST(ReleaseStatement, SixLinesEachEndingInLineFeed) {
  EXPECT_EQ(releaseStatement("3.9.0", "freebsd14", "pkg", "amd64", kDigest),
            "stelvarin-agent-release-v1\n3.9.0\nfreebsd14\npkg\namd64\n" + kDigest + "\n");
}

// Runs the whole check on one row at a time; most rows differ from an accepted one in a single
// input, so the wanted text can be put down to that input.
TEST(VerifyReleaseSignature, Table) {
  const ReleaseSigning& m = material();
  // Without a key pin in the material the rows would say nothing about the verifier, so the test
  // stops here.
  ASSERT_FALSE(m.Ed25519.KeyPin.empty());
  const std::string good = statementFor("3.9.0");
  const std::string p384_pin = m.P384.KeyPin;
  std::string upper_p256_pin = m.P256.KeyPin;
  // The prefix goes to upper case along with the hex digits, so the row shows that both are
  // compared without regard to case. The inner cast is needed because toupper is undefined for
  // negative char values.
  for (auto& c : upper_p256_pin) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  // A signature whose one byte was changed, still valid base64.
  std::string flipped;
  {
    // The change is made on the decoded bytes. Altering the base64 text could end in a decoding
    // error, and the row would never reach the signature check.
    auto raw = decodeBase64(sign(m.Ed25519, good));
    ASSERT_TRUE(raw);
    (*raw)[10] = static_cast<char>((*raw)[10] ^ 0x01);
    // XOR with 1 changes the byte whatever its value was, and the length stays the same, so the
    // verification itself has to refuse it.
    flipped = testing::Base64(*raw);
  }

  struct Row {
    std::string name;
    std::string statement;  // what is checked
    std::string signature;
    std::string certificate;
    // Handed over as they stand; a row that wants the built-in list has to ask acceptedSigners for
    // it.
    std::vector<std::string> signers;
    std::string want;  // empty: accepted
  };
  // Some rows break two rules to show which check comes first. An unpinned certificate with an
  // undecodable signature, and an unpinned RSA key, are both reported as not pinned, so the pin is
  // checked before the signature is decoded and before the key type. Positions in base64 errors
  // count from 0: the star in "MII*" is byte 3. substr(12) cuts the twelve characters of
  // "spki-sha256:" off a key pin.
  const std::vector<Row> rows = {
      // accepted
      {"ed25519", good, sign(m.Ed25519, good), m.Ed25519.CertBase64, {m.Ed25519.KeyPin}, ""},
      {"p-256", good, sign(m.P256, good), m.P256.CertBase64, {m.P256.KeyPin}, ""},
      {"p-384", good, sign(m.P384, good, "sha384"), m.P384.CertBase64, {p384_pin}, ""},
      {"expired certificate",
       good,
       sign(m.Expired, good),
       m.Expired.CertBase64,
       {m.Expired.KeyPin},
       ""},
      {"certificate pin",
       good,
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {m.Ed25519.CertPin},
       ""},
      {"renewal under its key pin",
       good,
       sign(m.Renewal, good),
       m.Renewal.CertBase64,
       {m.Ed25519.KeyPin},
       ""},
      {"pin in upper case with blanks",
       good,
       sign(m.P256, good),
       m.P256.CertBase64,
       {"  " + m.Ed25519.KeyPin, "\t" + upper_p256_pin + " "},
       ""},
      {"base64 with line breaks",
       good,
       testing::Base64(*decodeBase64(sign(m.Ed25519, good)), 16),
       testing::Base64(m.Ed25519.CertDER, 64),
       {m.Ed25519.KeyPin},
       ""},
      {"a pin among other entries",
       good,
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {"Example Corp", "", m.P256.KeyPin, m.Ed25519.KeyPin},
       ""},
      // tampered
      {"another version",
       statementFor("3.9.1"),
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      {"another artifact",
       statementFor("3.9.0", "freebsd13"),
       sign(m.P256, good),
       m.P256.CertBase64,
       {m.P256.KeyPin},
       "signature does not match the release"},
      {"another digest",
       statementFor("3.9.0", "freebsd14", std::string(64, '0')),
       sign(m.P384, good, "sha384"),
       m.P384.CertBase64,
       {p384_pin},
       "signature does not match the release"},
      {"missing final line feed",
       good.substr(0, good.size() - 1),
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      {"one changed signature byte",
       good,
       flipped,
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      {"p-384 signed over sha-256",
       good,
       sign(m.P384, good, "sha256"),
       m.P384.CertBase64,
       {p384_pin},
       "signature does not match the release"},
      {"p-256 signed over sha-384",
       good,
       sign(m.P256, good, "sha384"),
       m.P256.CertBase64,
       {m.P256.KeyPin},
       "signature does not match the release"},
      {"pinned certificate, another key's signature",
       good,
       sign(m.Expired, good),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      {"wrong target",
       statementFor("3.9.0", "freebsd14"),
       sign(m.Ed25519, statementFor("3.9.0", "freebsd13")),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      {"downgrade: 3.8.0's signature for 3.9.0",
       good,
       sign(m.Ed25519, statementFor("3.8.0")),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature does not match the release"},
      // unsigned or malformed
      {"nothing at all", good, "", "", {m.Ed25519.KeyPin}, "the release carries no signature"},
      {"empty signature",
       good,
       "",
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "the release carries no signature"},
      {"empty certificate",
       good,
       sign(m.Ed25519, good),
       "",
       {m.Ed25519.KeyPin},
       "the release carries no signing certificate"},
      {"certificate not base64",
       good,
       sign(m.Ed25519, good),
       "MII*",
       {m.Ed25519.KeyPin},
       "signing certificate is not base64: illegal base64 data at input byte 3"},
      {"certificate bad padding",
       good,
       sign(m.Ed25519, good),
       "QQ=A",
       {m.Ed25519.KeyPin},
       "signing certificate is not base64: illegal base64 data at input byte 2"},
      {"certificate without padding",
       good,
       sign(m.Ed25519, good),
       "QQ",
       {m.Ed25519.KeyPin},
       "signing certificate is not base64: illegal base64 data at input byte 2"},
      {"signature not base64",
       good,
       "!!!!",
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature is not base64: illegal base64 data at input byte 0"},
      {"signature bad padding",
       good,
       "QQ==QQ==",
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin},
       "signature is not base64: illegal base64 data at input byte 2"},
      {"trailing byte",
       good,
       sign(m.Ed25519, good),
       testing::Base64(m.Ed25519.CertDER + "x"),
       {m.Ed25519.KeyPin},
       "signing certificate does not parse: trailing data"},
      {"truncated",
       good,
       sign(m.Ed25519, good),
       testing::Base64(m.Ed25519.CertDER.substr(0, m.Ed25519.CertDER.size() - 1)),
       {m.Ed25519.KeyPin},
       "signing certificate does not parse: too long"},
      {"not DER",
       good,
       sign(m.Ed25519, good),
       testing::Base64(std::string("\x02\x01\x00", 3)),
       {m.Ed25519.KeyPin},
       "signing certificate does not parse: wrong tag"},
      // unpinned
      {"another key, signature not base64",
       good,
       "not base64!",
       m.P256.CertBase64,
       {m.Ed25519.KeyPin},
       notPinned(m.P256)},
      {"renewal under the old certificate pin",
       good,
       sign(m.Renewal, good),
       m.Renewal.CertBase64,
       {m.Ed25519.CertPin},
       notPinned(m.Renewal)},
      {"only a common name",
       good,
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {"stelvarin test release signer ed25519"},
       notPinned(m.Ed25519)},
      {"63 hex characters",
       good,
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {m.Ed25519.KeyPin.substr(0, m.Ed25519.KeyPin.size() - 1)},
       notPinned(m.Ed25519)},
      {"key pin used as certificate pin",
       good,
       sign(m.Ed25519, good),
       m.Ed25519.CertBase64,
       {"sha256:" + m.Ed25519.KeyPin.substr(12)},
       notPinned(m.Ed25519)},
      {"empty list: the built-in pin", good, sign(m.Ed25519, good), m.Ed25519.CertBase64,
       acceptedSigners(std::vector<std::string>{}), notPinned(m.Ed25519)},
      // unsupported
      {"rsa pinned",
       good,
       sign(m.RSA, good),
       m.RSA.CertBase64,
       {m.RSA.KeyPin},
       "unsupported signing key type RSA"},
      {"rsa unpinned",
       good,
       sign(m.RSA, good),
       m.RSA.CertBase64,
       {m.Ed25519.KeyPin},
       notPinned(m.RSA)},
      {"p-521 pinned",
       good,
       sign(m.P521, good, "sha512"),
       m.P521.CertBase64,
       {m.P521.KeyPin},
       "unsupported signing curve P-521"},
  };
  for (const auto& r : rows) {
    auto st = verifyReleaseSignature(r.statement, r.signature, r.certificate, r.signers);
    // One comparison covers both directions: an unexpected success shows up as an empty text, an
    // unexpected refusal with its message. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(st ? std::string() : st.error().Text(), r.want) << r.name;
  }
}

// Both certificates hold two public keys, their own and the pinned one hidden in the algorithm
// parameters. The pins must be compared with the key that verifies the signature, never with the
// hidden one.
TEST(VerifyReleaseSignature, OnlyTheKeyThatVerifiesMeetsThePins) {
  const ReleaseSigning& m = material();
  const std::string good = statementFor("3.9.0");
  const std::string signature = sign(m.P256, good);       // the attacker's own key signs
  const std::vector<std::string> pins{m.Ed25519.KeyPin};  // only the genuine key is pinned

  // The indefinite lengths must be refused while parsing, before a pin is looked at.
  const std::string ber = smuggledKeyCertificate(m.P256, m.Ed25519, true);
  auto st = verifyReleaseSignature(good, signature, testing::Base64(ber), pins);
  EXPECT_EQ(st ? std::string() : st.error().Text(), "signing certificate does not parse: not DER");

  // This one is proper DER and does parse, so the refusal must come from the pin check and name
  // the P-256 key.
  const std::string canonical = smuggledKeyCertificate(m.P256, m.Ed25519, false);
  st = verifyReleaseSignature(good, signature, testing::Base64(canonical), pins);
  EXPECT_EQ(st ? std::string() : st.error().Text(), notPinned(m.P256));
  auto id = identityOf(canonical);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ("spki-sha256:" + id->KeySHA256, m.P256.KeyPin);
  EXPECT_EQ(id->CertSHA256, base::Sha256Hex(canonical));
  // With its own key pinned the same certificate passes, which shows that the refusal above was
  // due to the pin and not to the unusual parameters.
  st = verifyReleaseSignature(good, signature, testing::Base64(canonical), {m.P256.KeyPin});
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(IdentityOf, RefusesEveryEncodingButDER) {
  const ReleaseSigning& m = material();
  const std::string& cert = m.Ed25519.CertDER;
  auto outer = elementsOf(contentsOf(cert));
  auto tbs = elementsOf(contentsOf(outer.at(0)));
  // Joins the parts from the given index on, so a row can replace the leading elements and keep
  // the rest unchanged.
  auto join = [](const std::vector<std::string>& parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) out += parts[i];
    return out;
  };
  auto padded = [](const std::string& element) {
    return der(element[0], contentsOf(element), true);
  };
  // The rows keep the certificate's contents and change one length, at the outermost level, in
  // tbsCertificate or in the serial. The encoding is thus the sole reason for a refusal, and
  // strictness is shown for nested elements too.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"indefinite certificate", indefinite(0x30, contentsOf(cert))},
      {"indefinite tbsCertificate",
       der(0x30, indefinite(0x30, contentsOf(outer[0])) + join(outer, 1))},
      {"long-form length of the certificate", padded(cert)},
      {"long-form serial length",
       der(0x30, der(0x30, tbs[0] + padded(tbs.at(1)) + join(tbs, 2)) + join(outer, 1))},
  };
  for (const auto& [name, bytes] : rows) {
    auto id = identityOf(bytes);
    EXPECT_EQ(id ? std::string("accepted") : id.error().Text(), "not DER") << name;
  }
  // The counterpart: the same parts rebuilt with shortest lengths are accepted, so the refusals
  // above do not come from the helpers.
  EXPECT_TRUE(identityOf(der(0x30, der(0x30, join(tbs, 0)) + join(outer, 1))));
}

TEST(Signers, ConfiguredListReplacesTheBuiltInPin) {
  const auto& builtin = builtInSigners();
  ASSERT_EQ(builtin.size(), 1u);
  // 12 characters of "spki-sha256:" and 64 hex digits.
  EXPECT_EQ(builtin[0].size(), 76u);
  EXPECT_TRUE(builtin[0].starts_with("spki-sha256:"));
  EXPECT_EQ(acceptedSigners(std::vector<std::string>{}), builtin);
  // "Example Corp" is no pin, yet it still replaces the built-in list: a configured list without
  // pins does not fall back.
  EXPECT_EQ(acceptedSigners(std::vector<std::string>{"Example Corp"}),
            std::vector<std::string>{"Example Corp"});
}

TEST(IdentityOf, MatchesTheOpensslCommand) {
  const ReleaseSigning& m = material();
  for (const SigningKey* k : {&m.Ed25519, &m.P384, &m.RSA, &m.Renewal}) {
    auto id = identityOf(k->CertDER);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ("sha256:" + id->CertSHA256, k->CertPin);
    EXPECT_EQ("spki-sha256:" + id->KeySHA256, k->KeyPin);
  }
  // Renewal is a second certificate for the Ed25519 key: the key digest stays and the certificate
  // digest changes, which is why a key pin outlives a renewal. The results can be dereferenced
  // because the loop has already asserted them for both.
  EXPECT_EQ(identityOf(m.Ed25519.CertDER)->KeySHA256, identityOf(m.Renewal.CertDER)->KeySHA256);
  EXPECT_NE(identityOf(m.Ed25519.CertDER)->CertSHA256, identityOf(m.Renewal.CertDER)->CertSHA256);
}

}  // namespace
}  // namespace stelvarin::selfupdate
