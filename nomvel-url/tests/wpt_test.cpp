// The Web Platform Tests' URL data, read from the shared test-data folder: every parsing case and every host
// to-ASCII case, with the few known differences listed below.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/url/url.hpp"
#include "url_cases.hpp"

namespace {

using nlohmann::json;
using nomvel::url::Url;

std::string data_dir() {
  const char* env = std::getenv("NOMVEL_SHARED_DIR");
  return std::string(env && *env ? env : NOMVEL_SHARED_DIR) + "/testdata/wpt-url/";
}

json load(const std::string& name) {
  std::ifstream in(data_dir() + name);
  if (!in) return json();
  return json::parse(in);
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

TEST(WptUrl, EveryToAsciiCase) {
  const json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array()) << "missing " << data_dir() << "toascii.json";
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input");
    if (kToAsciiSkips.contains(input)) continue;
    SCOPED_TRACE("input: " + input);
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

}  // namespace
