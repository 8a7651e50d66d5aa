// The table of import sources and the extension update-check address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/import_sources.hpp"

namespace import_sources_test {

using namespace nomvel::desktop;

// Checks two lookup tables' outward behaviour: import source numbers turned into identifiers and
// display names, and installed extensions turned into one update-check address. The first test
// walks the numbers from 0 upwards, so a row's position in the expected table is the value it
// stands for. The other two cover the steps of a probe: an identifier and version must first pass
// as an entry, then a list of entries is encoded behind the endpoint. The tests share no state and
// can run in any order.
TEST(ImportSources, EachOfTheSeventeenValuesHasItsIdentifierAndNameAndNoOtherValueExists) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"arc", "Arc"},           {"zen", "Zen"},         {"chrome", "Chrome"},     {"safari", "Safari"},
      {"brave", "Brave"},       {"helium", "Helium"},   {"dia", "Dia"},           {"firefox", "Firefox"},
      {"edge", "Edge"},         {"vivaldi", "Vivaldi"}, {"opera", "Opera"},       {"opera-gx", "Opera GX"},
      {"comet", "Comet"},       {"chromium", "Chromium"}, {"floorp", "Floorp"},   {"librewolf", "LibreWolf"},
      {"waterfox", "Waterfox"},
  };
  for (std::uint8_t value = 0; value < std::size(table); ++value) {
    const auto kind = import_source_kind(value);
    ASSERT_TRUE(kind) << int(value);
    EXPECT_EQ(import_source_id(*kind), table[value].first) << int(value);
    EXPECT_EQ(import_source_display_name(*kind), table[value].second) << int(value);
    // Identifier and name have equal length in all rows, "opera-gx" and "Opera GX" both being 8
    // characters, so changing only one of them to a longer form fails here.
    EXPECT_EQ(import_source_id(*kind).size(), import_source_display_name(*kind).size()) << int(value);
  }
  EXPECT_EQ(import_source_id(ImportSourceKind::OperaGx), "opera-gx");
  EXPECT_EQ(import_source_display_name(ImportSourceKind::LibreWolf), "LibreWolf");
  // 17 is the first value past the last row and 255 the largest a byte can hold. The loop uses int
  // so that a failure prints a number and not a character.
  for (const int value : {17, 18, 255}) EXPECT_FALSE(import_source_kind(static_cast<std::uint8_t>(value))) << value;
}

TEST(ExtensionUpdateCheck, TheAddressCarriesTheFixedParametersAndOneEncodedListPerExtension) {
  constexpr std::string_view endpoint = "https://store.example/service/update2/crx";
  struct Case {
    const char* name;
    std::vector<ExtensionUpdateProbe> probes;
    std::string parameters;
  };
  const Case cases[] = {
      {"no extension", {}, "?response=updatecheck&prodversion=152.0.0.0&acceptformat=crx3"},
      {"one extension",
       {{"abcdefghijklmnopabcdefghijklmnop", "1.2"}},
       "?response=updatecheck&prodversion=152.0.0.0&acceptformat=crx3"
       "&x=id%3Dabcdefghijklmnopabcdefghijklmnop%26v%3D1.2%26uc"},
      {"two extensions in list order",
       {{"pppppppppppppppppppppppppppppppp", "10.0.1"}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "2"}},
       "?response=updatecheck&prodversion=152.0.0.0&acceptformat=crx3"
       "&x=id%3Dpppppppppppppppppppppppppppppppp%26v%3D10.0.1%26uc"
       "&x=id%3Daaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%26v%3D2%26uc"},
      {"a version with a space and a slash",
       {{"abcdefghijklmnopabcdefghijklmnop", "1 beta/2"}},
       "?response=updatecheck&prodversion=152.0.0.0&acceptformat=crx3"
       "&x=id%3Dabcdefghijklmnopabcdefghijklmnop%26v%3D1+beta%2F2%26uc"},
  };
  for (const auto& c : cases) {
    // Each extension's inner list is encoded as a single value: id=ID&v=1.2&uc becomes
    // id%3DID%26v%3D1.2%26uc, so its separators cannot split the outer query. A space in the
    // version turns into + and a slash into %2F.
    EXPECT_EQ(build_extension_update_check_url(endpoint, kUpdateCheckBrowserVersion, c.probes),
              std::string(endpoint) + c.parameters)
        << c.name;
  }
}

TEST(ExtensionUpdateCheck, OnlyAnExtensionIdentifierIsProbed) {
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  // An identifier is exactly 32 lowercase letters from a to p: the cases of 31 and 33 letters fail
  // on length, the one starting with q on range, and a single capital is enough to refuse.
  const struct {
    std::string id;
    bool probed;
  } cases[] = {
      {id, true},
      {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false},
      {"Abcdefghijklmnopabcdefghijklmnop", false},
      {"qbcdefghijklmnopabcdefghijklmnop", false},
      {id.substr(1), false},
      {id + "a", false},
      {"abcdefghijklmnopabcdefghijklmno&", false},  // would add a parameter of its own
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto probe = update_check_entry(c.id, "1.2");
    EXPECT_EQ(probe.has_value(), c.probed);
    if (probe) EXPECT_EQ(*probe, (ExtensionUpdateProbe{c.id, "1.2"}));
  }
}

}  // namespace import_sources_test
