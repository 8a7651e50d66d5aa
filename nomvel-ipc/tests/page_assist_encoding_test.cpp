// The written form of the page assistant's status, history and styles where values are absent, and the attach
// reader's refusals.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::page_assist::page_assist_encoding_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

TEST(PageAssistEncoding, AbsentValuesAreNullAndListsStayLists) {
  PageAssistStatusV1 status;
  status.space = "s1";
  const std::string json = json::write(status);
  for (const char* member : {R"("tab":null)", R"("page":null)", R"("model":null)", R"("selection":null)",
                             R"("suggestions":[])"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }

  PageAssistHistoryV1 history;
  history.conversations.push_back({"c2", "Title", "s1", 1'767'225'600'000.0});
  const std::string past = json::write_checked(history).value();
  EXPECT_NE(past.find(R"("updated_ms":1767225600000.0)"), std::string::npos) << past;
  // A time that is not a number has no JSON text: the history is refused, never sent with a null in its place.
  history.conversations.push_back({"c1", "Title", "s1", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(json::write_checked(history).error().message, "non-finite real in field `updated_ms`");

  PageStylesV1 styles;
  styles.tab = "t1";
  EXPECT_EQ(json::write(styles), R"({"version":2,"tab":"t1","site":null,"styles":[]})");
}

TEST(PageAssistEncoding, TheAttachReaderNamesWhatIsMissingOrUnknown) {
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
