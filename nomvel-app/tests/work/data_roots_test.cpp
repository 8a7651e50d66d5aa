/*
 * Checks that the file root accepts one assignment and reports the next as refused, while the lead
 * root takes the later value.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "nomvel/app/work/data_roots.hpp"

namespace data_roots_test {

using namespace nomvel::app::work_roots;

// Both roots are process-wide: this is the one test that assigns them.
TEST(WorkDataRoots, TheFileRootKeepsItsFirstFolderWhileTheLeadRootFollowsTheLatest) {
  // Both read as empty optionals until they are set, so these checks must come before the setters
  // below.
  EXPECT_EQ(work_files_private_root(), std::nullopt);
  EXPECT_EQ(work_lead_data_root(), std::nullopt);

  EXPECT_TRUE(set_work_files_private_root("/data/first"));
  EXPECT_FALSE(set_work_files_private_root("/data/second"));
  EXPECT_EQ(work_files_private_root(), std::filesystem::path("/data/first"));

  set_work_lead_data_root("/data/first");
  set_work_lead_data_root("/data/second");
  EXPECT_EQ(work_lead_data_root(), std::filesystem::path("/data/second"));
}

}  // namespace data_roots_test
