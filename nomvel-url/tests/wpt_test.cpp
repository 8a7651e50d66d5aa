// The Web Platform Tests' URL data, read from the shared test-data folder: every parsing case and every host
// to-ASCII case, with the few known differences listed below.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/url/url.hpp"
#include "url_cases.hpp"
#include "nomvel_test_paths.hpp"

namespace wpt_test {

using nlohmann::json;
using nomvel::url::Url;

std::string data_dir() {
  const char* env = std::getenv("NOMVEL_SHARED_DIR");
  return std::string(env && *env ? env : NOMVEL_SHARED_DIR) + "/testdata/wpt-url/";
}

// A string escape "\uXXXX" at `i` as its code unit; -1 when there is none.
long code_unit_at(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
}

// A test page hands its strings to the URL parser as scalar values, so a lone surrogate escape becomes U+FFFD; the
// JSON reader refuses lone surrogates, so they are replaced in the text first.
std::string with_lone_surrogates_replaced(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const long unit = code_unit_at(text, i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const long next = high ? code_unit_at(text, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 2);  // any other escape, "\\" included, is kept whole
      i += 1;
    }
  }
  return out;
}

json load(const std::string& name) {
  std::ifstream in(data_dir() + name);
  if (!in) return json();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(with_lone_surrogates_replaced(text));
}

// Cases this parser does not pass, keyed by input, with the reason. All of them expect the UTS #46 mapping table
// of Unicode 16; ICU 72, the ICU of the target distribution, carries the table of Unicode 15.0.
const std::map<std::string, std::string> kUrlSkips = {};
const std::map<std::string, std::string> kToAsciiSkips = {
    {"look\u180Eout.net", "U+180E is ignored from Unicode 16 on, disallowed in Unicode 15.0"},
    {"look\u206Bout.net", "U+206B is ignored from Unicode 16 on, disallowed in Unicode 15.0"},
    {"\u04C0.com", "U+04C0 maps to U+04CF from Unicode 16 on, disallowed in Unicode 15.0"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC from Unicode 16 on, disallowed in Unicode 15.0"},
    {"\u2183.com", "U+2183 maps to U+2184 from Unicode 16 on, disallowed in Unicode 15.0"},
    {"\u1E9E.com", "U+1E9E maps to U+00DF (kept by non-transitional processing) from Unicode 16 on, to \"ss\" before"},
    {"\u1E9E.foo.com", "U+1E9E maps to U+00DF from Unicode 16 on, to \"ss\" before"},
};

// IdnaTestV2 cases whose expectations follow the mapping table of Unicode 16 or later, each with the code point
// whose status changed; ICU 72 reports every one of them as disallowed.
struct IdnaSkip {
  const char* input;
  const char* reason;
};
constexpr const char* kGeorgianCapitals =
    "Georgian capital letters (U+10A0-U+10C5, U+10C7, U+10CD) map to lower case from Unicode 16 on";
constexpr const char* kSharpS = "U+1E9E maps to U+00DF from Unicode 16 on, to \"ss\" before";
constexpr const char* kNewLowerCase = "U+2132, U+2183 and U+04C0 map to their lower case from Unicode 16 on";
constexpr const char* kCjkCompatibility = "CJK compatibility ideographs with corrected mappings in Unicode 16";
constexpr const char* kNewIgnored =
    "Hangul fillers, U+17B4-U+17B5, U+180E, U+206B and U+1D173-U+1D17A are ignored from Unicode 16 on";
constexpr const char* kNewCharacters = "CJK ideographs assigned after Unicode 15 (U+32931, U+32B9A)";
constexpr IdnaSkip kIdnaSkipList[] = {
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", kGeorgianCapitals},
    {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", kGeorgianCapitals},
    {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", kGeorgianCapitals},
    {"\U0001E925\U000E016E.\u1844\u10AE", kGeorgianCapitals},
    {"\U0001E903\U000E016E.\u1844\u10AE", kGeorgianCapitals},
    {"\U0001E903.\u1844\u10AE", kGeorgianCapitals},
    {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", kGeorgianCapitals},
    {"\U0001E925.\u1844\u10AE", kGeorgianCapitals},
    {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"\u00DF\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"SS\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"Ss\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"SS.\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"Ss.\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"SS\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"Ss\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapitals},
    {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", kGeorgianCapitals},
    {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", kGeorgianCapitals},
    {"\u10BA\U000102F8.5\uD7F6\u103A", kGeorgianCapitals},
    {"\u3002\u3002\u10A3\u226F", kGeorgianCapitals},
    {"\u3002\u3002\u10A3>\u0338", kGeorgianCapitals},
    {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", kGeorgianCapitals},
    {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", kGeorgianCapitals},
    {"\u10BA.\u03A3", kGeorgianCapitals},
    {"\u10BA.\u03C2", kGeorgianCapitals},
    {"\u10BA.\u03C3", kGeorgianCapitals},
    {"\u10A1\u755D.<\u0338", kGeorgianCapitals},
    {"\u10A1\u755D.\u226E", kGeorgianCapitals},
    {"\u03C2\u10C5\u3002\u075A", kGeorgianCapitals},
    {"\u03A3\u10C5\u3002\u075A", kGeorgianCapitals},
    {"\u03A3\u10C5.\u075A", kGeorgianCapitals},
    {"\U00010A57.\u10A9\u10B5", kGeorgianCapitals},
    {"\U00010A57.\u10A9\u2D15", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0\u226ESS\u0745", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0<\u0338SS\u0745", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0\u226ESs\u0745", kGeorgianCapitals},
    {"\u10B5\u3002\u06F0<\u0338Ss\u0745", kGeorgianCapitals},
    {"\u10B5.\u06F0<\u0338SS\u0745", kGeorgianCapitals},
    {"\u10B5.\u06F0\u226ESS\u0745", kGeorgianCapitals},
    {"\u10B5.\u06F0\u226ESs\u0745", kGeorgianCapitals},
    {"\u10B5.\u06F0<\u0338Ss\u0745", kGeorgianCapitals},
    {"\u10B6\u0366.", kGeorgianCapitals},
    {"\u08BB.\u10A3\U0001E012", kGeorgianCapitals},
    {"\u650C\uABED.\u1896-\u10B8", kGeorgianCapitals},
    {"\U0001F0B4\u10AB.\u226E", kGeorgianCapitals},
    {"\U0001F0B4\u10AB.<\u0338", kGeorgianCapitals},
    {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", kGeorgianCapitals},
    {"\u10C1\u10B16\u0318\u3002SS\u1B03", kGeorgianCapitals},
    {"\u10C1\u2D116\u0318\u3002Ss\u1B03", kGeorgianCapitals},
    {"\u10C1\u10B16\u0318.SS\u1B03", kGeorgianCapitals},
    {"\u10C1\u2D116\u0318.Ss\u1B03", kGeorgianCapitals},
    {"FA\u1E9E.de", kSharpS},
    {"FA\u1E9E.DE", kSharpS},
    {"\uA846\u3002\u2183\u0FB5\uB1AE-", kNewLowerCase},
    {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", kNewLowerCase},
    {"\u2132\u17D2.=\u0338", kNewLowerCase},
    {"\u2132\u17D2.\u2260", kNewLowerCase},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", kNewLowerCase},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", kNewLowerCase},
    {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", kNewLowerCase},
    {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", kNewLowerCase},
    {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF", kCjkCompatibility},
    {"\u06B9\uFF0E\u1873\u115F", kNewIgnored},
    {"\u06B9.\u1873\u115F", kNewIgnored},
    {"\U0001F57C\uFF0E\uFFA0", kNewIgnored},
    {"\U0001F57C.\u1160", kNewIgnored},
    {"\U0001D175\u30029\U0001E008\u4B3A1.", kNewIgnored},
    {"\u17B4.\uCB87-", kNewIgnored},
    {"\u17B4.\u110D\u1170\u11AE-", kNewIgnored},
    {"\U0003293120.\u97F3.\uA8661.", kNewCharacters},
    {"\U00032B9A9\uA369\u17D3.ss", kNewCharacters},
    {"\U00032B9A9\uA369\u17D3.SS", kNewCharacters},
};

std::map<std::string, std::string> idna_skips() {
  std::map<std::string, std::string> skips;
  for (const auto& skip : kIdnaSkipList) skips.emplace(skip.input, skip.reason);
  // The test page cannot hand an empty host to the URL parser either.
  skips.emplace("", "an empty input is no host of a URL");
  return skips;
}

TEST(WptUrl, EveryParsingCase) {
  const json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array()) << "missing " << data_dir() << "urltestdata.json";
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments
    const std::string input = c.at("input");
    if (kUrlSkips.contains(input)) continue;
    SCOPED_TRACE("input: " + input + (c.at("base").is_string() ? " base: " + c.at("base").get<std::string>() : ""));
    url_cases::check_case(c);
  }
}

// A host case: "https://<input>/x" parses with the output as its host, or fails where the output is null.
void check_host_cases(const char* file, const std::map<std::string, std::string>& skips) {
  const json cases = load(file);
  ASSERT_TRUE(cases.is_array()) << "missing " << data_dir() << file;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input");
    if (skips.contains(input)) continue;
    SCOPED_TRACE(std::string(file) + " input: " + input);
    const auto url = nomvel::url::parse("https://" + input + "/x");
    if (c.at("output").is_null()) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    const std::string output = c.at("output");
    if (!url) {
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    EXPECT_EQ(url->host(), output);
    EXPECT_EQ(url->path(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
  }
}

TEST(WptUrl, EveryToAsciiCase) { check_host_cases("toascii.json", kToAsciiSkips); }

TEST(WptUrl, EveryIdnaCase) { check_host_cases("IdnaTestV2.json", idna_skips()); }

// Only UTF-8 is an encoding of this parser: each input in a query comes out as its UTF-8 output.
TEST(WptUrl, EveryUtf8PercentEncodingCase) {
  const json cases = load("percent-encoding.json");
  ASSERT_TRUE(cases.is_array()) << "missing " << data_dir() << "percent-encoding.json";
  const auto base = nomvel::url::parse("https://doesnotmatter.invalid/");
  ASSERT_TRUE(base);
  int checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object() || !c.at("output").contains("utf-8")) continue;
    const std::string input = c.at("input");
    SCOPED_TRACE("input: " + input);
    const auto url = nomvel::url::parse("?" + input, &*base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->query(), c.at("output").at("utf-8").get<std::string>());
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
