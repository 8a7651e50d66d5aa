#include "nomvel/page_assist/policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace policy_test {
namespace {

using namespace nomvel::page_assist;
using A = nomvel::ipc::page_assist::PageAssistAvailabilityV1;

// A page every rule lets through; each case changes what it names.
PageAssistPageFacts ready_facts() {
  PageAssistPageFacts facts;
  facts.url = "https://news.example/a";
  facts.ai_on = true;
  facts.has_model = true;
  facts.can_read_pages = true;
  return facts;
}

TEST(PageAssistFault, TheFirstReasonInOrderWins) {
  const struct {
    const char* name;
    void (*change)(PageAssistPageFacts&);
    A expected;
  } cases[] = {
      {"ready", [](PageAssistPageFacts&) {}, A::Ready},
      {"ai off in a private window",
       [](PageAssistPageFacts& f) {
         f.ai_on = false;
         f.private_window = true;
       },
       A::AiOff},
      {"private where pages cannot be read",
       [](PageAssistPageFacts& f) {
         f.private_window = true;
         f.can_read_pages = false;
       },
       A::Private},
      {"internal where pages cannot be read",
       [](PageAssistPageFacts& f) {
         f.internal = true;
         f.can_read_pages = false;
       },
       A::Unsupported},
      {"internal and sensitive",
       [](PageAssistPageFacts& f) {
         f.internal = true;
         f.sensitive = true;
       },
       A::NotWeb},
      {"no address",
       [](PageAssistPageFacts& f) {
         f.url.reset();
         f.sensitive = true;
       },
       A::NotWeb},
      {"not a web address", [](PageAssistPageFacts& f) { f.url = "https://user@x.example/"; }, A::NotWeb},
      {"sensitive and loading",
       [](PageAssistPageFacts& f) {
         f.sensitive = true;
         f.loading = true;
       },
       A::Sensitive},
      {"no model and loading",
       [](PageAssistPageFacts& f) {
         f.has_model = false;
         f.loading = true;
       },
       A::NoModel},
      {"loading", [](PageAssistPageFacts& f) { f.loading = true; }, A::Loading},
  };
  for (const auto& c : cases) {
    PageAssistPageFacts facts = ready_facts();
    c.change(facts);
    EXPECT_EQ(page_assist_fault(facts), c.expected) << c.name;
  }
}

TEST(IsWebPageUrl, NeedsAWebSchemeAndAPlainAuthority) {
  const struct {
    std::string text;
    bool web;
  } cases[] = {
      {"HTTPS://x.example/", true},
      {"http://x.example", true},
      {"HtTp://x.example:8080/a?b#c", true},
      {"https://x.example?q", true},
      {"https://user@x.example", false},
      {"https://x.example/@user", true},  // an "@" in the path is not in the authority
      {"https:///x", false},
      {"https://:80/", false},
      {"https://", false},
      {"https://#x", false},
      {"ftp://x", false},
      {"about:blank", false},
      {"https:x.example", false},
      {" https://x.example/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_page_url(c.text), c.web) << c.text;
}

TEST(ParsePageStep, AdmitsOnlyTheClosedForm) {
  const PageRef a12{0, 12};
  const PageRef b3{1, 3};
  const std::string longest(256, 'v');
  const std::string too_long(257, 'v');
  // 256 two-byte characters are 256 characters, not 512.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  const struct {
    std::string verb;
    std::optional<std::string> ref;
    std::optional<std::string> value;
    std::optional<PageStep> step;
  } cases[] = {
      {" Press ", "a12", std::nullopt, PageStep{PageStepVerb::Click, a12, PageStepDirection::None, std::nullopt}},
      {"fill", "a12", "v", PageStep{PageStepVerb::Fill, a12, PageStepDirection::None, "v"}},
      {"TYPE", "@a12", longest, PageStep{PageStepVerb::Fill, a12, PageStepDirection::None, longest}},
      {"type", "a12", wide, PageStep{PageStepVerb::Fill, a12, PageStepDirection::None, wide}},
      {"choose", "b3", "Blue", PageStep{PageStepVerb::Select, b3, PageStepDirection::None, "Blue"}},
      {"fill", "a12", std::nullopt, std::nullopt},
      {"fill", "a12", "", std::nullopt},  // an empty value is no value
      {"click", "a12", "v", std::nullopt},
      {"click", "a12", "", PageStep{PageStepVerb::Click, a12, PageStepDirection::None, std::nullopt}},
      {"fill", "a12", too_long, std::nullopt},
      {"fill", "a12", "a\tb", std::nullopt},
      {"fill", "a12",
       "a\xC2\x85"
       "b",
       std::nullopt},  // U+0085
      {"scroll", " UP ", "ignored", PageStep{PageStepVerb::Scroll, std::nullopt, PageStepDirection::Up, std::nullopt}},
      {"scroll", "down", std::nullopt,
       PageStep{PageStepVerb::Scroll, std::nullopt, PageStepDirection::Down, std::nullopt}},
      {"scroll", "b3", std::nullopt, PageStep{PageStepVerb::Scroll, b3, PageStepDirection::None, std::nullopt}},
      {"scroll", "b3", "v", std::nullopt},
      {"scroll", "sideways", std::nullopt, std::nullopt},
      {"scroll", std::nullopt, std::nullopt,
       PageStep{PageStepVerb::Scroll, std::nullopt, PageStepDirection::Down, std::nullopt}},
      {"scroll", std::nullopt, "", PageStep{PageStepVerb::Scroll, std::nullopt, PageStepDirection::Down, std::nullopt}},
      {"drag", "a12", std::nullopt, std::nullopt},
      {"check", std::nullopt, std::nullopt, std::nullopt},
      {"uncheck", "A12", std::nullopt, std::nullopt},  // page letters are lower case
      {"expand", "a0", std::nullopt, std::nullopt},
      {"open", "a12", std::nullopt, PageStep{PageStepVerb::Open, a12, PageStepDirection::None, std::nullopt}},
      {"Enter", "a12", std::nullopt, PageStep{PageStepVerb::Submit, a12, PageStepDirection::None, std::nullopt}},
      {"return", "a12", std::nullopt, PageStep{PageStepVerb::Submit, a12, PageStepDirection::None, std::nullopt}},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> ref = c.ref ? std::optional<std::string_view>(*c.ref) : std::nullopt;
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_page_step(c.verb, ref, value), c.step) << c.verb << " " << c.ref.value_or("-");
  }
}

}  // namespace
}  // namespace policy_test
