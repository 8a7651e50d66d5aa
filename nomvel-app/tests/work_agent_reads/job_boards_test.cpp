/*
 * Checks which addresses count as job boards and that a plain read of one is turned into a
 * collection of open positions, while other reads pass through unchanged.
 */
#include "nomvel/app/work_agent_reads/job_boards.hpp"

#include <gtest/gtest.h>

#include <string>

namespace job_boards_test {

using namespace nomvel::app::work_agent_reads;
namespace rt = nomvel::core::work::runtime;

TEST(JobBoards, HostsMatchOverHttpsWithAnySubdomain) {
  struct Row {
    std::string address;
    bool board;
  };
  // Running every row for every listed host means a host added to the list is covered without a
  // new test.
  for (const std::string_view host : kJobBoardHosts) {
    const std::string h(host);
    // The scheme matches in any case but must be https. A subdomain needs its dot, so `x` directly
    // before the host fails, and so does a longer name that merely begins with the host.
    const Row rows[] = {
        {"https://" + h + "/acme", true}, {"https://jobs." + h + "/x", true}, {"HTTPS://" + h + "/x", true},
        {"http://" + h + "/x", false},    {"https://x" + h + "/x", false},    {"https://" + h + ".example/x", false},
        {"not a url " + h, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.address);
      EXPECT_EQ(is_job_board_url(row.address), row.board);
    }
  }
}

TEST(JobBoards, APlainReadGathersOpenPositions) {
  const std::string board = "https://" + std::string(kJobBoardHosts[1]) + "/acme";
  // Plain means that the middle field, the goal, is empty. The page text asked for is given up for
  // the collection, as the check on `verbatim` below shows.
  rt::step_kind::Read plain{board, std::nullopt, std::string("the page text")};
  const rt::step_kind::Read read = apply_job_board_default(plain);
  ASSERT_TRUE(read.collection.has_value());
  EXPECT_EQ(read.collection->title, "Open positions");
  EXPECT_EQ(read.collection->max_items, 32);
  ASSERT_EQ(read.collection->columns.size(), 2u);
  EXPECT_EQ(read.collection->columns[0].name, "location");
  EXPECT_EQ(read.collection->columns[1].name, "url");
  for (const auto& column : read.collection->columns) {
    EXPECT_FALSE(column.required);
    EXPECT_EQ(column.extraction, nomvel::core::work::collection::WorkBrowseExtraction::Verbatim);
  }
  EXPECT_FALSE(read.verbatim.has_value());

  // A goal, a collection of its own, or another site: unchanged.
  const rt::step_kind::Read goal{board, std::string("find the jobs in Oslo"), std::nullopt};
  EXPECT_EQ(apply_job_board_default(goal), goal);
  rt::step_kind::Read own = plain;
  // Differs from `plain` only by having a collection, and even one without columns is kept.
  own.collection = nomvel::core::work::collection::WorkBrowseCollection{"Mine", {}, 4};
  EXPECT_EQ(apply_job_board_default(own), own);
  const rt::step_kind::Read other{"https://example.com/jobs", std::nullopt, std::string("text")};
  EXPECT_EQ(apply_job_board_default(other), other);
}

}  // namespace job_boards_test
