#include "nomvel/engine/page_registry.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/view_cell.hpp"

namespace nomvel::engine {

namespace page_registry {

struct Registry {
  std::mutex mutex;
  ViewKeyMap<std::deque<SharedPageRecord>> views;
};
Registry& registry() {
  static Registry* records = new Registry;  // lives for the whole process, also past static destruction
  return *records;
}

std::optional<std::string> text_member(const nlohmann::json& entry, const char* key, bool& malformed) {
  const auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (!it->is_string()) {
    malformed = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace page_registry

void record_page(ViewKey view, PageRecord record) {
  auto shared = std::make_shared<const PageRecord>(std::move(record));
  SharedPageRecord released;  // a replaced record is released after the registry
  std::deque<SharedPageRecord> emptied;
  auto& registry = page_registry::registry();
  std::lock_guard lock(registry.mutex);
  if (registry.views.size() >= kPageRecordViewLimit && !registry.views.contains(view)) {
    for (auto& [key, ring] : registry.views) std::move(ring.begin(), ring.end(), std::back_inserter(emptied));
    registry.views.clear();
  }
  auto& ring = registry.views[view];
  const auto same = std::ranges::find_if(ring, [&](const SharedPageRecord& r) { return r->owner == shared->owner; });
  if (same != ring.end()) {
    released = std::move(*same);
    ring.erase(same);
  } else if (ring.size() == kPageRecordRing) {
    released = std::move(ring.front());
    ring.pop_front();
  }
  ring.push_back(std::move(shared));
}

SharedPageRecord latest_page_record(ViewKey view, std::uint64_t owner) {
  auto& registry = page_registry::registry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.views.find(view);
  if (it == registry.views.end()) return nullptr;
  for (auto record = it->second.rbegin(); record != it->second.rend(); ++record) {
    if ((*record)->owner == owner) return *record;
  }
  return nullptr;
}

void drop_page_records(ViewKey view) {
  std::deque<SharedPageRecord> dropped;
  auto& registry = page_registry::registry();
  std::lock_guard lock(registry.mutex);
  if (const auto it = registry.views.find(view); it != registry.views.end()) {
    dropped = std::move(it->second);
    registry.views.erase(it);
  }
}

std::optional<RecipeStep> resolve_page_element(const PageRecord& record, std::size_t index) {
  if (index >= record.elements.size()) return std::nullopt;
  auto step = recipe_step_from_node(record.elements[index].node);
  if (!step.text && !step.label) return std::nullopt;
  return step;
}

std::optional<std::vector<PageElement>> parse_page_elements(std::string_view answer) {
  if (!answer.starts_with("L:")) return std::nullopt;
  const auto parsed = nlohmann::json::parse(answer.substr(2), nullptr, false);
  if (!parsed.is_array() || parsed.size() > kPageElementLimit) return std::nullopt;
  std::vector<PageElement> elements;
  elements.reserve(parsed.size());
  for (const auto& entry : parsed) {
    if (!entry.is_object()) return std::nullopt;
    const auto role_it = entry.find("r");
    if (role_it == entry.end() || !role_it->is_string()) return std::nullopt;
    const auto role = snapshot_role_of_name(role_it->get<std::string>());
    if (!role) return std::nullopt;
    bool malformed = false;
    SnapshotNode node{*role, page_registry::text_member(entry, "t", malformed),
                      page_registry::text_member(entry, "a", malformed),
                      page_registry::text_member(entry, "h", malformed)};
    if (malformed) return std::nullopt;
    elements.push_back(PageElement{static_cast<std::uint16_t>(elements.size() + 1), std::move(node)});
  }
  return elements;
}

void read_page_elements(EngineHost& host, ViewKey view, std::uint64_t epoch,
                        std::move_only_function<void(std::optional<std::size_t>)> done) {
  const auto it = host.views().find(view);
  std::weak_ptr<ViewCell> cell = it == host.views().end() ? nullptr : it->second.cell;
  run_page_query(host, view, epoch, PageQuery{std::string(kPageElementsQuery), kQueryElements},
                 [view, epoch, cell, done = std::move(done)](std::optional<std::string> answer) mutable {
                   auto elements = answer ? parse_page_elements(*answer) : std::nullopt;
                   // A read that arrives after the document was replaced describes no page a recipe can reach.
                   const auto live = cell.lock();
                   const bool current = live && committed_document_state(*live).committed &&
                                        committed_document_state(*live).epoch == epoch;
                   std::optional<std::size_t> recorded;
                   if (elements && current) {
                     recorded = elements->size();
                     record_page(view, PageRecord{epoch, std::move(*elements)});
                   }
                   if (done) done(recorded);
                 });
}

std::vector<RecipeRequest> page_recipe_requests(const PageRecord& record, std::span<const RecipeStepRequest> steps) {
  std::vector<RecipeRequest> requests;
  std::vector<std::uint8_t> ids;
  for (const auto& step : steps.first(std::min(steps.size(), kMaxRecipeSteps))) {
    if (step.step_id == 0 || std::ranges::find(ids, step.step_id) != ids.end()) continue;
    const auto element = std::ranges::find_if(record.elements,
                                              [&](const PageElement& e) { return e.kind == step.element_kind; });
    if (element == record.elements.end()) continue;
    const auto index = static_cast<std::size_t>(element - record.elements.begin());
    if (!resolve_page_element(record, index)) continue;
    ids.push_back(step.step_id);
    requests.push_back(RecipeRequest{index, step.step_id});
  }
  return requests;
}

std::vector<std::uint8_t> placed_recipe_steps(std::string_view answer) {
  if (!answer.starts_with("M:")) return {};
  answer.remove_prefix(2);
  std::vector<std::uint8_t> placed;
  while (!answer.empty()) {
    const auto comma = answer.find(',');
    const auto id = core::read_canonical_decimal(answer.substr(0, comma));
    if (!id || *id == 0 || *id > 255) return {};
    placed.push_back(static_cast<std::uint8_t>(*id));
    if (comma == std::string_view::npos) break;
    answer.remove_prefix(comma + 1);
    if (answer.empty()) return {};
  }
  return placed;
}

void run_page_recipe(EngineHost& host, ViewKey view, std::uint64_t document, std::uint64_t owner,
                     std::span<const RecipeStepRequest> steps, std::uint8_t mode, PageRecipeAnswer answer) {
  const auto answer_empty = [&answer] {
    if (answer) answer({});
  };
  const auto it = host.views().find(view);
  if (it == host.views().end() || !it->second.cell) return answer_empty();
  const auto committed = committed_document_state(*it->second.cell);
  if (!committed.committed || committed.epoch != document) return answer_empty();
  const auto record = latest_page_record(view, owner);
  if (!record) return answer_empty();
  std::vector<SnapshotNode> snapshot;
  snapshot.reserve(record->elements.size());
  for (const auto& element : record->elements) snapshot.push_back(element.node);
  const auto recipe = build_page_recipe(snapshot, page_recipe_requests(*record, steps), mode != 0);
  if (!recipe) return answer_empty();
  std::string text(kMarksQueryPrefix);
  text += *recipe;
  const auto kind = page_query_kind_of(text).value_or(kQueryMarksStepped);
  run_page_query(host, view, owner, PageQuery{std::move(text), kind},
                 [answer = std::move(answer)](std::optional<std::string> placed) mutable {
                   if (answer) answer(placed ? placed_recipe_steps(*placed) : std::vector<std::uint8_t>{});
                 });
}

}  // namespace nomvel::engine
