// Edges of the written and read forms that the record tests leave open: members read past and tags in the wrong
// case, positional bodies that are too short, empty lists and the preference's key flag.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::contract_edges_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

TEST(ContractEdges, ReadersOfTaggedCallRecords) {
  constexpr Row kRows[] = {
      // A member the variant does not declare is read past: the text still names "declined".
      {&read_argument_back<work::WorkSignedInV1>, R"({"kind":"declined","origin":"x"})", R"({"kind":"declined"})"},
      // Variant texts match byte for byte; a two-variant record lists both with "or".
      {&read_argument_back<work::WorkAccountEffectV1>, R"({"kind":"Update"})",
       "refused: unknown variant `Update`, expected `read` or `update`"},
      {&read_argument_back<time::TimeCall>, R"(["report",1])",
       "refused: invalid length 1, expected struct variant TimeCall::Report with 4 elements"},
      {&read_argument_back<time::TimeCall>, R"(["report",1,2,3])",
       "refused: invalid length 3, expected struct variant TimeCall::Report with 4 elements"},
  };
  refusal_text::expect_rows(kRows);
  // The update variant's own reader refuses a body without its fields.
  const std::string update = read_argument_back<work::WorkAccountEffectV1>(R"({"kind":"update"})");
  EXPECT_TRUE(update.starts_with("refused: ")) << update;
  EXPECT_EQ(update.find("unknown variant"), std::string::npos) << update;
}

TEST(ContractEdges, EmptyListsAndFlagsAreWritten) {
  EXPECT_EQ(json::write(zoom::ZoomResponse{zoom::zoom_response::Levels{}}), R"({"kind":"levels","levels":[]})");
  work::decision::WorkDecisionPreferenceV1 preference;
  preference.profile = "p";
  const std::string written = json::write(preference);
  EXPECT_NE(written.find(R"("typesafe_key_present":false)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("error":null)"), std::string::npos) << written;
}

}  // namespace nomvel::ipc::contract_edges_test
