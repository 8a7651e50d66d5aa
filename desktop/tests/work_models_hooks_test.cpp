/*
 * Checks that a settings reader built before its store exists reports no value and a failed write,
 * then works through the store once its callback returns one.
 */
#include "nomvel/desktop/work_models_hooks.hpp"

#include <gtest/gtest.h>

#include <map>

#include "nomvel/app/ports/app_store_port.hpp"

namespace work_models_hooks_test {

using namespace nomvel;

// The application settings a store holds, with a refusal on call.
class SettingsStore final : public app::AppStorePort {
 public:
  std::optional<std::string> read_application_setting(std::string_view key) override {
    // The map compares plain `std::string` keys, so the view has to be copied into one before the
    // lookup.
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // Refusing before the map is touched keeps the earlier value, which the test's last check
    // relies on.
    if (refuse) return false;
    values[std::string(key)] = std::string(value);
    return true;
  }
  std::map<std::string, std::string> values;
  bool refuse = false;
};

TEST(WorkModelsSettingsReader, ReadsAndWritesThroughTheStoreOnceItIsUp) {
  std::shared_ptr<SettingsStore> opened;
  // `opened` is captured by reference so that the later assignment reaches this same reader; a
  // captured copy would stay null.
  desktop::StoreSettingsReader reader([&opened]() -> std::shared_ptr<app::AppStorePort> { return opened; });
  EXPECT_EQ(reader.read_setting("work.models.compatible.base"), std::nullopt) << "before the store is up";
  EXPECT_FALSE(reader.write_setting("work.models.compatible.base", "http://127.0.0.1:11434/v1"));

  // Kept as the concrete type, since `values` and `refuse` can't be reached through the port
  // pointer.
  auto store = std::make_shared<SettingsStore>();
  opened = store;
  EXPECT_TRUE(reader.write_setting("work.models.key.google", "valid"));
  EXPECT_EQ(store->values.at("work.models.key.google"), "valid");
  EXPECT_EQ(reader.read_setting("work.models.key.google"), "valid");
  store->refuse = true;
  EXPECT_FALSE(reader.write_setting("work.models.key.google", "invalid")) << "the store's refusal is passed on";
  EXPECT_EQ(store->values.at("work.models.key.google"), "valid");
}

}  // namespace work_models_hooks_test
