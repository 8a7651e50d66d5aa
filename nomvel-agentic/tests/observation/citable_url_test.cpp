#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/citable_url.hpp"

namespace citable_url_test {

using namespace nomvel::agentic::observation;

std::optional<std::string> href_of(const std::optional<nomvel::url::Url>& url) {
  return url ? std::optional<std::string>(url->href()) : std::nullopt;
}

TEST(PercentDecodeText, DecodesEscapesOrFailsWhole) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"%41%42c", "ABc"},   {"a+b", "a+b"},          {"", ""},           {"%c3%A9", "\xC3\xA9"},
      {"%4", std::nullopt}, {"100%", std::nullopt},  {"%ff", std::nullopt}, {"%zz1", std::nullopt},
      {"a%", std::nullopt}, {"%2525", "%25"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode_text(text), expected) << text;
}

TEST(CredentialQueryKey, ComparesLowerCasedLettersAndDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Session_ID", true}, {"id-token", true},  {"AUTH", true},      {"Access-Token", true},
      {"ACCESSTOKEN", true}, {"access.token", true}, {"verification_code", true}, {"sig", true},
      {"sessions", false},  {"tokens", false},   {"oauth", false},    {"x_api_key", false},
      {"q", false},         {"", false},         {"to\xC3\xA9" "ken", true},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(is_credential_query_key(key), expected) << key;
}

TEST(UrlTextHasCredentials, UnpacksNestedParametersThreeLevelsDeep) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/list?q=shoes&page=2", false},
      {"/list?page=2&token=x", true},
      {"/list#access_token=x", true},
      {"/list;jsessionid=1;sessionid=2", true},
      {"/go?next=%252Flist%253Fsig%253Dabc", true},
      {"/go?next=%252Flist%253Fq%253Dabc", false},
      {"/list?100%", true},
      {"/list?card%20number=1", true},
      {"/list?q=-----BEGIN%20RSA%20PRIVATE%20KEY-----", true},
      // Three levels of nested, encoded parameters: an "=" still there at the third level is a credential.
      {"/go?a=b%3Dc%253Dz%25253D1", true},
      {"/go?a=b%3Dc%253Dz1", false},
      // An escape left after three rounds of decoding.
      {"/go?a=b%3Dc%253Dz%25252541", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(url_text_has_credentials(text, 0), expected) << text;
}

TEST(CredentialLabel, FoldsAsciiCaseOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CVV2", true},          {"Enter Card Number here", true}, {"Your PassCode", true}, {"one-time code", true},
      {"ｃｖｖ", false},        {"card  number", false},          {"Size", false},         {"API KEY", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mentions_credential_label(text), expected) << text;
}

TEST(UrlVisibleToModel, OnlyCleanHttpUrls) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a.example/p?q=shoes&page=2#reviews", true},
      {"http://a.example/", true},
      {"ftp://a.example/p", false},
      {"https://user@a.example/p", false},
      {"https://user:pw@a.example/p", false},
      {"https://a.example/p?q=%2541", false},
      {"https://a.example/p?b=50%25", false},
      {"https://a.example/p?token=abc", false},
      {"https://a.example/p?q=x&card+number=1", false},
      {"https://a.example/p?card_number=1", true},  // labels are plain substrings: "card_number" is none
      {"https://a.example/-----BEGIN%20EC%20PRIVATE%20KEY-----", false},
      {"https://a.example/p#card%20number", false},
      {"https://a.example/p#%zz", false},
      {"https://a.example/p?q=Bearer%20abcdefghijkl", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto url = nomvel::url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url_visible_to_model(*url), expected) << text;
  }
}

TEST(ToCitableUrl, StripsCredentialPairsAndFragmentsOrRefuses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://a.example/p?token=abc", "https://a.example/p"},
      {"https://a.example/p?a=1&b=50%25", "https://a.example/p?a=1"},
      {"https://a.example/p?a=1&token=x&c=d%20e", "https://a.example/p?a=1&c=d+e"},
      {"https://a.example/p#card%20number", "https://a.example/p"},
      {"https://a.example/p?q=1#session=abc", "https://a.example/p?q=1"},
      {"HTTPS://A.example/p", "https://a.example/p"},
      {"https://a.example", "https://a.example/"},
      // Visible as written: returned as it is, not rebuilt (which would write the space as "+").
      {"https://a.example/s?q=a%20b#top", "https://a.example/s?q=a%20b#top"},
      {"https://user@a.example/p", std::nullopt},
      {"https://user:pw@a.example/p?token=x", std::nullopt},
      {"https://a.example/-----BEGIN RSA PRIVATE KEY-----/x", std::nullopt},
      {"https://a.example/-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----", std::nullopt},
      {"ftp://a.example/p", std::nullopt},
      {"about:blank", std::nullopt},
      {"http://ipc.localhost/p", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(href_of(to_citable_url(text)), expected) << text;
}

TEST(IsCitableUrl, WrittenExactlyAsItParsesAndBounded) {
  const std::string head = "https://a.example/";
  const std::string longest = head + std::string(kMaxCitableUrlBytes - head.size(), 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {longest, true},
      {longest + "a", false},
      {"HTTPS://A.example/", false},
      {"https://a.example", false},
      {"https://a.example/p?token=x", false},
      {"https://a.example/p?q=shoes", true},
      {"about:blank", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_citable_url(text), expected) << text.substr(0, 40);
}

TEST(QueryPairs, KeepOnlyCitablePairsInOrder) {
  const auto kept = citable_query_pairs("q=shoes&token=x&b=50%25&Card+Number=4&page=2&next=%2Fl%3Fsig%3Da");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (nomvel::url::FormPair{"q", "shoes"}));
  EXPECT_EQ(kept[1], (nomvel::url::FormPair{"page", "2"}));
  EXPECT_TRUE(query_pair_is_citable("size", "M"));
  EXPECT_FALSE(query_pair_is_citable("note", "Bearer abcdefghijkl"));
}

TEST(ParseWebUrl, PublicWebAddressesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"about:blank", true},          {"https://a.example/x", true},   {"http://127.0.0.1:8080/", true},
      {"https://u:p@a.example/", false}, {"https://u@a.example/", false}, {"http://asset.localhost/x", false},
      {"file:///etc/passwd", false},  {"data:text/plain,x", false},    {"about:srcdoc", false},
      {"https://a.example/" + std::string(8192, 'a'), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_web_url(text).has_value(), expected) << text.substr(0, 40);
}

TEST(FragmentCarriesSecret, DecodedFragmentTests) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},     {"", false},          {"reviews", false},      {"section-2", false},
      {"%zz", true},             {"a%2525", true},     {"access_token=x", true}, {"card%20number", true},
      {"Bearer%20abcdefghijkl", true},
  };
  for (const auto& [fragment, expected] : cases) {
    EXPECT_EQ(fragment_carries_secret(fragment ? std::optional<std::string_view>(*fragment) : std::nullopt),
              expected)
        << fragment.value_or("(none)");
  }
}

}  // namespace citable_url_test
