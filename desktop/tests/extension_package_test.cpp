// CRX3 packages built here with real keys (RSA and P-256) and zip archives built with libzip: the reader's order of
// checks, its strict encodings and its signatures, and the unpacker's refusals before anything is written.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_package.hpp"
#include "crx_test_support.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace extension_package_test {

namespace fs = std::filesystem;
using namespace crx_test_support;

// Members are built in declaration order: scratch makes the directory, root names it, and archive
// is then zipped there. Moving archive above root would hand make_zip a path that is not yet
// constructed.
class ExtensionPackage : public ::testing::Test {
 protected:
  platform::ScratchDirectory scratch;
  fs::path root{scratch.path()};
  Bytes archive = make_zip(root, {{"manifest.json", R"({"name":"N","version":"1","manifest_version":3})"}});
};

// Most inputs here break more than one rule, so the expected message tells which check came first.
// A new case should say which later faults it also carries.
TEST_F(ExtensionPackage, ThePackageFrameIsCheckedInOrder) {
  // One byte past 268435456. The magic is right but the version bytes stay zero, so getting the
  // size message shows that the length is tested before the version.
  Bytes huge(kMaxCrxPackageBytes + 1);
  std::ranges::copy(std::string_view("Cr24"), huge.begin());
  // Magic, version and header length take four bytes apiece, so an empty header and an empty
  // payload give exactly twelve bytes. That is long enough to pass the truncation check, and the
  // missing payload is reported instead.
  Bytes twelve = frame({}, {});
  // 0xff is a varint byte that promises another one, so this header cannot be parsed. The payload
  // error still wins, which fixes the payload check ahead of header parsing.
  Bytes broken_header_no_zip = frame(Bytes{0xff}, bytes_of("nope"));
  Bytes oversized = frame({}, archive);
  // Bytes 8 to 11 hold the header length, little-endian: 0x01 + (0x00 << 8) + (0x04 << 16). The
  // file is far shorter than that, so the limit must be tested before the length is compared with
  // what remains.
  oversized[8] = 0x01;
  oversized[9] = 0x00;
  oversized[10] = 0x04;  // 262,145
  Bytes past_end = frame({}, archive);
  // The length was zero, so setting its second byte makes it 0x10 << 8 = 4096. That is under the
  // header limit but longer than this small archive, which leaves truncation as the reason.
  past_end[9] = 0x10;
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"one byte over the limit", std::move(huge), "package exceeds the 268435456-byte limit"},
      {"eleven bytes", Bytes(11, 'C'), "package is truncated"},
      {"another magic", frame({}, archive), ""},
      {"version 2", frame({}, archive, 2), "unsupported CRX version 2"},
      {"a header over its limit", std::move(oversized), "malformed CRX header: header exceeds size limit"},
      {"a header past the end", std::move(past_end), "package is truncated"},
      {"twelve bytes", std::move(twelve), "CRX payload is not a ZIP archive"},
      {"the payload before the header", std::move(broken_header_no_zip), "CRX payload is not a ZIP archive"},
      {"no signed data", frame({}, archive), "malformed CRX header: missing signed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the bytes are copied before the magic case changes them.
    Bytes bytes = c.bytes;
    // This case is found by its name and its empty message in the table is not compared. Renaming
    // the row would skip the edit to the first byte.
    if (std::string_view(c.name) == "another magic") {
      bytes[0] = 'X';
      EXPECT_EQ(crx_error_message(read_crx3_package(bytes).error()), "not a CRX package");
      continue;
    }
    const auto read = read_crx3_package(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(crx_error_message(read.error()), c.message);
  }
}

TEST_F(ExtensionPackage, HeaderEncodingsAreStrict) {
  // Puts a header in front of a good archive and returns the error text. It takes the error
  // straight from the result, so it is for headers that the reader rejects.
  const auto header_with = [&](const Bytes& header) { return crx_error_message(read_crx3_package(frame(header, archive)).error()); };
  // The identifier must be 16 bytes long; 15 and 17 test both sides of that. It sits in field 1 of
  // the signed data, which is itself field 10000 of the header.
  Bytes short_id;
  put_field(short_id, 1, Bytes(15, 1));
  Bytes long_id;
  put_field(long_id, 1, Bytes(17, 1));
  for (const Bytes& data : {short_id, long_id}) {
    Bytes header;
    put_field(header, 10000, data);
    EXPECT_EQ(header_with(header), "malformed CRX header: missing or malformed crx_id");
  }
  // A tag is the field number shifted left by three, plus the wire type: (2 << 3) | 0 is 0x10.
  // Field 2 holds a proof and must be length-delimited, so a varint there is refused, while the
  // same wire type on field 7 below is skipped over.
  Bytes varint_proof{(2 << 3) | 0, 1};
  EXPECT_EQ(header_with(varint_proof), "malformed CRX header: unexpected wire type");
  EXPECT_EQ(header_with(Bytes{(5 << 3) | 3}), "malformed CRX header: unsupported wire type");
  EXPECT_EQ(header_with(Bytes{0x00}), "malformed CRX header: invalid field number");
  // Nine continuation bytes carry 63 bits, and the tenth supplies bit 63, so a last byte of 0x01
  // still fits in 64 bits. With 0x02 the value would need bit 64, which is the overflow case
  // below.
  Bytes ten_ok{(7 << 3) | 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(header_with(ten_ok), "malformed CRX header: missing signed data");  // the varint itself was accepted
  Bytes ten_over{(7 << 3) | 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  EXPECT_EQ(header_with(ten_over), "malformed CRX header: varint overflow");
  EXPECT_EQ(header_with(Bytes{(7 << 3) | 0, 0x80}), "malformed CRX header: truncated varint");
  // The field declares five bytes and one follows.
  EXPECT_EQ(header_with(Bytes{(7 << 3) | 2, 0x05, 1}), "malformed CRX header: truncated field");
  Bytes incomplete;
  Bytes half;
  // The proof has its field 1 but no field 2. The header also lacks signed data, so the message
  // shows that proofs are examined before that absence is reported.
  put_field(half, 1, Bytes{1, 2});
  put_field(incomplete, 2, half);
  EXPECT_EQ(header_with(incomplete), "malformed CRX header: incomplete key proof");
}

TEST_F(ExtensionPackage, SignaturesAndIdentifiers) {
  // Three keys cover the accepted kinds, RSA and P-256, and one curve that is refused.
  const Key rsa = rsa_key();
  const Key ec = ec_key("P-256");
  const Key p384 = ec_key("P-384");
  const Bytes rsa_id = crx_id_of(public_der(rsa.get()));

  // An RSA proof that matches and an ECDSA one beside it: both verified, the identifier from the signed data.
  const Bytes good = crx({{rsa.get(), 2}, {ec.get(), 3}}, rsa_id, archive);
  const auto read = read_crx3_package(good);
  ASSERT_TRUE(read) << crx_error_message(read.error());
  EXPECT_EQ(read->id, id_text(rsa_id));
  EXPECT_EQ(Bytes(read->public_key.begin(), read->public_key.end()), public_der(rsa.get()));
  EXPECT_EQ(Bytes(read->archive.begin(), read->archive.end()), archive);
  // The optional second argument is the expected identifier. The package's own one passes, and
  // another well-formed one of 32 letters fails although the signatures verify.
  EXPECT_TRUE(read_crx3_package(good, read->id));
  const auto mismatch = read_crx3_package(good, std::string(32, 'a'));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(crx_error_message(mismatch.error()),
            "package is extension " + read->id + ", expected " + std::string(32, 'a'));

  // One matching proof is not enough: a spoiled signature or an unsupported key beside it fails
  // the whole package. The number in a proof is its header field, 2 for RSA and 3 for ECDSA, and a
  // trailing true spoils the signature. The last row declares the EC key's own identifier, so the
  // failure comes from the key's kind and not from a missing match.
  const struct {
    const char* name;
    std::vector<Proof> proofs;
    Bytes crx_id;
    std::string message;
  } cases[] = {
      {"no proofs", {}, rsa_id, "no signature proof matches the declared extension ID"},
      {"no proof of that key", {{ec.get(), 3}}, rsa_id, "no signature proof matches the declared extension ID"},
      {"a second proof spoiled", {{rsa.get(), 2}, {ec.get(), 3, true}}, rsa_id, "signature verification failed"},
      {"the matching proof spoiled", {{rsa.get(), 2, true}}, rsa_id, "signature verification failed"},
      {"a P-384 key", {{rsa.get(), 2}, {p384.get(), 3}}, rsa_id, "unsupported or malformed public key"},
      {"an EC key in an RSA proof", {{ec.get(), 2}}, crx_id_of(public_der(ec.get())),
       "unsupported or malformed public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = read_crx3_package(crx(c.proofs, c.crx_id, archive));
    // A fatal assertion leaves the whole test, so rows after a package that is wrongly accepted
    // are not run.
    ASSERT_FALSE(failed);
    EXPECT_EQ(crx_error_message(failed.error()), c.message);
  }
}

TEST_F(ExtensionPackage, TheKeyIsWrittenIntoTheUnpackedManifest) {
  const Key rsa = rsa_key();
  const Bytes der = public_der(rsa.get());
  const Bytes package = crx({{rsa.get(), 2}}, crx_id_of(der), archive);  // the reading's views borrow it
  const auto read = read_crx3_package(package);
  ASSERT_TRUE(read);
  const fs::path folder = root / "unpacked";
  ASSERT_TRUE(extract_package_archive(read->archive, folder));
  // The function returns an optional error, so nullopt means success.
  EXPECT_EQ(write_manifest_key(folder, read->public_key), std::nullopt);
  std::ifstream in(folder / "manifest.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto manifest = nlohmann::json::parse(text);
  EXPECT_EQ(manifest["name"], "N");
  // Padded base64 turns each started group of three bytes into four characters. A 294-byte key,
  // for instance, gives (294 + 2) / 3 = 98 groups and 392 characters.
  EXPECT_EQ(manifest["key"].get<std::string>().size(), (der.size() + 2) / 3 * 4);
  EXPECT_NE(text.find("\n  \"key\""), std::string::npos);  // pretty-printed, two spaces a level
  EXPECT_FALSE(fs::exists(folder / "manifest.json.tmp"));
  // The temporary stream is closed at the end of the statement, so the truncated JSON is on disk
  // before the next call reads it.
  std::ofstream(folder / "manifest.json") << "{";
  EXPECT_NE(write_manifest_key(folder, read->public_key), std::nullopt);
}

TEST_F(ExtensionPackage, ArchivesBreakingARuleWriteNothing) {
  // An entry is a name, its content, an optional Unix mode and a directory flag. Mode 0120777
  // marks a symbolic link and 0010644 a FIFO. The _metadata row shows that path rules also hold
  // for a folder whose contents are otherwise skipped. In the backslash row the entry has one
  // backslash and the raw-string message two, because the message escapes it.
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"a parent step", {{"../x", "x"}}, R"(unsafe entry path "../x")"},
      {"an absolute name", {{"/x", "x"}}, R"(unsafe entry path "/x")"},
      {"an empty segment", {{"a//b", "x"}}, R"(unsafe entry path "a//b")"},
      {"a dot segment", {{"a/./b", "x"}}, R"(unsafe entry path "a/./b")"},
      {"a device name", {{"con.js", "x"}}, R"(unsafe entry path "con.js")"},
      {"LPT1", {{"LPT1", "x"}}, R"(unsafe entry path "LPT1")"},
      {"a trailing dot", {{"a.", "x"}}, R"(unsafe entry path "a.")"},
      {"a colon", {{"a:b", "x"}}, R"(unsafe entry path "a:b")"},
      {"a backslash", {{"a\\b", "x"}}, R"(unsafe entry path "a\\b")"},
      {"a metadata escape", {{"_metadata/../x", "x"}}, R"(unsafe entry path "_metadata/../x")"},
      {"a link", {{"link", "/etc/passwd", 0120777}}, R"(entry "link" is a symbolic link)"},
      {"a device", {{"fifo", "", 0010644}}, R"(entry "fifo" is not a regular file or directory)"},
      {"names differing in case", {{"a.js", "1"}, {"A.JS", "2"}}, R"(entry "A.JS" duplicates another entry)"},
      {"a folder and a file of one name", {{"dir/", "", std::nullopt, true}, {"dir", "x"}},
       R"(entry "dir" duplicates another entry)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one destination, which works because a refusal leaves nothing there. A
    // leftover folder would make the next row fail for already existing.
    const fs::path destination = root / "out";
    const auto unpacked = extract_package_archive(make_zip(root, c.entries), destination);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(archive_error_message(unpacked.error()), c.message);
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(ExtensionPackage, ArchivesUnpackWithinTheirLimits) {
  // Names close to the forbidden ones must pass: COM10 is not a reserved device, and a leading dot
  // is allowed where a trailing one is not.
  const Bytes zip = make_zip(root, {{"manifest.json", "{}"},
                                    {"COM10", "com"},
                                    {".eslintrc", "lint"},
                                    {"js/", "", std::nullopt, true},
                                    {"js/a.js", "abc"},
                                    {"_metadata/verified_contents.json", "v"},
                                    {"_METADATA/x", "v"}});
  // The parent folder "deep" does not exist yet, so unpacking has to create it as well.
  const fs::path destination = root / "deep" / "out";
  const auto unpacked = extract_package_archive(zip, destination);
  ASSERT_TRUE(unpacked) << archive_error_message(unpacked.error());
  // The four are manifest.json, COM10, .eslintrc and js/a.js. The js/ folder is not counted, and
  // both spellings of _metadata are left out of the count, the bytes and the disk.
  EXPECT_EQ(unpacked->files, 4u);
  EXPECT_EQ(unpacked->bytes, 2u + 3u + 4u + 3u);
  EXPECT_TRUE(fs::is_regular_file(destination / "js" / "a.js"));
  EXPECT_FALSE(fs::exists(destination / "_metadata"));
  EXPECT_FALSE(fs::exists(destination / "_METADATA"));
  // An existing destination is left as it is.
  const auto again = extract_package_archive(zip, destination);
  ASSERT_FALSE(again);
  EXPECT_EQ(archive_error_message(again.error()), "destination already exists");

  // The limits, made small: entries counted before anything is written, a file at its limit, one byte over, the
  // total crossed, and a file standing where a folder must go.
  const PackageLimits small{10, 4, 3};
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> message;
  } cases[] = {
      {"entries at the limit", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, std::nullopt},
      {"one entry more", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, "archive has more than 3 entries"},
      {"a file at its limit", {{"a", "1234"}}, std::nullopt},
      {"a file one byte over", {{"a", "12345"}}, R"(entry "a" exceeds the per-file size limit)"},
      {"the total crossed", {{"a", "1234"}, {"b", "1234"}, {"c", "123"}}, "archive exceeds the total size limit"},
      {"a file where a folder goes", {{"a", "1"}, {"a/b", "2"}}, "I/O error: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root / "limited";
    const auto result = extract_package_archive(make_zip(root, c.entries), out, small);
    if (!c.message) {
      EXPECT_TRUE(result);
      // The next row needs the destination free, since an existing one is refused.
      fs::remove_all(out);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(archive_error_message(result.error()), *c.message);
    // This matters most for the row where "a" is a file and "a/b" needs it as a folder. That
    // failure arises while writing, so whatever was already unpacked must be removed again.
    EXPECT_FALSE(fs::exists(out));
  }
  // The bytes start with a ZIP local-header signature but have no archive structure behind it. The
  // comparison stops at the prefix and leaves the detail after it open.
  const auto not_zip = extract_package_archive(bytes_of("PK\x03\x04 not really"), root / "nz");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(archive_error_message(not_zip.error()).starts_with("invalid ZIP archive: "));
}

}  // namespace extension_package_test
}  // namespace nomvel::desktop
