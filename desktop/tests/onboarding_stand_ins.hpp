#pragma once
// The onboarding host and the web views' addresses as the onboarding commands read them from managed state; their
// own layers will provide them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/app_commands.hpp"

namespace onboarding_stand_ins {

struct Onboarding final : nomvel::desktop::OnboardingHostState {
  std::optional<std::string> address;
  bool done = false;
  std::optional<std::string> onboarding_address() const override { return address; }
  bool finished() const override { return done; }
};

struct Pages final : nomvel::desktop::WebviewAddresses {
  std::map<std::string, std::string, std::less<>> shown;
  std::optional<std::string> current_address(std::string_view label) const override {
    const auto found = shown.find(label);
    return found == shown.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
};

}  // namespace onboarding_stand_ins
