#include "nomvel/app/work_lead/selection_steps.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

std::vector<std::string> requested_record_names(const nlohmann::json* records) {
  std::vector<std::string> names;
  if (records == nullptr || !records->is_array()) return names;
  for (const nlohmann::json& item : *records) {
    if (names.size() == kRequestedRecordNames) break;
    if (!item.is_string()) continue;
    names.push_back(core::utf8::clip_with_ellipsis(core::utf8::trim_white_space(item.get_ref<const std::string&>()),
                                                   kRequestedRecordNameBytes));
  }
  return names;
}

std::vector<std::string> label_names(const nlohmann::json& items) {
  std::vector<std::string> names;
  if (!items.is_array()) return names;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name != item.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

bool is_top_level_entry(std::string_view name) { return name.find('/') == std::string_view::npos; }

}  // namespace nomvel::app::work_lead
