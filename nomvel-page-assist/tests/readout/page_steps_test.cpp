#include "nomvel/page_assist/readout/page_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace page_steps_test {
namespace {

using namespace nomvel::page_assist;
using Reason = nomvel::ipc::page_assist::PageAssistStepReasonV1;
using K = PageNodeKind;
using V = PageStepVerb;

constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY-----";

PageNode passage(std::uint16_t number, K kind, std::uint8_t sub_kind, std::string name) {
  PageNode node;
  node.passage = number;
  node.kind = kind;
  node.sub_kind = sub_kind;
  node.text = std::move(name);
  return node;
}

// A lettered page of 40 passages; the first ones are the controls the cases name.
std::vector<PageNode> page() {
  std::vector<PageNode> nodes = {
      passage(1, K::Heading, 1, "Title"), passage(2, K::Link, 0, "Elsewhere"), passage(3, K::Link, 1, "Home"),
      passage(4, K::Button, 0, "Go"),     passage(5, K::Field, 0, "Name"),     passage(6, K::Field, 4, "Password"),
      passage(7, K::Field, 5, "Card"),    passage(8, K::Field, 6, "Code"),     passage(9, K::Checkbox, 0, "Keep"),
      passage(10, K::Select, 0, "Size"),  passage(11, K::Other, 0, "Widget"),  passage(12, K::Text, 0, "x"),
      passage(13, K::Field, 1, "Search"), passage(14, K::Field, 0, " \n "),    passage(15, K::Cell, 0, "Cell"),
  };
  for (std::uint16_t number = 16; number <= 40; ++number) nodes.push_back(passage(number, K::Text, 0, "Text"));
  return nodes;
}

PageStep step(V verb, std::optional<std::uint16_t> target, std::optional<std::string> value = std::nullopt,
              PageStepDirection direction = PageStepDirection::None) {
  PageStep out;
  out.verb = verb;
  if (target) out.target = PageRef{0, *target};
  out.value = std::move(value);
  out.direction = direction;
  return out;
}

TEST(PageStepVerdict, ByVerbAndPassageKind) {
  constexpr std::optional<Reason> kRuns = std::nullopt;
  const struct {
    const char* what;
    PageStep step;
    std::optional<Reason> verdict;
  } cases[] = {
      {"fill holding a key on passage 999", step(V::Fill, 999, std::string(kKey)), Reason::Refused},
      {"fill holding a key on a field", step(V::Fill, 5, "x " + std::string(kKey)), Reason::Refused},
      {"fill of a password field without value", step(V::Fill, 6), Reason::Refused},
      {"scroll to a card field", step(V::Scroll, 7), Reason::Refused},
      {"submit in a code field", step(V::Submit, 8), Reason::Refused},
      {"click on a link-out", step(V::Click, 2), Reason::Refused},
      {"open of a link-out", step(V::Open, 2), Reason::Refused},
      {"click on a heading", step(V::Click, 1), Reason::Unsuitable},
      {"scroll to a heading", step(V::Scroll, 1), kRuns},
      {"submit without target", step(V::Submit, std::nullopt), Reason::Unsuitable},
      {"click without target", step(V::Click, std::nullopt), Reason::Unsuitable},
      {"scroll without target", step(V::Scroll, std::nullopt), kRuns},
      {"passage 999 of 40", step(V::Scroll, 999), Reason::Unsuitable},
      {"click on a same-site link", step(V::Click, 3), kRuns},
      {"click on a button", step(V::Click, 4), kRuns},
      {"click on a checkbox", step(V::Click, 9), kRuns},
      {"click on other", step(V::Click, 11), kRuns},
      {"click on a field", step(V::Click, 5), Reason::Unsuitable},
      {"click on a select", step(V::Click, 10), Reason::Unsuitable},
      {"fill of a field", step(V::Fill, 5, "v"), kRuns},
      {"fill of a search field", step(V::Fill, 13, "v"), kRuns},
      {"fill of a button", step(V::Fill, 4, "v"), Reason::Unsuitable},
      {"select of a select", step(V::Select, 10, "L"), kRuns},
      {"select of a field", step(V::Select, 5, "L"), Reason::Unsuitable},
      {"check of a checkbox", step(V::Check, 9), kRuns},
      {"uncheck of a checkbox", step(V::Uncheck, 9), kRuns},
      {"check of a button", step(V::Check, 4), Reason::Unsuitable},
      {"expand of a button", step(V::Expand, 4), kRuns},
      {"expand of a checkbox", step(V::Expand, 9), kRuns},
      {"expand of other", step(V::Expand, 11), kRuns},
      {"expand of a link", step(V::Expand, 3), Reason::Unsuitable},
      {"open of a same-site link", step(V::Open, 3), kRuns},
      {"open of a button", step(V::Open, 4), Reason::Unsuitable},
      {"submit in a field", step(V::Submit, 5), kRuns},
      {"submit in a select", step(V::Submit, 10), Reason::Unsuitable},
      {"scroll to a cell", step(V::Scroll, 15), kRuns},
  };
  const std::vector<PageNode> nodes = page();
  for (const auto& c : cases) EXPECT_EQ(page_step_verdict(c.step, nodes), c.verdict) << c.what;
}

TEST(PageStepLabel, NamesTheVerbTheValueAndTheControl) {
  const std::string long_name = "abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd";  // 49 characters
  const std::vector<PageNode> base = page();
  std::vector<PageNode> nodes = base;
  nodes.push_back(passage(41, K::Button, 0, long_name));
  const struct {
    const char* what;
    PageStep step;
    std::string label;
  } cases[] = {
      {"fill", step(V::Fill, 5, "v"), "Type \u201Cv\u201D into \u201CName\u201D"},
      {"fill of a blank name", step(V::Fill, 14, "v"), "Type \u201Cv\u201D"},
      {"fill without value", step(V::Fill, 5), "Type"},
      {"select without value", step(V::Select, 10), "Choose"},
      {"select", step(V::Select, 10, "Large"), "Choose \u201CLarge\u201D in \u201CSize\u201D"},
      {"select without target", step(V::Select, std::nullopt, "Large"), "Choose"},
      {"submit", step(V::Submit, 13), "Press Return in \u201CSearch\u201D"},
      {"submit without name", step(V::Submit, 999), "Press Return"},
      {"scroll to", step(V::Scroll, 12), "Scroll to \u201Cx\u201D"},
      {"scroll up", step(V::Scroll, std::nullopt, std::nullopt, PageStepDirection::Up), "Scroll up"},
      {"scroll down", step(V::Scroll, std::nullopt, std::nullopt, PageStepDirection::Down), "Scroll down"},
      {"click", step(V::Click, 4), "Click \u201CGo\u201D"},
      {"click of a missing passage", step(V::Click, 999), "Click"},
      {"check", step(V::Check, 9), "Check \u201CKeep\u201D"},
      {"uncheck", step(V::Uncheck, 9), "Uncheck \u201CKeep\u201D"},
      {"expand", step(V::Expand, 4), "Expand \u201CGo\u201D"},
      {"open", step(V::Open, 3), "Open \u201CHome\u201D"},
      {"name cut at a word to 48", step(V::Click, 41),
       "Click \u201Cabcd abcd abcd abcd abcd abcd abcd abcd abcd\u2026\u201D"},
      {"value cut to 40", step(V::Fill, 5, std::string(41, 'v')),
       "Type \u201C" + std::string(39, 'v') + "\u2026\u201D into \u201CName\u201D"},
      {"value collapsed", step(V::Fill, 5, " a \n b "), "Type \u201Ca b\u201D into \u201CName\u201D"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_step_label(c.step, nodes), c.label) << c.what;
}

TEST(ReadShownItem, KeepsATitledItemAndItsFirstMetaTexts) {
  using nlohmann::json;
  const auto item = [](std::optional<std::string> ref, std::string title, std::vector<std::string> meta = {}) {
    return ShownItem{std::move(ref), std::move(title), std::move(meta)};
  };
  const struct {
    const char* what;
    json element;
    std::optional<ShownItem> read;
  } cases[] = {
      {"not an object", json::array({"a1"}), std::nullopt},
      {"no title", {{"ref", "a1"}}, std::nullopt},
      {"a title of spaces", {{"ref", "a1"}, {"title", " \n "}}, std::nullopt},
      {"a title that is no text", {{"title", 5}}, std::nullopt},
      {"collapsed", {{"ref", " a1 "}, {"title", " My \t title "}}, item("a1", "My title")},
      {"no ref", {{"title", "T"}}, item(std::nullopt, "T")},
      {"an empty ref", {{"ref", " "}, {"title", "T"}}, item(std::nullopt, "T")},
      {"a ref that is no text", {{"ref", 12}, {"title", "T"}}, item(std::nullopt, "T")},
      {"title cut to 140", {{"title", std::string(141, 't')}}, item(std::nullopt, std::string(139, 't') + "\u2026")},
      {"six meta texts",
       {{"title", "T"}, {"meta", {"1", "2", std::string(41, 'm'), "4", "5", "6"}}},
       item(std::nullopt, "T", {"1", "2", std::string(39, 'm') + "\u2026", "4"})},
      {"meta skipping what is no text",
       {{"title", "T"}, {"meta", json::array({1, " ", nullptr, "a", json::object(), " b "})}},
       item(std::nullopt, "T", {"a", "b"})},
      {"meta that is no array", {{"title", "T"}, {"meta", "a"}}, item(std::nullopt, "T")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_shown_item(c.element), c.read) << c.what;
}

}  // namespace
}  // namespace page_steps_test
