/*
 * Checks the path of a site icon from what a page reports to the addresses worth fetching, and the
 * forms in which icons and their keys are kept. A report in JSON is read into candidates, whose
 * size texts are parsed on the way, and the candidates are then put in order with the site's own
 * /favicon.ico at the end. Separate tests cover the base64 text and digest of a 4,096-byte icon
 * and the page and origin keys. The helpers build inputs of exact length or shape, so that many
 * cases sit just inside or just outside a limit. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/site_icons.hpp"

namespace site_icons_test {

using namespace nomvel::core;

// Joins times copies of unit, for texts whose exact length matters: repeat("AAAA", 1365) is 5,460
// characters. Zero times gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// 4,096 bytes are 1,365 groups of three and one byte more, which base64 writes as two characters and "==".
TEST(IconPixels, DecodesOnlyTheCanonicalBase64) {
  // byte gives the expected pixel byte for an index, which spares the table from listing 4,096
  // values.
  struct Case {
    std::string text;
    std::uint8_t (*byte)(std::size_t);
    const char* digest;  // FNV-1a 64, computed separately
  };
  // "AAEC" decodes to the bytes 0, 1, 2, hence i % 3. The last index, 4095, is divisible by three,
  // so its byte is 0 and "AA==" fits the pattern. "/w==" holds the eight one bits of 0xFF followed
  // by four zero bits.
  const Case cases[] = {
      {repeat("AAAA", 1365) + "AA==", [](std::size_t) -> std::uint8_t { return 0; }, "b93a0c83ce3b6325"},
      {repeat("AAEC", 1365) + "AA==", [](std::size_t i) { return static_cast<std::uint8_t>(i % 3); },
       "151b2c9ffb491fb4"},
      {repeat("////", 1365) + "/w==", [](std::size_t) -> std::uint8_t { return 0xFF; }, "c0b014328067f325"},
  };
  for (const auto& c : cases) {
    // 1,365 groups of four and the padded last group make 5,464 characters. This guards the table
    // itself.
    ASSERT_EQ(c.text.size(), 5464u);
    const auto pixels = decode_icon_pixels_base64(c.text);
    ASSERT_TRUE(pixels) << c.text.substr(0, 8);
    // ASSERT stops at the first wrong byte, where EXPECT could print thousands of failures.
    for (std::size_t i = 0; i < pixels->size(); ++i) ASSERT_EQ((*pixels)[i], c.byte(i)) << i;
    // This also pins the length, since a digest is given only for exactly 4,096 bytes.
    EXPECT_EQ(icon_pixels_digest(*pixels), c.digest);
    // The encoder writes back the one text the decoder takes.
    EXPECT_EQ(encode_icon_pixels_base64(*pixels), c.text);
  }

  // The valid text from the first case, so each variant made from it fails for its one change.
  const std::string good = repeat("AAAA", 1365) + "AA==";
  std::string leading_space = good;
  // The length stays 5,464, so a length check alone would not catch this, nor the star below. A
  // decoder that skips white space would come out one character short.
  leading_space[0] = ' ';
  std::string star = good;
  star[100] = '*';
  // In "/x==" the last of the four unused bits is set. A lenient decoder would still produce 0xFF,
  // and one icon would then have two texts. The others are wrong in length, in alphabet or in
  // padding.
  for (const auto& text : {
           repeat("////", 1365) + "/x==",  // stray bits in the last character
           repeat("AAAA", 1365) + "AAA=",  // 4,097 bytes
           repeat("AAAA", 1366),           // 4,098 bytes
           good.substr(1), good + "=", leading_space, star, std::string(5464, '='),
       }) {
    // The end of the text is printed because several cases differ only there. The texts are far
    // longer than eight characters, so the subtraction cannot wrap.
    EXPECT_EQ(decode_icon_pixels_base64(text), std::nullopt) << text.substr(text.size() - 8);
  }
}

// One byte either side of 4,096 is refused by the digest and by the encoder. An empty icon encodes
// to nothing at all, not to an empty string.
TEST(IconPixels, DigestNeedsExactlyOneIcon) {
  const std::vector<std::uint8_t> short_icon(4095, 0);
  const std::vector<std::uint8_t> long_icon(4097, 0);
  EXPECT_EQ(icon_pixels_digest(short_icon), std::nullopt);
  EXPECT_EQ(icon_pixels_digest(long_icon), std::nullopt);
  EXPECT_EQ(encode_icon_pixels_base64(short_icon), std::nullopt);
  EXPECT_EQ(encode_icon_pixels_base64(long_icon), std::nullopt);
  EXPECT_EQ(encode_icon_pixels_base64(std::vector<std::uint8_t>{}), std::nullopt);
}

TEST(PageKeys, OriginAndPath) {
  // The key keeps scheme, host, port and path. The host is lower-cased, port 443 is dropped for
  // https, query and fragment go, and an empty path becomes "/". The last three parse as URLs but
  // have no key, so an absent value is the expected result.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Example.com:443/a/b?q=1#f", "https://example.com/a/b"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://[::1]/x", "http://[::1]/x"},
      {"ftp://example.com/", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {"file:///tmp/x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto url = nomvel::url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(origin_key_of_url(*url), expected) << text;
  }
  const std::string base = "https://example.com/";  // 20 bytes
  // 20 bytes and 1,004 make 1,024, the longest key given. One more byte yields no key rather than
  // a shortened one, which could stand for two pages.
  EXPECT_TRUE(origin_key_of_url(*nomvel::url::parse(base + std::string(1004, 'a'))));
  EXPECT_FALSE(origin_key_of_url(*nomvel::url::parse(base + std::string(1005, 'a'))));
}

TEST(PageKeys, FaviconPageKeyText) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a", true},     {"http://[::1]/x", true},          {"http://example.com:8080/", true},
      {"https://example.com", false},      {"https://Example.com/a", false}, {"https://example.com/a?q", false},
      {"https://example.com:443/", false}, {"https://example.com/a#f", false}, {"ftp://example.com/a", false},
      {"example.com/a", false},            {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_favicon_page_key(text), expected) << text;

  const std::pair<const char*, bool> paths[] = {
      {"https://example.com/", true}, {"https://example.com", false}, {"a://b/c", true},
      {"/x://", false},               {"no scheme/", false},
  };
  for (const auto& [text, expected] : paths) EXPECT_EQ(url_text_has_path(text), expected) << text;
}

TEST(PageKeys, FaviconOriginKeyIsItsOwnOriginOnThePublicWeb) {
  // This has the same shape as an accepted origin, so it is refused for its host alone.
  const std::string internal = "http://" + std::string(kIpcHost);
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},         {"http://example.com:8080", true},  {"http://[::1]", true},
      {"https://example.com/", false},       {"https://example.com/a", false},   {"https://example.com:443", false},
      {"https://Example.com", false},        {"https://u@example.com", false},  {"about:blank", false},
      {"ftp://example.com", false},          {"example.com", false},            {"", false},
      {internal, false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_favicon_origin_key(text), expected) << text;
}

TEST(IconSizes, LargestSquareAndAny) {
  // The three values are whether a usable square was found, the largest side, and whether "any"
  // was seen. Sides from 1 to 4096 count. Tokens that do not fit are passed over without spoiling
  // the rest, and the eleven-digit number must not wrap round into a usable size.
  const std::pair<std::string, IconSizes> cases[] = {
      {"16x16 32x32 any", {true, 32, true}},
      {"32x16", {false, 0, false}},
      {"4097x4097", {false, 0, false}},
      {"4096X4096", {true, 4096, false}},
      {"+48x+48", {true, 48, false}},
      {" \t64x64\n\f\r", {true, 64, false}},
      {"ANY", {false, 0, true}},
      {"0x0 x16 16x 16x16x16 -16x-16 99999999999x99999999999", {false, 0, false}},
      {"", {false, 0, false}},
      {repeat("1x1 ", 16) + "99x99 any", {true, 1, false}},  // the 17th token is not read
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_icon_sizes(text), expected) << text;
}

// Writes one candidate as an array of four strings: candidate("i", "u") gives ["i","u","",""].
// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string candidate(std::string_view kind, std::string_view url, std::string_view sizes = "",
                      std::string_view type = "") {
  return "[\"" + std::string(kind) + "\",\"" + std::string(url) + "\",\"" + std::string(sizes) + "\",\"" +
         std::string(type) + "\"]";
}

// token, final and page are put in as raw JSON, so strings bring their own quotes. That lets a
// test pass 2 or true where 1 is expected.
std::string icon_report(const std::vector<std::string>& candidates, std::string_view token = "\"9ac1\"",
                        std::string_view final = "1", std::string_view page = "\"https://example.com/\"") {
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : ",") + c;
  return "{\"u\":" + std::string(page) + ",\"d\":" + std::string(final) + ",\"k\":" + std::string(token) +
         ",\"c\":[" + list + "]}";
}

TEST(PageIconReport, KeepsValidCandidatesInOrder) {
  // Eleven candidates go in and five come out. An unknown kind, a repeat, a URL with a user name,
  // a script, a relative address and a URL of 2,050 bytes are dropped one by one, and the report
  // survives.
  const auto icons = read_page_icon_report(icon_report({
      candidate("i", "https://example.com/a.png#one", "16x16 32x32"),
      candidate("x", "https://example.com/x.png"),
      candidate("t", "https://example.com/touch.png", "180x180"),
      candidate("i", "https://example.com/a.png#two", "48x48"),  // the same URL once the fragment is gone
      candidate("m", "https://cdn.example.com/mask", "", " image/SVG+xml ; charset=utf-8"),
      candidate("i", "https://example.com/logo.svg", "", "image/png"),
      candidate("i", "https://example.com/LOGO.SVG", "any"),
      candidate("i", "https://user@example.com/u.png"),
      candidate("i", "javascript:alert(1)"),
      candidate("i", "/relative.png"),
      candidate("i", "https://example.com/" + std::string(2030, 'a')),
  }));
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->page_url, "https://example.com/");
  EXPECT_TRUE(icons->final);
  EXPECT_EQ(icons->token, "9ac1");
  // The first a.png wins, so its size stays 32 and the later 48 is lost. The two flags after the
  // size are scalable and SVG. A path ending in ".svg" sets both in spite of the type image/png,
  // while "LOGO.SVG" is scalable only through "any", since the ending is matched by case.
  const std::vector<IconCandidate> expected = {
      {"https://example.com/a.png", true, 32, false, false, IconKind::Icon},
      {"https://example.com/touch.png", true, 180, false, false, IconKind::TouchIcon},
      {"https://cdn.example.com/mask", false, 0, true, true, IconKind::MaskIcon},
      {"https://example.com/logo.svg", false, 0, true, true, IconKind::Icon},
      {"https://example.com/LOGO.SVG", false, 0, true, false, IconKind::Icon},
  };
  EXPECT_EQ(icons->candidates, expected);
}

TEST(PageIconReport, KeepsAtMostSixteen) {
  std::vector<std::string> list;
  for (int i = 0; i < 64; ++i) list.push_back(candidate("i", "https://example.com/" + std::to_string(i) + ".png"));
  const auto icons = read_page_icon_report(icon_report(list, "\"0\"", "0"));
  ASSERT_TRUE(icons);
  EXPECT_FALSE(icons->final);
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(icons->candidates.size(), 16u);
  EXPECT_EQ(icons->candidates.back().url, "https://example.com/15.png");

  // The 65th candidate discards the whole report, whereas candidates 17 to 64 were merely left
  // out.
  list.push_back(candidate("i", "https://example.com/64.png"));
  EXPECT_EQ(read_page_icon_report(icon_report(list)), std::nullopt);
}

TEST(PageIconReport, DiscardsBrokenReports) {
  // The one candidate is valid, so a report built from it fails for its other parts.
  const auto one = std::vector<std::string>{candidate("i", "https://example.com/a.png")};
  // The token may have at most 16 hexadecimal digits, and the page URL here is 8,193 bytes. A
  // candidate with two elements discards the report, unlike one with four strings and a bad value.
  // The trailing spaces are legal JSON, so that last case fails for its length.
  for (const auto& text : {
           icon_report(one, "\"12345678901234567\""),
           icon_report(one, "\"\""),
           icon_report(one, "\"12g4\""),
           icon_report(one, "\"1\"", "2"),
           icon_report(one, "\"1\"", "true"),
           icon_report(one, "\"1\"", "1", "\"https://example.com/" + std::string(8173, 'a') + "\""),
           std::string("{\"u\":\"https://example.com/\",\"d\":1,\"k\":\"1\"}"),
           std::string("[]"),
           std::string("{\"u\":\"https://example.com/\",\"d\":1,\"k\":\"1\",\"c\":[[\"i\",\"https://e.com/\"]]}"),
           icon_report(one) + std::string(65536, ' '),
       }) {
    EXPECT_EQ(read_page_icon_report(text), std::nullopt) << text.substr(0, 120);
  }
  // The longest forms that pass: 16 digits, here in capitals, and a page URL of 8,192 bytes.
  EXPECT_TRUE(read_page_icon_report(
      icon_report(one, "\"ABCDEF0123456789\"", "1", "\"https://example.com/" + std::string(8172, 'a') + "\"")));
}

// Without a size the candidate gets false and 0. svg sets both the scalable and the SVG flag.
IconCandidate icon(std::string url, std::optional<std::uint32_t> size, bool svg = false,
                   IconKind kind = IconKind::Icon) {
  return {std::move(url), size.has_value(), size.value_or(0), svg, svg, kind};
}

std::vector<std::string> urls_of(const std::vector<IconCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.url);
  return out;
}

TEST(FaviconCandidates, OrderedByKindAndClosenessThenTheSiteIcon) {
  const std::string page = "https://user:pw@example.com/dir/page?q#frag";
  // The touch and mask icons stand first on purpose, so the expected order cannot come from the
  // input order.
  const std::vector<IconCandidate> list = {
      icon("https://example.com/touch180.png", 180, false, IconKind::TouchIcon),
      icon("https://example.com/mask.svg", std::nullopt, true, IconKind::MaskIcon),
      icon("https://example.com/16.png", 16),
      icon("https://example.com/128.png", 128),
      icon("https://example.com/none.png", std::nullopt),
      icon("https://example.com/48.png", 48),
      icon("https://example.com/64.png", 64),
      icon("https://example.com/8.png", 8),
      icon("https://example.com/96.png", 96),
  };
  // Kind decides before size, so the touch icon of 180 follows even the plain icon of 8. Among
  // plain icons the smaller ones come last: 16 is behind 128. The icon without a size falls
  // between 64 and 96. The added address drops the user name, path, query and fragment of the
  // page.
  EXPECT_EQ(urls_of(favicon_candidate_urls(page, list)),
            (std::vector<std::string>{"https://example.com/48.png", "https://example.com/64.png",
                                      "https://example.com/none.png", "https://example.com/96.png",
                                      "https://example.com/128.png", "https://example.com/16.png",
                                      "https://example.com/8.png", "https://example.com/touch180.png",
                                      "https://example.com/mask.svg", "https://example.com/favicon.ico"}));
  const auto out = favicon_candidate_urls(page, list);
  EXPECT_EQ(out.back(), icon("https://example.com/favicon.ico", std::nullopt));
}

TEST(FaviconCandidates, ScalableTiesKeepReportOrderAndTheSiteIconIsNotRepeated) {
  const auto svg = icon("https://example.com/i.svg", std::nullopt, true);
  const auto png = icon("https://example.com/32.png", 32);
  // An SVG ranks level with a 32-pixel icon, so these two keep the order they came in, and the
  // next check swaps them to prove it. The port stays in the added address.
  EXPECT_EQ(urls_of(favicon_candidate_urls("http://example.com:8080/", std::vector{svg, png})),
            (std::vector<std::string>{svg.url, png.url, "http://example.com:8080/favicon.ico"}));
  // about:blank has no web origin, so no /favicon.ico is added.
  EXPECT_EQ(urls_of(favicon_candidate_urls("about:blank", std::vector{png, svg})),
            (std::vector<std::string>{png.url, svg.url}));

  // The page declares /favicon.ico itself. It is ranked by its declared size of 16, behind 48, and
  // is not added a second time.
  const std::vector<IconCandidate> declared = {icon("https://example.com/favicon.ico", 16),
                                               icon("https://example.com/48.png", 48)};
  EXPECT_EQ(urls_of(favicon_candidate_urls("https://example.com/a", declared)),
            (std::vector<std::string>{"https://example.com/48.png", "https://example.com/favicon.ico"}));
}

}  // namespace
