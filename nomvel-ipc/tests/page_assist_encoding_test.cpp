// The written form of the page assistant's status, history and styles where values are absent, and the attach
// reader's refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::page_assist::page_assist_encoding_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

TEST(PageAssistEncoding, AbsentValuesAreNullAndListsStayLists) {
  // Only `space` is set, so every other member looked for below is in its default-made state: null
  // for the single values and `[]` for the list.
  PageAssistStatusV1 status;
  status.space = "s1";
  const std::string json = json::write(status);
  // Each member is searched for as a fragment, so this check does not depend on the order of the
  // members or on those it does not name.
  for (const char* member : {R"("tab":null)", R"("page":null)", R"("model":null)", R"("selection":null)",
                             R"("suggestions":[])"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }

  PageAssistHistoryV1 history;
  // The time is a double, and a whole number keeps its `.0` when written, as the check on `past`
  // shows.
  history.conversations.push_back({"c2", "Title", "s1", 1'767'225'600'000.0});
  const std::string past = json::write_checked(history).value();
  EXPECT_NE(past.find(R"("updated_ms":1767225600000.0)"), std::string::npos) << past;
  // A time that is not a number is written null, and the rest of the history still goes out.
  for (const double time : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()}) {
    // Each pass starts from a fresh copy, so the finite entry `c2` stays first and the odd time is
    // the last of two conversations.
    PageAssistHistoryV1 odd = history;
    odd.conversations.push_back({"c1", "Title", "s1", time});
    const auto text = json::write_checked(odd);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, R"({"version":2,"conversations":[{"id":"c2","title":"Title","space":"s1",)"
                     R"("updated_ms":1767225600000.0},{"id":"c1","title":"Title","space":"s1","updated_ms":null}]})");
    // Null reads back as NaN for all three inputs, so an infinity does not survive the trip and
    // its sign is lost. The check uses `std::isnan` because a NaN compares unequal even to itself.
    const auto back = json::read<PageAssistHistoryV1>(*text, json::front_end);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(std::isnan(back->conversations.back().updated_ms));
  }

  PageStylesV1 styles;
  styles.tab = "t1";
  EXPECT_EQ(json::write(styles), R"({"version":2,"tab":"t1","site":null,"styles":[]})");
}

TEST(PageAssistEncoding, TheAttachReaderNamesWhatIsMissingOrUnknown) {
  // A row holds a reader, its input and the text expected back: the value written out again, or
  // `refused: ` and the message. In the positional row the tag is not counted, so
  // `["element","t"]` has length 1 where the variant needs 2.
  constexpr Row kRows[] = {
      {&read_argument_back<PageAssistAttachV1>, R"({"tab":"t"})", "refused: missing field `kind`"},
      {&read_argument_back<PageAssistAttachV1>, R"({"kind":"frame"})",
       "refused: unknown variant `frame`, expected one of `page`, `element`, `selection`"},
      {&read_argument_back<PageAssistAttachV1>, R"({"kind":"element","tab":"t","pick":"p"})",
       R"({"kind":"element","tab":"t","pick":"p"})"},
      // The positional form: the tag first, then the variant's fields.
      {&read_argument_back<PageAssistAttachV1>, R"(["element","t"])",
       "refused: invalid length 1, expected struct variant PageAssistAttachV1::Element with 2 elements"},
  };
  refusal_text::expect_rows(kRows);
}

}  // namespace nomvel::ipc::page_assist::page_assist_encoding_test
