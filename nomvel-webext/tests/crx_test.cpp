/*
 * Feeds hand-built CRX3 packages to read_crx3_package and compares the exact error message, or the
 * word "read", with a table. The tables go from the outside in: the fixed prefix, then the
 * header's protocol-buffer fields, then the key proofs and their signatures. Most packages come
 * from the writer in crx_writer.hpp, so a test can spoil one byte range and keep the rest well
 * formed. A packed fixture on disk checks the reader against bytes the writer did not make, and
 * the last test covers storing a key in a manifest.
 */
#include "nomvel/webext/crx.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crx_writer.hpp"
#include "nomvel/webext/extension_id.hpp"
#include "nomvel/webext/manifest.hpp"
#include "nomvel_test_paths.hpp"
#include "webext_fixture.hpp"

namespace nomvel::webext::crx_test {
namespace {

using namespace crx_writer;  // NOLINT(google-build-using-namespace)

// The reader accepts this as a payload although it is no complete archive: the four signature
// bytes at the start are enough for it, and unpacking is tested elsewhere.
const std::string kArchive = std::string("PK\x03\x04", 4) + "archive bytes";

// Generated on first use and then shared, since making an RSA key is slow. The key differs from
// run to run, so expected identifiers have to be derived from it and cannot be written as
// constants.
const Key& rsa2048() {
  static const Key key = rsa_key(2048);
  return key;
}
const Key& p256() {
  static const Key key = ec_key("P-256");
  return key;
}

// Folds success and failure into one string, so that a table can hold accepted and refused
// packages side by side. A package that is accepted gives "read".
std::string error_of(std::string_view bytes, std::optional<std::string_view> expected = std::nullopt) {
  auto read = read_crx3_package(bytes, expected);
  return read ? std::string("read") : read.error().message();
}

// A package around `header` with a well-formed payload.
std::string with_header(std::string_view header) { return package_of(header, kArchive); }
// Nests two fields: the identifier is field 1 of the signed data, which is itself field 10000 of
// the header. The length of `id` is not checked here, which lets the tests pass 15 or 17 bytes.
std::string signed_data_field(std::string_view id) { return field(10000, field(1, id)); }

// Several inputs break more than one rule, and the expected message shows which check comes first.
// A header length of 262145 is refused for its size although the bytes are not there either, and a
// package with both a broken header and no ZIP start is refused for its payload.
TEST(CrxPackage, ChecksInOrder) {
  // An empty header and zero padding up to exactly the limit. This package passes the size check
  // and fails later, on its missing signed data, while one more byte makes the size itself the
  // error.
  std::string largest = with_header("");
  largest.resize(static_cast<std::size_t>(kCrxMaxBytes), '\0');
  std::string too_large = largest + '\0';
  const struct {
    std::string_view name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"largest", largest, "malformed CRX header: missing signed data"},
      {"too large", too_large, "package exceeds the 268435456-byte limit"},
      {"eleven bytes", std::string("Cr24") + le32(3) + "abc", "package is truncated"},
      {"magic", "Cr25" + le32(3) + le32(0) + kArchive, "not a CRX package"},
      {"version", "Cr24" + le32(2) + le32(0) + kArchive, "unsupported CRX version 2"},
      {"header size", "Cr24" + le32(3) + le32(262'145) + kArchive, "malformed CRX header: header exceeds size limit"},
      {"header past the end", "Cr24" + le32(3) + le32(100) + kArchive, "package is truncated"},
      {"no payload", "Cr24" + le32(3) + le32(0), "CRX payload is not a ZIP archive"},
      {"broken header, no zip", "Cr24" + le32(3) + le32(2) + std::string("\x02\x00PK", 4),
       "CRX payload is not a ZIP archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;
}

// Each header is wrapped with a good prefix and payload, so only the field reader can object. A
// field starts with number << 3 | wire type: \x28 is field 5 as a varint, \x2b is field 5 as a
// group, and \x85\xf1\x04 is 80005, field 10000 as a four-byte fixed value. Nine \xff bytes carry
// 63 bits, so a tenth byte of 1 gives the largest 64-bit value and a tenth byte of 2 overflows.
TEST(CrxPackage, HeaderReader) {
  // A complete, well-formed signed data field. Appended to a bad field, it ensures the error comes
  // from that field and not from missing signed data.
  const std::string good_id = signed_data_field(std::string(16, 'x'));
  const struct {
    std::string_view name;
    std::string header;
    std::string message;
  } cases[] = {
      {"ten-byte varint", "\x28" + std::string(9, '\xff') + "\x01", "missing signed data"},
      {"varint overflow", "\x28" + std::string(9, '\xff') + "\x02", "varint overflow"},
      {"inside a varint", "\x28\xff", "truncated varint"},
      {"field number 0", std::string("\x02\x00", 2), "invalid field number"},
      {"key of 2^32", "\x80\x80\x80\x80\x10\x00" + good_id, "invalid field number"},
      {"group", "\x2b" + good_id, "unsupported wire type"},
      {"group in a proof", field(2, "\x0b"), "unsupported wire type"},
      {"group in the signed data", field(10000, "\x0b"), "unsupported wire type"},
      {"proof as a varint", "\x10\x01" + good_id, "unexpected wire type"},
      {"key as a varint", field(2, "\x08\x01"), "unexpected wire type"},
      {"signed data as fixed", "\x85\xf1\x04" + std::string("abcd") + good_id, "unexpected wire type"},
      {"length past the end", "\x12\x05" + std::string("ab"), "truncated field"},
      {"fixed past the end", "\x29" + std::string("abc"), "truncated field"},
      {"proof without signature", field(2, field(1, "key")) + good_id, "incomplete key proof"},
      {"no signed data", field(7, "x"), "missing signed data"},
      {"fifteen-byte id", signed_data_field(std::string(15, 'x')), "missing or malformed crx_id"},
      {"seventeen-byte id", signed_data_field(std::string(17, 'x')), "missing or malformed crx_id"},
      {"no id", field(10000, field(2, "x")), "missing or malformed crx_id"},
      {"last signed data counts", signed_data_field(std::string(15, 'x')) + good_id,
       "no signature proof matches the declared extension ID"},
      {"first signed data does not", good_id + signed_data_field(std::string(15, 'x')), "missing or malformed crx_id"},
  };
  for (const auto& c : cases) {
    const std::string message = error_of(with_header(c.header));
    // This outcome means that the header parsed but no proof fits, so its message lacks the
    // "malformed CRX header: " prefix that the other cases share.
    if (c.message.starts_with("no signature")) {
      EXPECT_EQ(message, c.message) << c.name;
    } else {
      EXPECT_EQ(message, "malformed CRX header: " + c.message) << c.name;
    }
  }
}

// The RSA key's SubjectPublicKeyInfo without its NULL parameters: the two bytes gone from both SEQUENCE lengths.
std::string without_rsa_parameters(std::string key) {
  // The first 05 00 is the NULL after the algorithm identifier, because no earlier byte pair of a
  // 2048-bit key's encoding has that value.
  const std::size_t null_at = key.find(std::string("\x05\x00", 2));
  key.erase(null_at, 2);
  // The outer length fills bytes 2 and 3, high byte first, after 30 82. For a 2048-bit key it goes
  // from 0x0122 to 0x0120. The casts to unsigned char keep a byte above 0x7f from being
  // sign-extended into the sum.
  const auto outer =
      static_cast<std::uint16_t>((static_cast<unsigned char>(key[2]) << 8 | static_cast<unsigned char>(key[3])) - 2);
  key[2] = static_cast<char>(outer >> 8);
  key[3] = static_cast<char>(outer & 0xff);
  // Byte 5 is the one-byte length of the inner algorithm SEQUENCE, which goes from 0x0d to 0x0b.
  key[5] = static_cast<char>(key[5] - 2);
  return key;
}

// The P-256 key with its algorithm SEQUENCE's length written in two bytes where one suffices.
std::string with_long_length(std::string key) {
  // Turns the start 30 59 30 13 into 30 5a 30 81 13. The inner length still says 0x13 but now in
  // the long form, and the outer length grows by the inserted byte. DER allows just the shortest
  // form, so the key must be refused.
  key.insert(3, 1, '\x81');
  key[1] = static_cast<char>(key[1] + 1);
  return key;
}

// Signatures are made when the header is built, not in proof_of, so altering `public_key` or
// `spoiled` on a copy changes what is written while the same private key still signs. The altered
// keys also give the declared identifier, so those cases reach the key and signature checks and
// don't stop at an identifier mismatch.
TEST(CrxPackage, Proofs) {
  const Proof rsa = proof_of(rsa2048());
  const Proof ec = proof_of(p256(), true);
  Proof spoiled_ec = ec;
  spoiled_ec.spoiled = true;
  Proof bare_rsa = rsa;
  bare_rsa.public_key = without_rsa_parameters(rsa.public_key);
  Proof long_length = ec;
  long_length.public_key = with_long_length(ec.public_key);

  // An identifier that belongs to none of the keys. Proofs signed over it are valid, yet the
  // package is refused because none of them speaks for the declared extension.
  const std::string other_id = field(1, crx_id_of("another key"));
  const struct {
    std::string_view name;
    std::string package;
    std::string message;
  } cases[] = {
      {"rsa", crx_package({rsa}, kArchive), "read"},
      {"ecdsa", crx_package({ec}, kArchive), "read"},
      {"the matching one need not be first",
       package_of(header_of({ec, rsa}, field(1, crx_id_of(rsa.public_key)), kArchive), kArchive), "read"},
      {"no proofs", with_header(field(10000, other_id)), "no signature proof matches the declared extension ID"},
      {"no proof matches", package_of(header_of({rsa, ec}, other_id, kArchive), kArchive),
       "no signature proof matches the declared extension ID"},
      {"a bad proof after a good one", crx_package({rsa, spoiled_ec}, kArchive), "signature verification failed"},
      {"rsa without parameters", crx_package({bare_rsa}, kArchive), "read"},
      {"512-bit rsa", crx_package({proof_of(rsa_key(512))}, kArchive), "signature verification failed"},
      {"p-384", crx_package({proof_of(ec_key("P-384"), true)}, kArchive), "unsupported or malformed public key"},
      {"rsa key in an ecdsa proof", crx_package({proof_of(rsa2048(), true)}, kArchive),
       "unsupported or malformed public key"},
      {"non-minimal length", crx_package({long_length}, kArchive), "unsupported or malformed public key"},
  };
  // Two cases show that finding the matching proof does not end the work: it may stand second, and
  // a spoiled proof behind a good matching one still fails the package.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.package), c.message) << c.name;

  const std::string package = crx_package({rsa}, kArchive);
  auto read = read_crx3_package(package);
  ASSERT_TRUE(read);
  const std::string id = extension_id_from_public_key(rsa.public_key);
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(read->public_key, rsa.public_key);
  EXPECT_EQ(read->archive, kArchive);
  // Comparing addresses, not text, proves that the result points into `package`. The caller must
  // therefore keep the package bytes alive as long as it uses the archive.
  EXPECT_EQ(read->archive.data(), package.data() + package.size() - kArchive.size()) << "the archive is borrowed";
  EXPECT_TRUE(read_crx3_package(package, id));
  // A well-formed identifier of another extension: the package verifies by itself and is refused
  // just for not being the one asked for.
  const std::string expected(32, 'a');
  EXPECT_EQ(error_of(package, expected), "package is extension " + id + ", expected " + expected);
}

// The identifier is written out here, so the reader must arrive at a value that no helper of these
// tests computed. Deriving it again from the returned key ties the two result fields together.
TEST(CrxPackage, ThePackedFixtureVerifiesToItsOwnId) {
  std::ifstream in(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/chromium_packed.crx", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string package = bytes.str();
  auto read = read_crx3_package(package, "miinfopieaabjhgkpkdgekgeicladmaf");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(extension_id_from_public_key(read->public_key), read->id);
}

// The manifest starts with a comment and trailing commas and ends up as plain indented JSON with
// sorted members, so the comment is lost on writing. The key bytes "ab" become "YWI=".
TEST(ManifestKey, WrittenAsBase64WithTheManifestIndented) {
  ExtensionFolder folder;
  folder.put("manifest.json", "// kept leniently\n{\"name\": \"x\", \"a\": [1,],}");
  ASSERT_TRUE(write_manifest_key(folder.path(), "ab"));
  auto loaded = read_manifest(folder.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest.write_indented(),
            "{\n  \"a\": [\n    1\n  ],\n  \"key\": \"YWI=\",\n  \"name\": \"x\"\n}");
  std::ifstream written(folder.path() + "/manifest.json");
  std::stringstream text;
  text << written.rdbuf();
  // The file must match the indented form byte for byte, with no newline after the closing brace.
  EXPECT_EQ(text.str(), loaded->manifest.write_indented());

  ExtensionFolder broken;
  broken.put("manifest.json", "{ not json");
  const auto refused = write_manifest_key(broken.path(), "ab");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("parse error"), std::string::npos) << refused.error();
  // Read back after the refusal: a manifest that cannot be parsed must keep its content, so
  // parsing has to succeed before the file is opened for writing.
  std::ifstream untouched(broken.path() + "/manifest.json");
  std::stringstream left;
  left << untouched.rdbuf();
  EXPECT_EQ(left.str(), "{ not json");
  EXPECT_FALSE(write_manifest_key(broken.path() + "/missing", "ab"));
}

}  // namespace
}  // namespace nomvel::webext::crx_test
