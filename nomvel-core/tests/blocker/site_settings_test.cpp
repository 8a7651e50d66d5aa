/*
 * Tests the user's own blocker settings per site, from the stored value up to the style sheets
 * made from it. An edit takes a preferences value and gives a new one or an error; validation and
 * the two JSON readers decide which values are acceptable; grouping then turns the enabled hides
 * and paused sites into one sheet and digest per site. Most preference tests start from the same
 * small sample and change one thing, so its ids, revision and byte count matter to many expected
 * values. The last part covers the seven-day statistics, the element digest and the activity
 * clock, which do not use the sample.
 */
#include "nomvel/core/blocker/site_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/json/json.hpp"

namespace blocker_site_settings_test {

using namespace nomvel::core::blocker;
using E = SitePreferencesError;

// Takes the site before the selector, while PersonalHide stores label, selector, site in that
// order. Three of these are strings, so a mix-up would compile without complaint.
PersonalHide hide(std::uint64_t id, std::string site, std::string selector, bool enabled = true,
                  std::string label = "Banner") {
  return PersonalHide{id, std::move(label), std::move(selector), std::move(site), enabled};
}

// A valid value with a gap: ids 1 and 3 are in use, 2 is not, and 4 is issued next. The second
// hide is disabled. Changing a text here also changes the 35 bytes that the total size test counts
// on.
SitePreferencesWire sample() {
  SitePreferencesWire w;
  w.revision = 7;
  w.next_hide_id = 4;
  w.paused = {"b.com"};
  w.hides = {hide(1, "a.com", ".ad"), hide(3, "a.com", "#top", false, "Top bar")};
  return w;
}

// Wraps any one of the edit kinds, so the tables below can name just the kind.
SiteBlockerEdit edit(auto change) { return SiteBlockerEdit{change}; }

// ---------------------------------------------------------------------------------------------------------------
// Edits.

TEST(SitePreferences, SavingADisabledSelectionAgainReEnablesIt) {
  // Matches the sample's second hide by site and selector. The id 0 and the new label must both be
  // ignored, since the selection already exists.
  SiteBlockerEdit::SaveSelection again{hide(0, "a.com", "#top", true, "Another label")};
  const auto after = apply_site_blocker_edit(sample(), edit(again));
  ASSERT_TRUE(after);
  auto expected = sample();
  expected.hides[1].enabled = true;  // label, id and next_hide_id stay
  // One edit raises the revision by one, from 7 to 8.
  expected.revision = 8;
  EXPECT_EQ(*after, expected);

  // Saving it once more changes nothing, not even the revision.
  EXPECT_EQ(apply_site_blocker_edit(*after, edit(again)), *after);
}

// An edit without effect gives back an equal value with revision 7, and a real change gives 8. The
// save row also shows that the caller's id is not used: 99 is passed in, 4 is assigned, and the
// next id moves to 5. Pausing a.com puts it before b.com, so the paused sites stay sorted.
TEST(SitePreferences, EditsChangeTheRevisionOnlyWhenTheyChangeSomething) {
  using Edit = SiteBlockerEdit;
  struct Case {
    const char* what;
    SiteBlockerEdit edit;
    std::int64_t revision;
    // Turns a copy of the sample into the expected result. A plain function pointer is enough
    // because the lambdas capture nothing.
    void (*expect)(SitePreferencesWire&);
  };
  const Case cases[] = {
      {"re-pause", edit(Edit::Pause{"b.com", true}), 7, [](SitePreferencesWire&) {}},
      {"resume what is not paused", edit(Edit::Pause{"c.com", false}), 7, [](SitePreferencesWire&) {}},
      {"pause", edit(Edit::Pause{"a.com", true}), 8, [](SitePreferencesWire& w) { w.paused = {"a.com", "b.com"}; }},
      {"resume", edit(Edit::Pause{"b.com", false}), 8, [](SitePreferencesWire& w) { w.paused.clear(); }},
      {"enable as is", edit(Edit::SetHideEnabled{1, true}), 7, [](SitePreferencesWire&) {}},
      {"disable", edit(Edit::SetHideEnabled{1, false}), 8,
       [](SitePreferencesWire& w) { w.hides[0].enabled = false; }},
      {"remove", edit(Edit::RemoveHide{1}), 8, [](SitePreferencesWire& w) { w.hides.erase(w.hides.begin()); }},
      {"save", edit(Edit::SaveSelection{hide(99, "c.com", "div > p")}), 8,
       [](SitePreferencesWire& w) {
         w.hides.push_back(hide(4, "c.com", "div > p"));
         w.next_hide_id = 5;
       }},
  };
  for (const auto& c : cases) {
    auto expected = sample();
    c.expect(expected);
    // Set after the row's change, so a row states its revision in one place only.
    expected.revision = c.revision;
    EXPECT_EQ(apply_site_blocker_edit(sample(), c.edit), expected) << c.what;
  }
}

// Both hides are removed, yet the next id stays at 4. If it were worked out from the hides that
// are left, the new hide would get an old id again, and something that still remembers that id
// would mean the wrong rule.
TEST(SitePreferences, RemovedIdsAreNeverIssuedAgain) {
  auto w = *apply_site_blocker_edit(sample(), edit(SiteBlockerEdit::RemoveHide{1}));
  w = *apply_site_blocker_edit(w, edit(SiteBlockerEdit::RemoveHide{3}));
  EXPECT_EQ(w.next_hide_id, 4u);
  w = *apply_site_blocker_edit(w, edit(SiteBlockerEdit::SaveSelection{hide(0, "a.com", ".ad")}));
  ASSERT_EQ(w.hides.size(), 1u);
  EXPECT_EQ(w.hides[0].id, 4u);
}

TEST(SitePreferences, EditsThatCannotBeMadeAreRefused) {
  using Edit = SiteBlockerEdit;
  auto exhausted_ids = sample();
  // Issuing this id would need a next id above it, which does not exist.
  exhausted_ids.next_hide_id = std::numeric_limits<std::uint64_t>::max();
  auto exhausted_revision = sample();
  // One more than this would overflow a signed integer, so the edit is refused instead.
  exhausted_revision.revision = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    SitePreferencesWire current;
    SiteBlockerEdit edit;
    SitePreferencesError error;
  };
  // Id 2 lies below the next id but belongs to no hide, so being in range is not enough. Running
  // out of ids gives the same error as running out of revisions. The selector "a}body{color:red"
  // would end its own rule and begin another one in the sheet.
  const Case cases[] = {
      {"unknown id to enable", sample(), edit(Edit::SetHideEnabled{2, true}), E::UnknownRule},
      {"unknown id to remove", sample(), edit(Edit::RemoveHide{9}), E::UnknownRule},
      {"no hide id left", exhausted_ids, edit(Edit::SaveSelection{hide(0, "c.com", ".x")}), E::RevisionExhausted},
      {"no revision left", exhausted_revision, edit(Edit::Pause{"c.com", true}), E::RevisionExhausted},
      {"blank label", sample(), edit(Edit::SaveSelection{hide(0, "c.com", ".x", true, "  ")}), E::InvalidRule},
      {"selector closing its rule", sample(), edit(Edit::SaveSelection{hide(0, "c.com", "a}body{color:red")}),
       E::InvalidRule},
  };
  for (const auto& c : cases) {
    // For a refused edit there is no partly changed value to look at, just the error.
    EXPECT_EQ(apply_site_blocker_edit(c.current, c.edit), std::unexpected(c.error)) << c.what;
  }
  // A re-save at the last id is no new hide and still works.
  EXPECT_TRUE(apply_site_blocker_edit(exhausted_ids, edit(Edit::SaveSelection{hide(0, "a.com", "#top")})));
  // An edit that changes nothing needs no revision.
  EXPECT_EQ(apply_site_blocker_edit(exhausted_revision, edit(Edit::Pause{"b.com", true})), exhausted_revision);
}

// Each row breaks one rule of the valid sample. Lengths are in bytes and the limit itself is
// allowed: 4,096 bytes of selector pass and 4,097 do not. An id must be below next_hide_id, so id
// 4 fails while the next id is 4. A label made of spaces counts as blank even when one of them is
// the wide space U+3000.
TEST(SitePreferences, ValidationChecksEveryRuleAndTheTotalSize) {
  struct Case {
    const char* what;
    void (*change)(SitePreferencesWire&);
    // Empty when the changed value must still be valid.
    std::optional<SitePreferencesError> error;
  };
  const Case cases[] = {
      {"as it is", [](SitePreferencesWire&) {}, std::nullopt},
      {"version 2", [](SitePreferencesWire& w) { w.version = 2; }, E::InvalidRule},
      {"revision 0", [](SitePreferencesWire& w) { w.revision = 0; }, E::InvalidRule},
      {"next id 0", [](SitePreferencesWire& w) { w.next_hide_id = 0; }, E::InvalidRule},
      {"id 0", [](SitePreferencesWire& w) { w.hides[0].id = 0; }, E::InvalidRule},
      {"id not below next", [](SitePreferencesWire& w) { w.hides[0].id = 4; }, E::InvalidRule},
      {"repeated id", [](SitePreferencesWire& w) { w.hides[1].id = 1; }, E::InvalidRule},
      {"empty selector", [](SitePreferencesWire& w) { w.hides[0].selector.clear(); }, E::InvalidRule},
      {"4,096-byte selector", [](SitePreferencesWire& w) { w.hides[0].selector = std::string(4096, 'a'); },
       std::nullopt},
      {"4,097-byte selector", [](SitePreferencesWire& w) { w.hides[0].selector = std::string(4097, 'a'); },
       E::InvalidRule},
      {"U+0085 in a selector", [](SitePreferencesWire& w) { w.hides[0].selector = "a\u0085b"; }, E::InvalidRule},
      {"selector not UTF-8", [](SitePreferencesWire& w) { w.hides[0].selector = "a\xFF"; }, E::InvalidRule},
      {"spaces-only label", [](SitePreferencesWire& w) { w.hides[0].label = " \u3000 "; }, E::InvalidRule},
      {"257-byte label", [](SitePreferencesWire& w) { w.hides[0].label = std::string(257, 'a'); }, E::InvalidRule},
      {"tab in a label", [](SitePreferencesWire& w) { w.hides[0].label = "a\tb"; }, E::InvalidRule},
      {"256 paused sites",
       [](SitePreferencesWire& w) {
         // The sample already has b.com, so this adds s0 to s254. Past s9 the names are not in
         // text order (s10 follows s9), and the value still passes, so validation does not ask for
         // sorted sites.
         for (int i = 0; w.paused.size() < 256; ++i) w.paused.push_back("s" + std::to_string(i));
       },
       std::nullopt},
      {"257 paused sites",
       [](SitePreferencesWire& w) {
         // Adds one site more, s255, for 257 in all.
         for (int i = 0; w.paused.size() < 257; ++i) w.paused.push_back("s" + std::to_string(i));
       },
       E::ResourceLimit},
      {"257 hides, broken ones among them",
       [](SitePreferencesWire& w) {
         while (w.hides.size() < 257) w.hides.push_back(hide(0, "a.com", ""));
       },
       E::ResourceLimit},
  };
  // The last row has hides with id 0 and no selector, yet it expects ResourceLimit and not
  // InvalidRule: the number of hides is checked before each hide is looked at.
  for (const auto& c : cases) {
    auto w = sample();
    c.change(w);
    const auto r = validate_site_preferences(w);
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

// Sites, selectors and labels count towards the total; ids, flags and the revision do not.
TEST(SitePreferences, TheWholeValueHoldsAtMost524288Bytes) {
  // sample() counts 5 (b.com) + 5 + 3 + 6 (first hide) + 5 + 4 + 7 (second hide) = 35 bytes.
  for (const auto& [extra, ok] : {std::pair{524'288u - 35u, true}, std::pair{524'289u - 35u, false}}) {
    // With 524,253 added bytes the total is 524,253 + 35 = 524,288 and passes; one more is
    // refused. Validation accepts a site name of this length, so the total is the only limit at
    // work here.
    auto w = sample();
    w.paused.push_back(std::string(extra, 'z'));
    const auto r = validate_site_preferences(w);
    if (ok) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r, std::unexpected(E::ResourceLimit));
    }
  }
}

// Reading sorts the paused sites and drops repeats: z.com, a.com, z.com becomes a.com, z.com.
// Writing then gives the fields in a fixed order, so equal values have equal texts.
TEST(SitePreferences, StoredValuesReadBackWithPausedSitesInOrder) {
  const auto text =
      R"({"version":1,"revision":3,"next_hide_id":2,"paused":["z.com","a.com","z.com"],)"
      R"("hides":[{"id":1,"site":"a.com","selector":".ad","label":"Ad","enabled":false}]})";
  const auto read = read_site_preferences_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->paused, (std::vector<std::string>{"a.com", "z.com"}));
  EXPECT_EQ(read->hides, (std::vector<PersonalHide>{hide(1, "a.com", ".ad", false, "Ad")}));
  EXPECT_EQ(nomvel::json::write(*read),
            R"({"version":1,"revision":3,"next_hide_id":2,"paused":["a.com","z.com"],)"
            R"("hides":[{"id":1,"site":"a.com","selector":".ad","label":"Ad","enabled":false}]})");
  // A default value starts with revision 1 and next id 1, since neither may be 0, and has to
  // survive being written and read again.
  EXPECT_EQ(nomvel::json::write(SitePreferencesWire{}),
            R"({"version":1,"revision":1,"next_hide_id":1,"paused":[],"hides":[]})");
  EXPECT_EQ(read_site_preferences_json(nomvel::json::write(SitePreferencesWire{})), SitePreferencesWire{});
  EXPECT_EQ(site_preferences_error_name(E::RevisionExhausted), "RevisionExhausted");
}

// A stored site must already be a plain host in its normal form. Upper case, a port, a path or a
// trailing dot is refused rather than repaired, unlike in the grouping further down, which does
// normalise case and a trailing dot.
TEST(SitePreferences, StoredValuesWithANonCanonicalSiteOrAMissingFieldAreRefused) {
  struct Case {
    const char* paused;
    const char* hides;
    const char* message;
  };
  // The last rows are about the shape of the JSON: a hide needs all five of its fields and may
  // have no others. The messages are compared word for word.
  static constexpr Case kCases[] = {
      {R"(["A.com"])", "[]", "site preference rejected: InvalidSite"},
      {R"(["a.com:8080"])", "[]", "site preference rejected: InvalidSite"},
      {R"(["a.com/news"])", "[]", "site preference rejected: InvalidSite"},
      {R"(["a.com."])", "[]", "site preference rejected: InvalidSite"},
      {R"([""])", "[]", "site preference rejected: InvalidSite"},
      {R"([1])", "[]", "invalid type: integer `1`, expected a string"},
      {"[]", R"([{"id":1,"site":"B.com","selector":".ad","label":"Ad","enabled":true}])",
       "site preference rejected: InvalidSite"},
      {"[]", R"([{"id":1,"site":"b.com","selector":".ad","label":"Ad"}])", "missing field `enabled`"},
      {"[]", R"([{"id":1,"site":"b.com","selector":".ad","label":"Ad","enabled":true,"rank":1}])",
       "unknown field `rank`, expected one of `id`, `site`, `selector`, `label`, `enabled`"},
  };
  for (const Case& c : kCases) {
    const std::string text = std::string(R"({"version":1,"revision":1,"next_hide_id":2,"paused":)") + c.paused +
                             R"(,"hides":)" + c.hides + "}";
    const auto read = read_site_preferences_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, c.message) << text;
  }
  // An international name is accepted in its xn-- form, and so is an IPv4 address.
  EXPECT_TRUE(read_site_preferences_json(
      R"({"version":1,"revision":1,"next_hide_id":1,"paused":["xn--bcher-kva.example","192.168.0.1"],"hides":[]})"));
}

// The bounded reader holds what it read to the preference rules and names the rule's kind.
TEST(SitePreferences, TheBoundedReaderNamesTheRefusedRule) {
  // In the second row the hide has id 1 while the next id is also 1, so the id is not below the
  // next one. The last row shows that unsorted and repeated paused sites are put in order and not
  // refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":2,"revision":1,"next_hide_id":1,"paused":[],"hides":[]})", "site preference rejected: InvalidRule"},
      {R"({"version":1,"revision":1,"next_hide_id":1,"paused":[],"hides":[{"id":1,"site":"a.com","selector":".ad",)"
       R"("label":"Ad","enabled":true}]})",
       "site preference rejected: InvalidRule"},
      {R"({"version":1,"revision":1,"next_hide_id":1,"paused":["a.com."],"hides":[]})",
       "site preference rejected: InvalidSite"},
      {R"({"version":1,"revision":1,"next_hide_id":1,"paused":["b.com","a.com","b.com"],"hides":[]})", "(read)"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = read_bounded_site_preferences(text);
    // A value that was read has no message, so a fixed word takes its place and each row needs
    // just one comparison.
    EXPECT_EQ(read ? std::string("(read)") : read.error().message, message) << text;
  }
  std::string many = R"({"version":1,"revision":1,"next_hide_id":1,"paused":[)";
  // Counts from 0 to 256 inclusive, which makes 257 different sites, one over the limit.
  for (int i = 0; i <= 256; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + ".example\"";
  many += R"(],"hides":[]})";
  // The plain reader accepts the same text, so the refusal below comes from the checks the bounded
  // reader adds.
  ASSERT_TRUE(read_site_preferences_json(many));
  EXPECT_EQ(read_bounded_site_preferences(many).error().message, "site preference rejected: ResourceLimit");
}

TEST(SitePreferences, HttpUrlTextsGiveTheirHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://News.Example.COM./a?b", "news.example.com"},
      {"http://[::1]:8080/", "[::1]"},
      {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
      {"ftp://example.com/", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"example.com", std::nullopt},
      {"https://" + std::string(254, 'a') + "/", std::nullopt},
      {"https://" + std::string(253, 'a') + "./", std::string(253, 'a')},
      {"https://a.com/" + std::string(32'768 - 14, 'p'), "a.com"},
      {"https://a.com/" + std::string(32'768 - 13, 'p'), std::nullopt},
  };
  // Just the start of the text goes into the message, as some rows are over 32,000 bytes long.
  for (const auto& [text, host] : cases) EXPECT_EQ(parse_http_url_text(text), host) << text.substr(0, 40);
}

// ---------------------------------------------------------------------------------------------------------------
// Personal site policy.

TEST(PersonalSitePolicy, OneSortedSheetPerSiteWithItsDigest) {
  // Within a site the selectors end up in sorted order, so "#b" comes before ".a" in the sheet.
  const PersonalSiteGroups groups = {
      {"a.com", {false, {"#b", ".a"}}},
      {"b.com", {true, {}}},
      {"c.com", {false, {}}},  // neither paused nor hiding anything: no entry
  };
  const auto policy = build_personal_site_policy(5, groups);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->revision, 5);
  // A paused site needs an entry even without hides, because its flag has to be kept somewhere.
  ASSERT_EQ(policy->sites.size(), 2u);
  const auto& a = policy->sites.at("a.com");
  EXPECT_EQ(a.style_sheet, "#b{display:none!important}\n.a{display:none!important}\n");
  EXPECT_EQ(digest_hex(a.digest), "6bdf56aca6b0469a5be9d41d6571f72c0757b2104ff56deea1cb308bba847dfe");
  EXPECT_FALSE(a.paused);
  const auto& b = policy->sites.at("b.com");
  EXPECT_EQ(b.style_sheet, "");
  EXPECT_EQ(digest_hex(b.digest), "b59295bc14b64e2efdfa0f3650dee55e4eddc4c5fd56996974eacbf1869a02c0");
  EXPECT_TRUE(b.paused);
  // The site names count as well as the sheets: 5 for a.com, 5 for b.com, and two rules of 27
  // bytes each, which are a 2-byte selector plus 25 bytes of declaration and line end.
  EXPECT_EQ(policy->total_bytes, 5u + 54u + 5u);
}

// Over a limit there is no policy at all, so a caller never gets one with some sites or hides
// silently missing. Revision 0 gives none either.
TEST(PersonalSitePolicy, AbsentRatherThanPartialAtItsLimits) {
  // Paused sites have no sheet, so only their number can reach a limit here.
  const auto paused_sites = [](int n) {
    PersonalSiteGroups g;
    for (int i = 0; i < n; ++i) g["s" + std::to_string(i)].paused = true;
    return g;
  };
  EXPECT_TRUE(build_personal_site_policy(1, paused_sites(512)));
  EXPECT_FALSE(build_personal_site_policy(1, paused_sites(513)));
  EXPECT_FALSE(build_personal_site_policy(0, paused_sites(1)));

  // One site whose sheet brings the total to exactly 1,048,576 bytes, then one byte more.
  const std::size_t selector_bytes = 1'048'576 - 5 - 25;
  for (const auto& [bytes, ok] : {std::pair{selector_bytes, true}, std::pair{selector_bytes + 1, false}}) {
    const PersonalSiteGroups g = {{"a.com", {false, {std::string(bytes, 'a')}}}};
    EXPECT_EQ(build_personal_site_policy(1, g).has_value(), ok) << bytes;
  }
  // This selector would close its own rule and open a second one for every element, so the whole
  // build is refused.
  const PersonalSiteGroups unsafe = {{"a.com", {false, {"a{}*{display:block"}}}};
  EXPECT_FALSE(build_personal_site_policy(1, unsafe));
}

// "A.com." and a.com become one site, and its two equal selectors give one rule in the sheet. The
// disabled hides #top and .x are absent.
TEST(PersonalSitePolicy, GroupingNormalisesSitesAndSkipsDisabledHides) {
  auto w = sample();
  w.hides.push_back(hide(2, "A.com.", ".ad"));  // the same site and selector written differently
  w.hides.push_back(hide(5, "a.com", ".x", false));
  // Must stay above the new id 5, or the value would break the rule on ids.
  w.next_hide_id = 6;
  const auto policy = group_personal_site_policy(w);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->sites.size(), 2u);
  EXPECT_EQ(policy->sites.at("a.com").style_sheet, ".ad{display:none!important}\n");
  EXPECT_TRUE(policy->sites.at("b.com").paused);

  for (const char* bad : {"a.com/x", "a.com:443", "user@a.com", "", "a b"}) {
    auto broken = sample();
    // This is the sample's disabled hide, so its site is checked even though it adds nothing to a
    // sheet.
    broken.hides[1].site = bad;  // even a disabled hide must name a site
    EXPECT_FALSE(group_personal_site_policy(broken)) << bad;
  }
  EXPECT_EQ(normalize_blocker_site("[::1]"), "[::1]");
}

// Each variant differs from the base in one respect: a paused flag, a sheet, the number of sites,
// or a site's name. The renamed one has as many sites as the base with the same contents, so
// comparing counts and digests without the names would not be enough.
TEST(PersonalSitePolicy, EqualityComparesPausedFlagsAndDigests) {
  const PersonalSiteGroups base = {{"a.com", {false, {".a"}}}, {"b.com", {true, {}}}};
  auto paused = base;
  paused["a.com"].paused = true;
  auto other_sheet = base;
  other_sheet["a.com"].selectors.insert(".b");
  auto fewer = base;
  fewer.erase("b.com");
  auto renamed = base;
  renamed["c.com"] = renamed["b.com"];
  renamed.erase("b.com");
  const auto p = *build_personal_site_policy(1, base);
  // The same groups at revisions 1 and 9 are equal, so a new revision alone does not count as a
  // change.
  EXPECT_TRUE(personal_site_policies_equal(p, *build_personal_site_policy(9, base)));  // revision aside
  for (const auto* g : {&paused, &other_sheet, &fewer, &renamed}) {
    EXPECT_FALSE(personal_site_policies_equal(p, *build_personal_site_policy(1, *g)));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics, identity and the activity clock.

TEST(BlockerStatistics, TheWindowShiftsByWholeDays) {
  const std::array<std::uint64_t, 7> start = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::int32_t to;
    std::array<std::uint64_t, 7> days;
  };
  // The distance from day 100 to the smallest 32-bit day does not fit in 32 bits, so the shift
  // must not be worked out in that type.
  const Case cases[] = {
      {100, {1, 2, 3, 4, 5, 6, 7}},  {103, {4, 5, 6, 7, 0, 0, 0}}, {106, {7, 0, 0, 0, 0, 0, 0}},
      {107, {0, 0, 0, 0, 0, 0, 0}},  {93, {0, 0, 0, 0, 0, 0, 0}},  {99, {0, 1, 2, 3, 4, 5, 6}},
      {94, {0, 0, 0, 0, 0, 0, 1}},   {std::numeric_limits<std::int32_t>::min(), {}},
  };
  for (const auto& c : cases) {
    BlockerStatistics s{100, start};
    shift_day_window(s, c.to);
    EXPECT_EQ(s, (BlockerStatistics{c.to, c.days})) << c.to;
  }
}

TEST(BlockerStatistics, StoredRowsHoldExactlySevenCounters) {
  // The last counter is the largest 64-bit value. It has to be written and read digit for digit,
  // which a detour through a double would not manage.
  const BlockerStatistics s{19'000, {0, 1, 2, 3, 4, 5, 18'446'744'073'709'551'615u}};
  const auto text = write_blocker_statistics(s);
  EXPECT_EQ(text, R"({"day":19000,"days":[0,1,2,3,4,5,18446744073709551615]})");
  EXPECT_EQ(read_blocker_statistics(text), s);
  // A row may also be a plain array of day and counters, and the day may be negative.
  EXPECT_EQ(read_blocker_statistics(R"([-4,[1,2,3,4,5,6,7]])"), (BlockerStatistics{-4, {1, 2, 3, 4, 5, 6, 7}}));
  struct Case {
    const char* text;
    const char* message;
  };
  // Six counters and eight counters fail with different messages, since the eighth is met only
  // after a complete array of seven. The day 2147483648 is one above the largest 32-bit value.
  static constexpr Case kRefused[] = {
      {R"({"day":1,"days":[1,2,3,4,5,6]})", "invalid length 6, expected an array of length 7"},
      {R"({"day":1,"days":[1,2,3,4,5,6,7,8]})", "trailing characters"},
      {R"({"day":1,"days":[1,2,3,4,5,6,7],"total":28})", "unknown field `total`, expected `day` or `days`"},
      {R"({"day":1})", "missing field `days`"},
      {R"({"day":2147483648,"days":[1,2,3,4,5,6,7]})",
       "invalid value: integer `2147483648`, expected i32"},
  };
  for (const Case& c : kRefused) {
    // Read through the JSON layer first, as this gives the message; the reader for stored rows is
    // then checked only for refusing the same text.
    const auto read = nomvel::json::read<BlockerStatistics>(c.text, nomvel::json::persisted);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_FALSE(read_blocker_statistics(c.text)) << c.text;
  }
}

// The digests depend on the exact order and framing of the fields, so a change to either fails
// here. Without the framing, "ab" with "c" and "a" with "bc" would both be hashed as "abc".
TEST(ElementIdentity, GoldenDigests) {
  // Worked out with a separate SHA-256 over the tag, the length-framed selector and label, count and flag.
  EXPECT_EQ(digest_hex(hash_element_identity({"div.ad > span", "Banner \u2014 top", 3, true})),
            "6584344dcb9cf9e749cdb06de9138c4f4033918de4c8f92509d35d14264dafbb");
  EXPECT_EQ(digest_hex(hash_element_identity({"", "", 0, false})),
            "4544f9aee027512e0bd8c18dd12e1bebbde2ad16aa3a72cfe75b7689ef9f5f69");
  // Framing keeps the boundary between selector and label.
  EXPECT_NE(hash_element_identity({"ab", "c", 0, false}), hash_element_identity({"a", "bc", 0, false}));
}

// Each call stores a new stamp and returns the one before it. A fresh cell holds 0, which means no
// activity yet, so real stamps start at 1.
TEST(ActivityClock, StampsStartAtZeroAndNeverGoBack) {
  const auto cell = new_activity_cell();
  EXPECT_EQ(next_monotonic_millis(*cell), 0u);
  const auto first = cell->last_activity.load();
  EXPECT_GE(first, 1u);
  // Returns what the first call stored, not the stamp it has just made.
  EXPECT_EQ(next_monotonic_millis(*cell), first);
  EXPECT_GE(cell->last_activity.load(), first);

  // A stamp ahead of the clock (another thread's later reading) is kept.
  constexpr std::uint64_t kAhead = std::uint64_t{1} << 62;
  // The stored stamp is now far ahead of the clock. Writing the clock's value over it would move
  // the time of the last activity backwards.
  cell->last_activity = kAhead;
  EXPECT_EQ(next_monotonic_millis(*cell), kAhead);
  EXPECT_EQ(cell->last_activity.load(), kAhead);

  const auto shared = new_activity_cell();
  std::vector<std::thread> threads;
  // Four threads stamp one cell at the same time. Each checks that the values it loads never go
  // down, which a separate load and store could break by writing an older reading over a newer
  // one.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t seen = 0;
      for (int i = 0; i < 2000; ++i) {
        next_monotonic_millis(*shared);
        const auto now = shared->last_activity.load();
        EXPECT_GE(now, seen);
        seen = now;
      }
    });
  }
  // The threads use shared by reference, so they must end before it goes out of scope.
  for (auto& t : threads) t.join();
  // The shared clock is one and the same cell on each call.
  EXPECT_EQ(shared_activity_clock(), shared_activity_clock());
}

// A stamp is the milliseconds since the base instant plus one, which keeps 0 free for a cell
// without activity. With no activity the idle time is the largest possible one.
TEST(ActivityClock, IdleTimeCountsFromTheLastActivity) {
  using std::chrono::milliseconds;
  const auto base = activity_base_instant();
  ActivityCell cell;
  EXPECT_EQ(idle_time(cell, base), milliseconds::max());
  // Read at 350 ms, the idle time is 350 - 100 = 250 ms. Read at 50 ms, before the activity, it is
  // 0 and not negative.
  cell.last_activity = 101;  // activity 100 ms after the base instant
  EXPECT_EQ(idle_time(cell, base + milliseconds(350)), milliseconds(250));
  EXPECT_EQ(idle_time(cell, base + milliseconds(50)), milliseconds(0));
  // While something is busy there is no idle time at all, which is different from an idle time of
  // 0.
  cell.busy = 1;
  EXPECT_FALSE(idle_time(cell, base + milliseconds(350)));
}

}  // namespace
