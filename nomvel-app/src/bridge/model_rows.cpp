/*
 * Turns a stored model row into the view shown to the bridge, replacing the numeric role with its
 * name.
 */
#include "nomvel/app/bridge/model_rows.hpp"

#include <array>

namespace nomvel::app::bridge {

// Roles 0 and 3 both read "lead". A role of 4 or more gives no name, and the row's other fields
// are still shown.
std::optional<std::string_view> model_role_name(std::uint8_t role) {
  static constexpr std::array<std::string_view, 4> kNames = {"lead", "page", "light", "lead"};
  if (role >= kNames.size()) return std::nullopt;
  return kNames[role];
}

ModelRowView model_row_view(const ModelRow& row) {
  return ModelRowView{.id = row.id,
                      .display_name = row.display_name,
                      .provider = row.provider,
                      .recommended = row.recommended,
                      .chosen = row.chosen,
                      .available = row.available,
                      .role = model_role_name(row.role)};
}

}  // namespace nomvel::app::bridge
