#pragma once
// A model row as the front-end's model lists show it: the row's texts and flags as they are, and its role byte
// (the model roles' order: lead, page, light, decision) as the name of the role it is shown under. The decision
// role has no list of its own: its models are shown with the lead's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::app::bridge {

struct ModelRow {
  std::string id;            // the catalogue id
  std::string display_name;  // as the list shows it
  std::string provider;      // the provider's name
  bool recommended = false;
  bool chosen = false;     // the person chose it for the role
  bool available = false;  // its provider can serve it now
  std::uint8_t role = 0;
  friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

struct ModelRowView {
  std::string id;
  std::string display_name;
  std::string provider;
  bool recommended = false;
  bool chosen = false;
  bool available = false;
  std::optional<std::string_view> role;  // none for a role byte past the table
  friend bool operator==(const ModelRowView&, const ModelRowView&) = default;
};

// 0 "lead", 1 "page", 2 "light", 3 "lead"; none for any other byte.
std::optional<std::string_view> model_role_name(std::uint8_t role);
ModelRowView model_row_view(const ModelRow& row);

}  // namespace nomvel::app::bridge
