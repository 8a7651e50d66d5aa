/*
 * Pins down the text a run shows when it ends unfinished, and the set of names gathered for one
 * part. The first test feeds placed titles, part rows and a numeric end reason to
 * unfinished_reply_text and compares headline and body word for word, then probes the length
 * limit. The second hands part_touched_names several parts with their steps and reads back the
 * names of one of them. Both functions are called directly, with no run, store or clock behind
 * them.
 */
#include "nomvel/app/work_lead/lead_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lead_replies_test {

using namespace nomvel::app::work_lead;
namespace cwp = nomvel::core::work::parts;
namespace ids = nomvel::core::work::ids;

// The id is fresh on each call, so two rows are never taken for the same part. A row is Waiting
// unless the test passes another state.
cwp::WorkPartFactV1 part_row(std::string title, std::optional<cwp::WorkPartNeedV1> need,
                             cwp::WorkPartStateV1 state = cwp::WorkPartStateV1::Waiting) {
  cwp::WorkPartFactV1 row;
  row.id = ids::WorkPartId::generate();
  row.title = std::move(title);
  row.need = std::move(need);
  row.state = state;
  return row;
}

TEST(UnfinishedReply, PlacedObjectsPartsAndTheEndReasonInOrder) {
  using Titles = std::vector<std::string>;
  using Rows = std::vector<cwp::WorkPartFactV1>;
  // Closes the bodies that list placed titles; the bodies built from part rows close with the
  // sentence below instead.
  const std::string resume = " Ask me to continue and I'll pick up from here.";
  const std::string fixes = " Each part's row has its fix.";
  struct Row {
    const char* name;
    Titles titles;
    Rows parts;
    std::uint8_t reason;
    std::string title;
    std::string body;
  } rows[] = {
      {"one title at the budget",
       Titles{"Homes"},
       {},
       14,
       "Here is what I found so far",
       "I placed Homes. I reached this run's budget before I could finish." + resume},
      {"the first three titles",
       Titles{"A", "B", "C", "D"},
       {},
       8,
       "Here is what I found so far",
       "I placed A, B and C. The model could not be reached." + resume},
      {"two titles",
       Titles{"A", "B"},
       {},
       5,
       "Here is what I found so far",
       "I placed A and B. The model provider was overloaded and did not answer." + resume},
      {"a retry without target",
       {},
       Rows{part_row("Stay", cwp::need::Retry{std::nullopt, cwp::WorkPartReasonV1::NotFound})},
       13,
       "I couldn't finish this",
       "Stay found nothing that matched on the site. I stopped before I could put the rest together." + fixes},
      {"a folder by its last name",
       {},
       Rows{part_row("Files", cwp::need::AllowFolder{"/home/p/Docs/"})},
       0,
       "I couldn't finish this",
       "Files needs your OK to read Docs. The model provider kept limiting requests, so I stopped." + fixes},
      {"a running part without need is passed over",
       {},
       Rows{part_row("Busy", std::nullopt, cwp::WorkPartStateV1::Running),
            part_row("Broke", std::nullopt, cwp::WorkPartStateV1::Failed)},
       16,
       "I couldn't finish this",
       "Broke didn't finish. The model stopped answering before I could finish." + fixes},
      {"needs and site reasons",
       {},
       Rows{part_row("Mail", cwp::need::SignIn{"mail.example"}),
            part_row("Shop", cwp::need::Retry{"shop.example", cwp::WorkPartReasonV1::SignedOut}),
            part_row("Code", cwp::need::UseConnection{"GitHub", std::nullopt}),
            part_row("Fourth", cwp::need::ChooseFolder{})},
       17,
       "I couldn't finish this",
       "Mail needs you to sign in to mail.example. shop.example showed Shop its signed-out view. Code can go through "
       "your GitHub connection instead of the website. I could not finish the remaining details within the "
       "result's size limit." +
           fixes},
  };
  // A body runs in a fixed order: titles or part sentences, then the reason, then the closing
  // sentence. Both lists stop after three entries, so title D and the part Fourth appear nowhere.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const seams::UnfinishedReply reply = unfinished_reply_text(row.titles, row.parts, row.reason);
    EXPECT_EQ(reply.headline, row.title);
    EXPECT_EQ(reply.text, row.body);
  }

  // The body stops before the first sentence that would pass 480 characters, and the later ones go too.
  const std::string long_title(430, 't');
  const seams::UnfinishedReply cut = unfinished_reply_text(std::vector<std::string>{long_title}, {}, 14);
  EXPECT_EQ(cut.text, "I placed " + long_title + ".");
  // Characters are counted, not bytes: 470 characters of 930 bytes stay.
  std::string accented;
  for (int i = 0; i < 460; ++i) accented += "\u00e9";
  // A limit counted in bytes would find 930 here and drop even this first sentence.
  const seams::UnfinishedReply counted = unfinished_reply_text(std::vector<std::string>{accented}, {}, 14);
  EXPECT_EQ(counted.text, "I placed " + accented + ".");
}

TEST(PartTouchedNames, StepsNameWhatThePartTouched) {
  const auto part = ids::WorkPartId::generate();
  std::vector<TouchedPart> parts = {
      {ids::WorkPartId::generate(), {TouchedStep{1, 0, "Elsewhere", std::nullopt, std::nullopt}}},
      {part,
       {TouchedStep{1, 0, "Linear", std::string("www.app.tracker.example"), std::string("Board")},
        TouchedStep{8, 0b010, "Skipped", std::nullopt, std::nullopt},
        TouchedStep{8, 0b110, "AlsoSkipped", std::nullopt, std::nullopt},
        TouchedStep{8, 0b100, "Kept", std::string("https://www.Docs.example/page"), std::nullopt},
        TouchedStep{2, 0, "linear", std::nullopt, std::nullopt}}},
  };
  const ClaimContext context = part_touched_names(parts, part, true);
  EXPECT_EQ(context.touched_names, (std::vector<std::string>{"board", "docs", "kept", "linear", "tracker"}));
  EXPECT_TRUE(context.cites_sources);
  // An id that matches no part gives an empty list, not an error, and the flag passed in still
  // comes back unchanged.
  const ClaimContext unknown = part_touched_names(parts, ids::WorkPartId::generate(), false);
  EXPECT_TRUE(unknown.touched_names.empty());
  EXPECT_FALSE(unknown.cites_sources);
}

}  // namespace lead_replies_test
