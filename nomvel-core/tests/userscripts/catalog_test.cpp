/*
 * Pins the rules for turning a userscript's text into a stored record and for collecting records
 * into a catalog. Sources are built from one small valid header block, hashed, and passed to the
 * loader, the change checks or the catalog builder, and the results are compared as whole values,
 * errors included. Several inputs break two rules at once, so the expected error also fixes the
 * order of the checks. Limits are tested at the last accepted value and one past it. The cases
 * share constant text and helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "injection_print.hpp"
#include "nomvel/core/userscripts/catalog.hpp"

namespace userscripts_catalog_test {

using namespace nomvel::core;
using namespace nomvel::core::userscripts;
using U = UserscriptError;
using M = UserscriptMetadataError;

const std::string kBlock = "// ==UserScript==\n// @name Demo\n// @match https://example.com/*\n// ==/UserScript==\n";

SharedSource share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }
// A valid script of exactly `bytes` bytes.
SharedSource script_of_size(std::size_t bytes) { return share(kBlock + std::string(bytes - kBlock.size(), 'x')); }
ids::UserscriptId id_of(std::uint64_t n) { return ids::UserscriptId(Ulid{n, 0}); }

// Writes the high four bits of a byte before the low four, so 0x8a becomes "8a" and the result can
// be compared with the usual printed form of a digest.
std::string hex(const SourceDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Goes through new_userscript_record, so the digest and metadata are derived from the source and
// not set by hand. Revision 1 and the enabled state are fixed because the catalog tests vary just
// the identifier and the source.
UserscriptRecord must_record(std::uint64_t n, SharedSource source) {
  auto record = new_userscript_record(id_of(n), 1, true, std::move(source));
  EXPECT_TRUE(record);
  return std::move(*record);
}

TEST(UserscriptSource, DigestCoversTheTagAndTheSource) {
  // SHA-256 of "nomvel-userscript-source-v1:abc", computed outside this code.
  EXPECT_EQ(hex(hash_userscript_source("abc")), "8a7734e4ec3da48647ec2c3677d03d1a4fa3cad648119d2d7010b0ce48929249");
  // Not the plain digest of the empty text: the tag is always hashed.
  EXPECT_NE(hex(hash_userscript_source("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UserscriptSource, LoadsAStoredRow) {
  const auto source = share(kBlock + "run();\n");
  const auto digest = hash_userscript_source(*source);
  const auto record = load_userscript_source(id_of(7), 3, false, 1, source, digest);
  ASSERT_TRUE(record) << testing::PrintToString(record.error());
  EXPECT_EQ(record->id, id_of(7));
  EXPECT_EQ(record->revision, 3);
  EXPECT_FALSE(record->enabled);
  // Compares the shared pointers, not the texts: the record must hold the very buffer it was
  // given.
  EXPECT_EQ(record->source, source);
  EXPECT_EQ(record->source_sha256_v1, digest);
  EXPECT_EQ(record->metadata.name, "Demo");
  EXPECT_TRUE(record->capabilities.standard_only);
}

TEST(UserscriptSource, RefusesRowsInOrder) {
  const auto good = share(kBlock);
  const auto other = share(kBlock + "other();\n");
  const auto headless = share("alert(1);\n");
  const auto large = share(std::string(2'097'153, 'x'));
  struct Case {
    const char* what;
    std::uint32_t format;
    SharedSource source;
    SourceDigest digest;
    UserscriptError error;
  };
  // Where a row breaks one rule, the rest of it is sound, so the error can come from that rule
  // alone. The oversized text also lacks a header, which shows that size is judged before
  // metadata. A null source is answered like an empty one, with EmptySource, and does not crash.
  const Case cases[] = {
      // The format is checked first, even when the digest is wrong too.
      {"format 2", 2, good, hash_userscript_source(*other), {U::UnsupportedMetadataFormat{2, 1}}},
      {"format 0", 0, good, hash_userscript_source(*good), {U::UnsupportedMetadataFormat{0, 1}}},
      {"too large", 1, large, hash_userscript_source(*large), {U::SourceTooLarge{2'097'153, 2'097'152}}},
      // A sound source under another source's digest.
      {"foreign digest", 1, good, hash_userscript_source(*other), {U::DigestMismatch{id_of(9)}}},
      {"no header", 1, headless, hash_userscript_source(*headless), {U::Metadata{{M::MissingHeader{}}}}},
      {"null source", 1, nullptr, hash_userscript_source(""), {U::Metadata{{M::EmptySource{}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = load_userscript_source(id_of(9), 1, true, c.format, c.source, c.digest);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), c.error);
  }
}

TEST(UserscriptChange, Checks) {
  using C = UserscriptMutation;
  const auto id = id_of(1);
  // What the whole record check answers.
  enum class Full { Passes, Metadata, TooLarge };
  struct Case {
    const char* what;
    UserscriptMutation change;
    Full full;
    bool quick;  // the size and NUL check passes
  };
  // The two checks differ on "create without header": the text is non-empty, small and free of NUL
  // bytes, so the quick check passes while the full one refuses it. SetEnabled and Delete carry no
  // source, so both checks pass them.
  const Case cases[] = {
      {"create", {C::Create{id, true, share(kBlock)}}, Full::Passes, true},
      {"replace", {C::ReplaceSource{id, 4, share(kBlock)}}, Full::Passes, true},
      {"create without header", {C::Create{id, true, share("x")}}, Full::Metadata, true},
      {"replace with nothing", {C::ReplaceSource{id, 4, share("")}}, Full::Metadata, false},
      {"create with a NUL byte", {C::Create{id, true, share(kBlock + std::string(1, '\0'))}}, Full::Metadata, false},
      {"replace too large", {C::ReplaceSource{id, 4, script_of_size(2'097'153)}}, Full::TooLarge, false},
      {"largest replace", {C::ReplaceSource{id, 4, script_of_size(2'097'152)}}, Full::Passes, true},
      {"set enabled", {C::SetEnabled{id, 4, false}}, Full::Passes, true},
      {"delete", {C::Delete{id, 4}}, Full::Passes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto full = check_userscript_change(c.change);
    // An error of another category becomes 99, which equals no enumerator, so the comparison below
    // fails whatever the case expected.
    const Full got = full                                          ? Full::Passes
                     : full.error().is<UserscriptError::Metadata>() ? Full::Metadata
                     : full.error().is<UserscriptError::SourceTooLarge>() ? Full::TooLarge
                                                                          : Full{99};
    EXPECT_EQ(got, c.full);
    EXPECT_EQ(check_userscript_change_source(c.change), c.quick);
  }
  const auto refused = check_userscript_change({C::Create{id, true, share("x")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (U{U::Metadata{{M::MissingHeader{}}}}));
}

TEST(UserscriptCatalog, SortsAndFinds) {
  std::vector<UserscriptRecord> records;
  // Inserted out of order, so the ascending order expected below must come from the builder.
  for (const std::uint64_t n : {5, 1, 9, 3}) records.push_back(must_record(n, share(kBlock)));
  const auto catalog = build_userscript_catalog(12, records);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->revision, 12);
  EXPECT_EQ(catalog->total_source_bytes, 4 * kBlock.size());
  std::vector<ids::UserscriptId> order;
  for (const auto& r : catalog->scripts) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector{id_of(1), id_of(3), id_of(5), id_of(9)}));
  for (const std::uint64_t n : {1, 3, 5, 9}) {
    const auto* found = find_userscript(*catalog, id_of(n));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, id_of(n));
  }
  // Misses below the smallest identifier, in a gap and above the largest, the places where a
  // search over sorted entries can step wrong.
  for (const std::uint64_t n : {0, 2, 10}) EXPECT_EQ(find_userscript(*catalog, id_of(n)), nullptr);

  records.push_back(must_record(3, share(kBlock)));
  const auto duplicate = build_userscript_catalog(12, records);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), U{U::DuplicateId{id_of(3)}});
}

TEST(UserscriptCatalog, Limits) {
  constexpr std::size_t kQuarterMiB = 262'144;
  std::vector<UserscriptRecord> full;
  // 64 scripts of 262,144 bytes make exactly 16,777,216 bytes, so the count and the byte total
  // both sit at their limits and are still accepted.
  for (std::uint64_t n = 0; n < 64; ++n) full.push_back(must_record(n, script_of_size(kQuarterMiB)));

  const auto accepted = build_userscript_catalog(1, full);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->total_source_bytes, 16'777'216u);

  auto over = full;
  // Replaces the last script with one a single byte longer, keeping 64 scripts and distinct
  // identifiers, so the byte total is the one rule broken.
  over.back() = must_record(63, script_of_size(kQuarterMiB + 1));
  const auto too_large = build_userscript_catalog(1, over);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), (U{U::CatalogTooLarge{16'777'217, 16'777'216}}));

  auto many = full;
  // The extra script also lifts the byte total past its limit, so this fixes the count as the
  // first check of all three.
  many.push_back(full.front());  // the count is checked before identifiers
  const auto too_many = build_userscript_catalog(1, many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), (U{U::TooManyScripts{65, 64}}));
}

}  // namespace
