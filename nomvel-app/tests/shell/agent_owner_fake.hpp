#pragma once
// The agent browser's lifecycle owner as a script: whether it proves its cleanup, and how often it was asked.

#include "nomvel/app/shell/page_lanes.hpp"

namespace nomvel::app::test_support {

struct ScriptedLifecycleOwner : AgentLifecycleOwner {
  bool prove_complete_cleanup(platform::Clock::time_point) override {
    ++asked;
    return proves;
  }
  bool proves = true;
  int asked = 0;
};

}  // namespace nomvel::app::test_support
