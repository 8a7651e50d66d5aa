#include "nomvel/app/work_lead/blocks.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <variant>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace nomvel::app::work_lead {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 3> kDeterminers = {"this", "my", "the"};
constexpr std::array<std::string_view, 3> kBlockKindNames = {"checklist", "table", "calendar"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Maximal runs of ASCII letters, lower-cased; every other byte separates words.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (is_ascii_letter(c)) {
      word.push_back(static_cast<char>(c | 0x20));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_integer(const json& value) { return value.is_number_integer(); }

}  // namespace

std::optional<std::string> requested_block_kind(std::string_view request) {
  const std::vector<std::string> words = ascii_words(request);
  std::set<std::string_view> kinds;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (std::ranges::find(kDeterminers, words[i]) == kDeterminers.end()) continue;
    const auto kind = std::ranges::find(kBlockKindNames, words[i + 1]);
    if (kind != kBlockKindNames.end()) kinds.insert(*kind);
  }
  if (kinds.size() != 1) return std::nullopt;
  return std::string(*kinds.begin());
}

void BlockContext::admit_requested_block_kind(CanvasBlockAdmission admission, std::string_view request) {
  const std::optional<std::string> kind = requested_block_kind(request);
  std::optional<std::string> requested;
  if (admission.candidates && admission.candidates->empty()) {
    admission.kind_referenced = admission.kind_referenced && kind.has_value();
    if (admission.kind_referenced) requested = kind;
  }
  {
    // Written at every request, so a kind named by an earlier request does not linger.
    const std::scoped_lock lock(kind_mutex_);
    requested_kind_ = std::move(requested);
  }
  const std::scoped_lock lock(admission_mutex_);
  admission_ = std::move(admission);
}

bool BlockContext::block_tools_offered() const {
  const std::scoped_lock lock(admission_mutex_);
  return admission_.candidates && (!admission_.candidates->empty() || admission_.kind_referenced);
}

CanvasBlockAdmission BlockContext::admission() const {
  const std::scoped_lock lock(admission_mutex_);
  return admission_;
}

std::optional<std::string> BlockContext::requested_kind() const {
  const std::scoped_lock lock(kind_mutex_);
  return requested_kind_;
}

std::expected<void, std::string> BlockContext::record_private_block_input(std::string text) {
  const std::scoped_lock lock(inputs_mutex_);
  if (std::ranges::find(private_inputs_, text) != private_inputs_.end()) return {};
  if (private_inputs_.size() >= kPrivateBlockInputsMax ||
      text.size() > kPrivateBlockInputBytesMax - private_input_bytes_) {
    return std::unexpected(std::string(kPrivateBlockBudgetFullText));
  }
  private_input_bytes_ += text.size();
  private_inputs_.push_back(std::move(text));
  return {};
}

std::vector<std::string> BlockContext::private_block_inputs_snapshot() const {
  const std::scoped_lock lock(inputs_mutex_);
  return private_inputs_;
}

std::optional<BlockShape> block_shape(const core::work::WorkArtifactDataV1& data) {
  namespace cw = core::work;
  if (const auto* list = std::get_if<cw::WorkListData>(&data); list && list->style == cw::WorkListStyleV1::Todo) {
    return BlockShape{"checklist", "items"};
  }
  if (std::get_if<cw::WorkSheetData>(&data) != nullptr) return BlockShape{"table", "rows"};
  if (const auto* plan = std::get_if<cw::WorkPlanData>(&data); plan && plan->calendar) {
    return BlockShape{"calendar", "steps"};
  }
  return std::nullopt;
}

std::optional<BlockShape> block_shape(const core::resources::ResourceRecord& record) {
  const auto* object = std::get_if<core::resources::content::Object>(&record.draft.content);
  if (object == nullptr) return std::nullopt;
  return block_shape(object->object.data);
}

std::expected<core::resources::ResourceRecord, std::string> check_available_block(
    const core::resources::ResourceRecord& record) {
  if (record.trashed || !block_shape(record)) return std::unexpected(std::string(kNotAnAvailableBlockText));
  return record;
}

bool block_json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Signed and unsigned integers of one value are the same integer.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return is_integer(a) && is_integer(b) && a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !block_json_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!block_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::expected<json, std::string> merge_json_values(const json& base, const json& proposed, const json& current) {
  if (block_json_equal(proposed, base)) return current;
  if (block_json_equal(current, base)) return proposed;
  if (block_json_equal(current, proposed)) return proposed;
  if (base.is_object() && proposed.is_object() && current.is_object()) {
    // The objects' keys are held in key order, so the union is walked in key order too.
    std::set<std::string> keys;
    for (const json* object : {&base, &proposed, &current}) {
      for (auto it = object->begin(); it != object->end(); ++it) keys.insert(it.key());
    }
    const json null_value;
    const auto member = [&](const json& object, const std::string& key) -> const json& {
      const auto it = object.find(key);
      return it == object.end() ? null_value : *it;
    };
    json merged = json::object();
    for (const std::string& key : keys) {
      auto value = merge_json_values(member(base, key), member(proposed, key), member(current, key));
      if (!value) return value;
      if (!value->is_null()) merged[key] = std::move(*value);
    }
    return merged;
  }
  if (base.is_array() && proposed.is_array() && current.is_array() && base.size() == proposed.size() &&
      base.size() == current.size()) {
    json merged = json::array();
    for (std::size_t i = 0; i < base.size(); ++i) {
      auto value = merge_json_values(base[i], proposed[i], current[i]);
      if (!value) return value;
      merged.push_back(std::move(*value));
    }
    return merged;
  }
  return std::unexpected(std::string(kMergeConflictText));
}

json clone_without_key(const json& value, std::string_view key) {
  json copy = value;
  if (copy.is_object()) copy.erase(std::string(key));
  return copy;
}

std::string row_identity(const json& row) {
  if (!row.is_object()) return {};
  if (const auto title = row.find("title"); title != row.end() && title->is_string()) return title->get<std::string>();
  if (const auto cells = row.find("cells");
      cells != row.end() && cells->is_array() && !cells->empty() && cells->front().is_string()) {
    return cells->front().get<std::string>();
  }
  return {};
}

}  // namespace nomvel::app::work_lead
