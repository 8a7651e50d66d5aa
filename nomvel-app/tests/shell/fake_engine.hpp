#pragma once
// A deterministic engine: each operation answers the scripted byte and records which item it was asked about.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/engine_port.hpp"

namespace nomvel::app::test_support {

struct FakeEngine : EnginePort {
  std::uint8_t open_item_devtools(core::ids::ItemId item) override { return answer("devtools", item); }
  std::uint8_t stop_item_loading(core::ids::ItemId item) override { return answer("stop", item); }
  std::uint8_t print_item(core::ids::ItemId item) override { return answer("print", item); }
  bool runtime_restart_required() override { return restart_required; }
  std::uint8_t runtime_security_state() override { return security_state; }

  std::uint8_t answer(std::string call, core::ids::ItemId item) {
    calls.emplace_back(std::move(call), item);
    return byte;
  }

  std::uint8_t byte = kEngineQueued;
  bool restart_required = false;
  std::uint8_t security_state = 0;
  std::vector<std::pair<std::string, core::ids::ItemId>> calls;
};

}  // namespace nomvel::app::test_support
