#include <gtest/gtest.h>

#include "piece_dealing.hpp"
#include "x11_session.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!nomvel::platform::x11_pieces::keep_dealt_piece()) return 1;
  ::testing::AddGlobalTestEnvironment(new nomvel::platform::x11_session::Session);
  return RUN_ALL_TESTS();
}
