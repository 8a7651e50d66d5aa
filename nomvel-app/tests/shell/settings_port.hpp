#pragma once
// A store port that answers application settings from a map and logs every key asked, for the switch and launcher
// tests. `failing` stands for a store whose reads fail (the plain read then answers nothing), `failing_keys` for one
// whose reads of those keys alone fail.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app::test_support {

class SettingsPort final : public AppStorePort {
 public:
  std::optional<std::string> read_application_setting(std::string_view key) override {
    return read_application_setting_value(key).value_or(std::nullopt);
  }
  std::expected<std::optional<std::string>, ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view key) override {
    reads.emplace_back(key);
    if (failing || failing_keys.contains(std::string(key))) return std::unexpected(ApplicationSettingReadFailure::failed);
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> values;
  bool failing = false;
  std::set<std::string> failing_keys;
  std::vector<std::string> reads;
};

}  // namespace nomvel::app::test_support
