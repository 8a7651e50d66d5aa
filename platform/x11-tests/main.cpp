#include <gtest/gtest.h>

#include "x11_session.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new nomvel::platform::x11_session::Session);
  return RUN_ALL_TESTS();
}
