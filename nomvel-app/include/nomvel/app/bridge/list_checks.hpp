#pragma once
// Small membership checks that the desktop's extension code, the lead's model turn and the page assistant's status
// run over their own records, and the waker the desktop's Work run set-up hands on. Each check walks its list in
// order and answers at the first match.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::bridge {

using Id128 = std::array<std::uint8_t, 16>;

// An extension's record as its owner keeps it: states 1 and 2 are the active ones; an entry whose flag byte is set is
// not in force.
struct ExtensionRecordEntry {
  Id128 first{};
  Id128 second{};
  std::uint8_t flag = 0;
};
struct ExtensionRecord {
  Id128 id{};
  std::uint8_t state = 0;
  std::vector<ExtensionRecordEntry> entries;
};
struct ExtensionEntryRequest {
  Id128 a{};  // the record's identifier
  Id128 b{};  // the entry's second value
  Id128 c{};  // the entry's first value
};
bool any_active_record_holds_entry(std::span<const ExtensionRecord> records, const ExtensionEntryRequest& request);

// An entry the lead was offered, or the one its model chose.
struct OfferedEntry {
  std::string first;
  std::string second;
  nlohmann::json value;
};
// Numbers match only within their kind: an integer never equals a floating number of the same value. Objects match
// whatever their key order; arrays element by element in order.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);
bool any_entry_equals(std::span<const OfferedEntry> offered, const OfferedEntry& chosen);

// A site's stored style, as far as the status check reads it.
struct StoredStyleRecord {
  std::string id;
  std::string name;
  std::string site;
  std::string css;
  std::uint8_t enabled = 0;  // 1 when enabled
};
bool any_enabled_entry_named(std::span<const StoredStyleRecord> records, std::string_view name);

// The waker of a Work run: a 16-byte value, its text form and a callback shared by every clone. `wake` spends this
// hold (the last hold frees the callback); `wake_by_ref` keeps it.
class DesktopTaskWaker {
 public:
  using Callback = std::function<void(const Id128& value, std::string text)>;
  DesktopTaskWaker(Id128 value, std::string text, Callback callback);

  DesktopTaskWaker clone() const { return *this; }
  void wake() &&;
  void wake_by_ref() const;
  // How many holds share the callback; 0 once this one has been spent.
  long holds() const { return shared_.use_count(); }

 private:
  struct Shared {
    Id128 value;
    std::string text;
    Callback callback;
  };
  std::shared_ptr<const Shared> shared_;
};

}  // namespace nomvel::app::bridge
