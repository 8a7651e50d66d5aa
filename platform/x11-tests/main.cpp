/*
 * Runs this binary's share of the X11 cases and lets the rerun step decide the exit status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "piece_dealing.hpp"
#include "x11_session.hpp"

int main(int argc, char** argv) {
  // Copied first, since InitGoogleTest removes its own flags from argv.
  const std::vector<std::string> given(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (!nomvel::platform::x11_pieces::keep_dealt_piece()) return 1;
  ::testing::AddGlobalTestEnvironment(new nomvel::platform::x11_session::Session);
  const int status = RUN_ALL_TESTS();
  return nomvel::platform::x11_pieces::run_failed_again(given, status);
}
