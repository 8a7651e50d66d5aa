// Page style views and proposals: their wire forms, the room a site has for one more style, and the Settings view's
// order of sites.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "nomvel/ipc/page_styles.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::page_assist {
namespace page_styles_test {

using refusal_text::read_back;

TEST(PageStyleJson, ViewsAndProposalsWriteEveryKey) {
  // A tab without a site still writes the key, as null, beside an empty list of styles.
  const PageStylesV1 no_site{kPageStylesVersion, "tab-7", std::nullopt, {}};
  EXPECT_EQ(json::write(no_site), R"({"version":2,"tab":"tab-7","site":null,"styles":[]})");
  // The third member, given here as {}, does not appear in the written text: a style in this view
  // shows its id, summary and enabled flag.
  const PageStylesV1 styled{kPageStylesVersion, "tab-7", "example.com", {{"s1", "Stories as cards", {}, true}}};
  EXPECT_EQ(json::write(styled),
            R"({"version":2,"tab":"tab-7","site":"example.com","styles":[{"id":"s1","summary":"Stories as cards",)"
            R"("enabled":true}]})");
  // Reading is more lenient than writing: a missing `site` is taken as null, while a missing `tab`
  // is refused.
  EXPECT_EQ(read_back<PageStylesV1>(R"({"version":2,"tab":"tab-7","styles":[]})"),
            R"({"version":2,"tab":"tab-7","site":null,"styles":[]})");
  EXPECT_EQ(read_back<PageStylesV1>(R"({"version":2,"site":null,"styles":[]})"), "refused: missing field `tab`");

  const PageStyleProposalV1 proposed{std::nullopt, "Darker", "example.com", 12, PageStyleStateV1::Proposed};
  EXPECT_EQ(json::write(proposed),
            R"({"id":null,"summary":"Darker","site":"example.com","rules":12,"state":"proposed"})");
  EXPECT_EQ(json::write(PageStyleStateV1::Applied), R"("applied")");
  // A state is read from a plain string. The form of an object with a `kind` is refused by its
  // type, before a name is looked up.
  EXPECT_EQ(read_back<PageStyleStateV1>(R"({"kind":"applied"})"), "refused: invalid type: map, expected a string");
  EXPECT_EQ(read_back<PageStyleStateV1>(R"("removed")"),
            "refused: unknown variant `removed`, expected one of `proposed`, `applied`, `declined`, `rejected`, "
            "`full`");
}

TEST(PageStyleAdmission, EightStylesOrTheirCombinedSizeFillASite) {
  struct Row {
    std::vector<std::size_t> stored;
    std::size_t sheet;
    bool fits;
  };
  // Two limits apply. The new style may be at most the eighth, and the stored sizes plus the new
  // sheet may reach 49152 but not pass it: 16000 + 16000 + 16952 + 200 is exactly 49152 and fits,
  // while 17000 in the third place gives 49200. In the wrapping rows a plain sum would come out as
  // 2 and 0 and look small.
  const Row rows[] = {
      {{}, 200, true},
      {{}, 49'152, true},
      {{}, 49'153, false},
      {{100, 100, 100, 100, 100, 100, 100}, 100, true},
      // Eight stored: full, whatever their size; after a removal, room again.
      {{100, 100, 100, 100, 100, 100, 100, 100}, 1, false},
      {{16'000, 16'000, 17'000}, 200, false},
      {{16'000, 16'000, 16'952}, 200, true},
      {{16'000, 16'000}, 200, true},
      {{49'152}, 0, true},
      {{49'152}, 1, false},
      // Sizes that would wrap a sum around are still full.
      {{SIZE_MAX, 2}, 1, false},
      {{1}, SIZE_MAX, false},
  };
  for (const auto& row : rows) {
    const auto admission = page_style_admission(row.stored, row.sheet);
    EXPECT_EQ(admission.has_value(), row.fits) << row.stored.size() << " stored, sheet " << row.sheet;
    if (!admission) {
      // Both limits give the same Full state, so the error does not say which one was met.
      EXPECT_EQ(admission.error(), PageStyleStateV1::Full);
    }
  }
}

TEST(PageStylesAll, SitesInByteOrderOfTheirNames) {
  const PageStyleV1 style{"s", "Readable", {}, false};
  // The sites go in unsorted. In byte order capital A comes before small a, and the accented name
  // sorts by its first letter b. Sites without styles are kept in the list.
  const auto all = page_styles_all("01HZX3K7M8N9P0Q1R2S3T4V5P0", {{"zeta.example", {style}},
                                                                    {"b\xC3\xA9ta.example", {}},
                                                                    {"Alpha.example", {}},
                                                                    {"alpha.example", {style}}});
  std::vector<std::string> names;
  for (const auto& site : all.sites) names.push_back(site.site);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.example", "alpha.example", "b\xC3\xA9ta.example", "zeta.example"}));
  EXPECT_EQ(all.version, 2);
  EXPECT_EQ(json::write(PageStylesAllV1{kPageStylesVersion, "p", {{"a.example", {style}}}}),
            R"({"version":2,"profile":"p","sites":[{"site":"a.example","styles":[{"id":"s","summary":"Readable",)"
            R"("enabled":false}]}]})");
}

}  // namespace page_styles_test
}  // namespace nomvel::ipc::page_assist
