#include "nomvel/work_composition/open_objective/site_work/site_prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/url/url.hpp"
#include "open_objective/site_work/site_prompt_texts.hpp"
#include "support/collection_fields.hpp"
#include "support/fake_connections.hpp"

namespace site_prompt_test {

using namespace nomvel::work_composition::open_objective;
using namespace work_composition_support;
namespace text = prompt_text;
using nomvel::core::work::WorkRefusal;

constexpr std::string_view kClosingSentence =
    "\nWhen the goal is met or cannot go further, report what you found and what is ready, with exact names, figures "
    "and dates as the pages show them.";

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(SitePromptTexts, KeepTheirExactLengths) {
  const struct {
    std::string_view text;
    std::size_t bytes;
  } cases[] = {
      {text::kPreamble, 210},         {text::kSiteWorkParagraph, 3349}, {text::kSignedInParagraph, 499},
      {text::kPublicParagraph, 1463}, {text::kPersonMessageHead, 28},   {text::kCollectionContract, 280},
      {text::kFindingsContract, 308}, {text::kObjectiveHeader, 40},     {text::kEllipsis, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.text.substr(0, 40);

  // The example search address: a documentation host's "/search" with the query "q=your+words".
  const std::string_view paragraph = text::kSiteWorkParagraph;
  const std::size_t begin = paragraph.find("(such as ") + 9;
  const std::string_view address = paragraph.substr(begin, paragraph.find(' ', begin) - begin);
  EXPECT_EQ(address.size(), 43u);
  const auto url = nomvel::url::parse(address);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->host().ends_with("example.com"));
  EXPECT_EQ(url->path(), "/search");
  EXPECT_EQ(url->query(), "q=your+words");
}

SitePromptTask site_task(std::optional<std::string_view> goal) {
  SitePromptTask task;
  task.address_or_query = "https://shop.example.net/";
  task.goal = goal;
  task.objective = "Buy shoes";
  return task;
}

TEST(SiteStepPrompt, TaskLineAndWorkingParagraphByTargetAndSession) {
  const std::string_view two_lines = "Subject: Hello\nBody: See you";
  struct Case {
    const char* what;
    SitePromptTask task;
    std::string task_line;
    std::string_view paragraph;
  };
  SitePromptTask exact = site_task("Write to Ann");
  exact.exact_content = two_lines;
  SitePromptTask signed_in_read = site_task(std::nullopt);
  signed_in_read.account_session = true;
  SitePromptTask search = site_task(std::nullopt);
  search.target = PageTaskTargetKind::WebSearch;
  search.address_or_query = "red shoes";
  SitePromptTask signed_in_search = search;
  signed_in_search.account_session = true;
  const std::vector<Case> cases{
      {"site work", site_task("Find red shoes"),
       "Work on this site, starting at https://shop.example.net/\nGoal: Find red shoes" + std::string(kClosingSentence),
       text::kSiteWorkParagraph},
      {"site work with exact content", exact,
       "Goal: Write to Ann\nExact content, to enter exactly as written in the matching fields of the page, every line "
       "break kept (the labels name the fields):\n<<<\nSubject: Hello\nBody: See you\n>>>" +
           std::string(kClosingSentence),
       text::kSiteWorkParagraph},
      {"public page read", site_task(std::nullopt),
       "Read only this page: https://shop.example.net/\nReport the facts on this page", text::kPublicParagraph},
      {"signed-in page read", signed_in_read,
       "Read only this page: https://shop.example.net/\nIt is open with the person's own signed-in session.",
       text::kSignedInParagraph},
      {"public web search", search, "Search the public web for: red shoes\nOpen the most relevant public results",
       text::kPublicParagraph},
      {"web search with a session", signed_in_search, "Search the public web for: red shoes\n",
       text::kSignedInParagraph},
  };
  for (const Case& c : cases) {
    const auto prompt = site_step_prompt(c.task);
    ASSERT_TRUE(prompt.has_value()) << c.what;
    EXPECT_TRUE(prompt->starts_with(text::kPreamble)) << c.what;
    EXPECT_TRUE(holds(*prompt, c.task_line)) << c.what << "\n" << *prompt;
    EXPECT_TRUE(holds(*prompt, c.paragraph)) << c.what;
    EXPECT_TRUE(prompt->ends_with(text::kFindingsContract)) << c.what;
    for (std::string_view other : {text::kSiteWorkParagraph, text::kSignedInParagraph, text::kPublicParagraph}) {
      if (other != c.paragraph) EXPECT_FALSE(holds(*prompt, other)) << c.what;
    }
  }
}

TEST(SiteStepPrompt, CollectionLinesNameEachFieldsKind) {
  auto spec =
      new_site_collection(
          "Shoes", {text_of("name", true), obs::money_field("price", false, {"EUR", "USD"}).value(), url_of("url")}, 5)
          .value();
  std::string lines = "before";
  ASSERT_TRUE(write_collection_lines(spec, lines));
  EXPECT_EQ(lines,
            "before\nCollection output_0: up to 5 distinct records. Fields:\nname: text required\n"
            "price: money optional permitted_currencies=EUR,USD\nurl: url optional\n");

  SitePromptTask task = site_task("Find shoes");
  task.collection = &spec;
  const auto prompt = site_step_prompt(task);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(prompt->ends_with(std::string(text::kCollectionContract) + lines.substr(6)));

  // A list or an object has no name the model reads: the lines stay unwritten and the compile is refused.
  for (auto field : {obs::text_list_field("tags", false, 4, 40).value(),
                     obs::rows_field("sizes", false, {text_of("size")}, 3).value()}) {
    SiteCollectionSpec nested = spec;
    nested.fields.push_back(std::move(field));
    std::string out = "kept";
    EXPECT_FALSE(write_collection_lines(nested, out)) << nested.fields.back().name;
    EXPECT_EQ(out, "kept");
    task.collection = &nested;
    EXPECT_EQ(site_step_prompt(task).error(), (SitePromptRefusal{"fields", WorkRefusal::Invalid}));
  }
}

TEST(WrapWithObjective, FitsTheObjectiveAndGuidanceIntoTheLimit) {
  const std::string header(text::kObjectiveHeader);
  struct Case {
    const char* what;
    std::size_t prompt_bytes;
    std::optional<std::string> guidance;
    std::string objective;
    std::optional<std::string> kept_objective;  // none: no result
    bool guidance_kept;
  };
  const std::string cut_in_char = std::string(4148, 'a') + "\u00e9" + std::string(900, 'b');
  const std::string cut_after_space = std::string(4140, 'a') + " \t\n      " + std::string(900, 'b');
  const std::vector<Case> cases{
      {"no room left", 8152, std::nullopt, "anything", "", false},
      {"no room even for the ellipsis", 8150, std::nullopt, "anything", "an", false},
      {"guidance that does not fit", 8100, std::string(200, 'g'), std::string(30, 'o'), std::string(30, 'o'), false},
      {"a whole objective", 3000, std::nullopt, std::string(5000, 'o'), std::string(5000, 'o'), false},
      {"an objective cut", 4000, std::nullopt, std::string(5000, 'o'), std::string(4149, 'o') + "\u2026", false},
      {"a cut inside a character", 4000, std::nullopt, cut_in_char, std::string(4148, 'a') + "\u2026", false},
      {"white space before the cut", 4000, std::nullopt, cut_after_space, std::string(4140, 'a') + "\u2026", false},
      {"guidance leaving 600 bytes", 7000, std::string(552, 'g'), std::string(700, 'o'),
       std::string(597, 'o') + "\u2026", true},
      {"guidance leaving 599 bytes", 7000, std::string(553, 'g'), std::string(700, 'o'), std::string(700, 'o'), false},
      {"guidance leaving the short objective's length", 7000, std::string(652, 'g'), std::string(500, 'o'),
       std::string(500, 'o'), true},
      {"guidance leaving less than the short objective", 7000, std::string(653, 'g'), std::string(500, 'o'),
       std::string(500, 'o'), false},
      {"white space only", 8000, std::nullopt, std::string(200, ' '), "\u2026", false},
      {"leading white space kept", 8000, std::nullopt, " \t" + std::string(300, 'o'),
       " \t" + std::string(147, 'o') + "\u2026", false},
      {"a step prompt that cannot fit", 8153, std::nullopt, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string prompt(c.prompt_bytes, 'p');
    const auto wrapped = wrap_with_objective(c.objective, prompt, c.guidance);
    ASSERT_EQ(wrapped.has_value(), c.kept_objective.has_value()) << c.what;
    if (!wrapped) continue;
    const std::string expected = header + *c.kept_objective + prompt + (c.guidance_kept ? *c.guidance : std::string());
    EXPECT_EQ(*wrapped, expected) << c.what;
    EXPECT_LE(wrapped->size(), kMaxInstructionBytes) << c.what;
  }
}

TEST(SiteWorkInstructions, LayoutAndGuidanceOnlyForSiteWork) {
  auto spec = new_site_collection("Mail", {text_of("subject", true), text_of("sender")}, 3).value();
  FakeConnections connections;
  SitePromptTask task;
  task.address_or_query = "https://MAIL.google.com/mail/u/0/";
  task.goal = "Find the invoice from Ann";
  task.objective = "Pay this month's invoices";
  task.person_message = "It came on Monday";
  task.collection = &spec;
  const auto instructions = site_work_instructions(task, connections);
  ASSERT_TRUE(instructions.has_value());
  std::string lines;
  ASSERT_TRUE(write_collection_lines(spec, lines));
  const std::string expected =
      std::string(text::kObjectiveHeader) + "Pay this month's invoices" + std::string(text::kPreamble) +
      "Work on this site, starting at https://MAIL.google.com/mail/u/0/\nGoal: Find the invoice from Ann" +
      std::string(kClosingSentence) + std::string(text::kSiteWorkParagraph) +
      "\nFrom the person, just now: " + "It came on Monday" + std::string(text::kCollectionContract) + lines;
  ASSERT_TRUE(instructions->starts_with(expected));
  EXPECT_TRUE(instructions->substr(expected.size()).starts_with("\nGmail: the inbox lists each conversation"));
  EXPECT_EQ(connections.asked_hosts, std::vector<std::string>{"https://MAIL.google.com/mail/u/0/"});

  // A page read and a web search, even of a known site, never look guidance up.
  for (const auto target : {PageTaskTargetKind::Site, PageTaskTargetKind::WebSearch}) {
    FakeConnections quiet;
    SitePromptTask read = task;
    read.target = target;
    read.goal.reset();
    const auto plain = site_work_instructions(read, quiet);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->ends_with(lines));
    EXPECT_TRUE(quiet.asked_hosts.empty());
  }

  const std::string long_objective(20'000, 'o');
  const std::string long_message(8200, 'm');
  task.objective = long_objective;
  task.person_message = long_message;
  EXPECT_EQ(site_work_instructions(task, connections).error(), (SitePromptRefusal{"capacity", WorkRefusal::Capacity}));
}

}  // namespace site_prompt_test
