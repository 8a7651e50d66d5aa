/*
 * Checks how a ModelRow becomes a ModelRowView, pairing every listed role byte with three flag
 * patterns and comparing whole views, so that one wrong field fails the case.
 */
#include "nomvel/app/bridge/model_rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace model_rows_test {

using namespace nomvel::app::bridge;

TEST(ModelRowView, TheRoleByteBecomesItsNameAndEveryTextAndFlagIsCopiedToItsOwnField) {
  // Bytes 0 and 3 share a name, so the name alone does not tell which byte it came from. 4 is the
  // first byte without a name and 255 the largest one a byte can hold.
  const struct {
    std::uint8_t role;
    std::optional<std::string_view> name;
  } cases[] = {{0, "lead"}, {1, "page"}, {2, "light"}, {3, "lead"}, {4, std::nullopt}, {255, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.role));
    // Each flag set alone, so that a flag copied into another field shows.
    for (int flag = 0; flag < 3; ++flag) {
      // The three texts differ from one another, so a text copied into the wrong field shows too.
      const ModelRow row{.id = "gpt-6-luna",
                         .display_name = "Luna",
                         .provider = "openai",
                         .recommended = flag == 0,
                         .chosen = flag == 1,
                         .available = flag == 2,
                         .role = c.role};
      EXPECT_EQ(model_row_view(row), (ModelRowView{.id = "gpt-6-luna",
                                                   .display_name = "Luna",
                                                   .provider = "openai",
                                                   .recommended = flag == 0,
                                                   .chosen = flag == 1,
                                                   .available = flag == 2,
                                                   .role = c.name}));
    }
  }
}

}  // namespace model_rows_test
