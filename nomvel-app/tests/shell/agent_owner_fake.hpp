#pragma once
// The agent browser's lifecycle owner and its Work resource record as scripts.

#include "nomvel/app/shell/page_lanes.hpp"

namespace nomvel::app::test_support {

struct ScriptedLifecycleOwner : AgentLifecycleOwner {
  bool active() override { return is_active; }
  bool prove_complete_cleanup(platform::Clock::time_point) override {
    ++asked;
    return proves;
  }
  bool is_active = true;
  bool proves = true;
  int asked = 0;
};

// The record finishes after `steps_to_finish` steps (never when negative); `is_active` whether Work holds a resource.
struct ScriptedResources : AgentBrowserResources {
  bool active() override { return is_active; }
  void begin_shutdown() override { ++begun; }
  void step() override { ++steps; }
  bool finished() override { return steps_to_finish >= 0 && steps >= steps_to_finish; }
  bool waiting() override { return !finished(); }
  bool has_page() override { return page; }
  bool page_busy() override { return false; }
  bool has_pending_deadline() override { return false; }
  bool has_pending_cleanup_proof() override { return pending_proof; }
  bool prove_cleanup(platform::Clock::time_point) override { return proof_given; }
  void wait_while_page_busy(platform::Clock::time_point) override {}
  bool is_active = true;
  int steps_to_finish = 1;
  bool page = false;
  bool pending_proof = false;
  bool proof_given = true;
  int begun = 0;
  int steps = 0;
};

}  // namespace nomvel::app::test_support
