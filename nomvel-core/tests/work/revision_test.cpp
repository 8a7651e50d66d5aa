/*
 * Pins the text form of a revision: a quoted decimal from 1 to `kMax`, with a single accepted
 * spelling for each value.
 */
#include <gtest/gtest.h>

#include "nomvel/core/work/revision.hpp"

namespace nomvel::core::work {
namespace work_revision_test {

TEST(WorkRevision, ReadsOnlyCanonicalDecimalText) {
  EXPECT_EQ(json::read<WorkRevision>(R"("7")", json::work_conventions)->value(), 7);
  EXPECT_EQ(json::read<WorkRevision>(R"("9223372036854775807")", json::work_conventions)->value(), WorkRevision::kMax);
  // `9223372036854775808` is one past the largest accepted value; `07` and `+7` would be second
  // spellings of 7.
  for (const char* bad : {R"("07")", R"("+7")", R"("0")", R"("-7")", R"("9223372036854775808")", R"("")",
                          R"(" 7")", R"("7.0")"}) {
    SCOPED_TRACE(bad);
    auto r = json::read<WorkRevision>(bad, json::work_conventions);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid Work revision");
  }
  // An unquoted 7 fails on its type, before the revision rule is applied.
  auto number = json::read<WorkRevision>("7", json::work_conventions);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid type: integer `7`, expected a string");
}

TEST(WorkRevision, WritesDecimalText) {
  EXPECT_EQ(json::write(*WorkRevision::from_value(42)), R"("42")");
  EXPECT_EQ(json::write(WorkRevision{}), R"("1")");
  EXPECT_FALSE(WorkRevision::from_value(0));
  // `next()` at the maximum gives no value and does not wrap.
  EXPECT_FALSE(WorkRevision::from_value(WorkRevision::kMax)->next());
}

}  // namespace
}  // namespace nomvel::core::work
