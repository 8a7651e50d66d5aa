#pragma once
// The recording compositor of the tests: every member call is written down in order and any member can be made to
// fail; the thread's dispatcher queue and the compositor's activation are counted and can fail too. The visual tree
// itself is the objects' own state, read back with the helpers below.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/composition.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "stage_rig.hpp"

namespace composition_rig {

namespace cmp = nomvel::engine::composition;
namespace wv2 = nomvel::platform::webview2;

class RecordingCalls final : public cmp::CompositionCalls {
 public:
  std::vector<std::string> log;
  std::set<std::string, std::less<>> failing;  // members refused with E_FAIL

  cmp::Hr admit(const cmp::CompositionObject&, std::string_view member) override {
    log.emplace_back(member);
    return failing.contains(member) ? wv2::E_FAIL : wv2::S_OK;
  }
  std::size_t count(std::string_view member) const {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), member));
  }
};

class RecordingController final : public cmp::DispatcherQueueController {};

class RecordingComposition final : public cmp::CompositionPlatform {
 public:
  std::shared_ptr<RecordingCalls> calls = std::make_shared<RecordingCalls>();
  bool fail_queue = false;
  bool fail_activation = false;
  std::vector<cmp::DispatcherQueueOptions> queue_options;
  std::vector<std::u16string> activated;
  std::vector<std::weak_ptr<cmp::DispatcherQueueController>> controllers;

  wv2::Result<std::shared_ptr<cmp::DispatcherQueueController>> CreateDispatcherQueueController(
      cmp::DispatcherQueueOptions options) override {
    queue_options.push_back(options);
    if (fail_queue) return std::unexpected(wv2::E_FAIL);
    auto controller = std::make_shared<RecordingController>();
    controllers.push_back(controller);
    return controller;
  }
  wv2::Result<std::shared_ptr<cmp::Compositor>> ActivateInstance(std::u16string_view class_name) override {
    activated.emplace_back(class_name);
    if (fail_activation) return std::unexpected(wv2::E_FAIL);
    return std::make_shared<cmp::Compositor>(calls);
  }
};

// The stage's UI thread with the recording compositor bound.
struct LayerThread {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  stage_rig::StageThread ui{loop};
  RecordingComposition composition;
  cmp::CompositionPlatformBinding bind{composition};
};

// The children of a container, bottom to top, as the derived type (none when one is of another type).
template <class T = cmp::Visual>
std::vector<const T*> children_of(const cmp::ContainerVisual& container) {
  std::vector<const T*> out;
  for (const auto& child : container.Children().items()) out.push_back(dynamic_cast<const T*>(child.get()));
  return out;
}

template <class T>
const T* animation_on(const cmp::CompositionObject& object, std::string_view property) {
  return dynamic_cast<const T*>(object.animation_of(property));
}

}  // namespace composition_rig
