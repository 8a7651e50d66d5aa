/*
 * Checks how extension identifiers are spelled, parsed, matched to public keys and found in store
 * addresses. An identifier is 16 bytes written as 32 letters from a to p, one letter for each half
 * byte. For a key, the bytes are the start of its SHA-256 hash, so the tests can compute a wanted
 * identifier themselves and look for the key behind it.
 */
#include "nomvel/webext/extension_id.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

namespace nomvel::webext::id_test {
namespace {

// A valid identifier that differs from the all-c one used as a slug below, so a test can tell
// which of two was picked.
const std::string kId(32, 'b');

// The high half of a byte comes first: 1 is spelled "ab" and 15 "ap", while 0xff gives "pp". The
// hash of "abc" starts with ba 78 16 bf, hence "lkhibglp".
TEST(ExtensionIds, SpelledFromBytesAndKeys) {
  ExtensionIdBytes counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  ExtensionIdBytes ones{};
  ones.fill(0xff);
  EXPECT_EQ(extension_id_from_bytes(counting), "aaabacadaeafagahaiajakalamanaoap");
  EXPECT_EQ(extension_id_from_bytes(ExtensionIdBytes{}), std::string(32, 'a'));
  EXPECT_EQ(extension_id_from_bytes(ones), std::string(32, 'p'));
  EXPECT_EQ(extension_id_from_public_key("abc"), "lkhibglpipabmpokebebeanofnkocccd");
}

// The refused texts each miss by one step: q is the letter after p, the lengths are 31 and 33, and
// a leading space is not trimmed even where the total length is 32.
TEST(ExtensionIds, ParseAcceptsOnlyThirtyTwoLettersAToP) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {kId, true},
      {std::string(31, 'a') + "q", false},
      {std::string(31, 'a') + "A", false},
      {std::string(31, 'a') + "1", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {" " + std::string(31, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_extension_id(c.text), c.accepted ? std::optional(c.text) : std::nullopt) << c.text;
  }
}

TEST(ExtensionIds, TheFirstMatchingKeyWins) {
  const std::string key = "public key";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  ExtensionIdBytes wanted{};
  // The hash has 32 bytes and an identifier keeps the first 16.
  std::copy_n(digest, wanted.size(), wanted.begin());
  const std::string same_bytes = key;  // a second buffer with the same key: the order decides
  const std::vector<std::string_view> keys{"other", key, same_bytes};
  const auto found = public_key_for_extension_id(keys, wanted);
  ASSERT_TRUE(found);
  // Both buffers hold equal text, so the address is the one thing that tells which was returned.
  // It also shows that the result is a view of the caller's string, which must outlive it.
  EXPECT_EQ(found->data(), key.data());
  EXPECT_EQ(public_key_for_extension_id({}, wanted), std::nullopt);
  EXPECT_EQ(public_key_for_extension_id(std::vector<std::string_view>{"other"}, wanted), std::nullopt);
}

// The two hosts have different path layouts: the older one needs /webstore before /detail and the
// newer one refuses it. A port, query or fragment does not matter, and the host's letter case is
// ignored, but plain http is refused. Where the slug itself is a valid identifier, it wins over
// the one behind it.
TEST(ExtensionIds, StoreDetailPages) {
  const std::string newer = "https://" + std::string(kExtensionStoreNewerHost);
  const std::string older = "https://" + std::string(kExtensionStoreOlderHost);
  const std::string slug_id(32, 'c');
  const struct {
    std::string url;
    std::optional<std::string> id;
  } cases[] = {
      {newer + "/detail/slug/" + kId, kId},
      {newer + "/detail/" + kId, kId},
      {newer + "/detail/slug/" + kId + "?hl=de", kId},
      {newer + "/detail/" + kId + "#reviews", kId},
      {newer + "/detail/slug", std::nullopt},
      {newer + "/detail//" + kId, kId},
      {newer + ":8443/detail/" + kId, kId},
      {older + "/webstore/detail/slug/" + kId, kId},
      {older + "/detail/" + kId, std::nullopt},
      {newer + "/webstore/detail/slug/" + kId, std::nullopt},
      {"http://" + std::string(kExtensionStoreNewerHost) + "/detail/" + kId, std::nullopt},
      {"https://CHROMEWEBSTORE.google.COM/detail/" + kId, kId},
      {newer + "/detail/" + slug_id + "/" + kId, slug_id},
      {"https://example.com/detail/" + kId, std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_id_from_store_url(c.url), c.id) << c.url;
}

}  // namespace
}  // namespace nomvel::webext::id_test
