#pragma once
// The page records of views: what the engine last read of a committed document's elements (their roles, their two
// texts, a link's address), kept process-wide by view so that a page recipe can be built on the UI thread without
// asking the page again. A record belongs to its owner, the navigation epoch of the document it was read from; a
// view keeps a short ring of its latest records (a newer read of the same owner replaces its record), and its
// records go with its page reader. A recipe run names its elements by their kind (the number the page gave the
// element in its read) and is carried out as a page query, so it reaches only the document it was built for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/engine/page_recipe.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

// Records kept per view, newest last.
inline constexpr std::size_t kPageRecordRing = 4;
// At this many views the registry is emptied before another view enters it.
inline constexpr std::size_t kPageRecordViewLimit = 4'096;
// Elements the page lists in one read; their texts arrive cut to one character more than a recipe keeps, so a cut
// still shows.
inline constexpr std::size_t kPageElementLimit = 1'024;

struct PageElement {
  std::uint16_t kind = 0;
  SnapshotNode node;
};

struct PageRecord {
  std::uint64_t owner = 0;
  std::vector<PageElement> elements;
};
using SharedPageRecord = std::shared_ptr<const PageRecord>;

// The view's ring takes the record; one of the same owner is replaced, the oldest of a full ring dropped.
void record_page(ViewKey view, PageRecord record);
// The latest record of the view for that owner.
SharedPageRecord latest_page_record(ViewKey view, std::uint64_t owner);
// Every record of the view (its page reader closed).
void drop_page_records(ViewKey view);

// The element's descriptor as a recipe step takes it: key, texts and target; none when the element is not in the
// record or its descriptor has neither text.
std::optional<RecipeStep> resolve_page_element(const PageRecord& record, std::size_t index);

// The page helper's answer to the elements read, numbered 1, 2, ... in the page's order; none for anything else
// than "L:" with an array of at most 1,024 objects, each with a known role "r" and optional string "t", "a", "h".
std::optional<std::vector<PageElement>> parse_page_elements(std::string_view answer);

// Reads the elements of the view's committed document (its epoch `epoch`) and records them under that epoch when
// the document is still committed on arrival; `done` gets the number of elements recorded, or none.
void read_page_elements(EngineHost& host, ViewKey view, std::uint64_t epoch,
                        std::move_only_function<void(std::optional<std::size_t>)> done);

// One step a recipe asks for: the element kind it acts on and the step's id (0 marks an empty slot).
struct RecipeStepRequest {
  std::uint16_t element_kind = 0;
  std::uint8_t step_id = 0;
  friend bool operator==(const RecipeStepRequest&, const RecipeStepRequest&) = default;
};
// The ids of the steps the page carried out; empty when nothing ran.
using PageRecipeAnswer = std::move_only_function<void(std::vector<std::uint8_t>)>;

// The recipe of the requested steps over the owner's latest record of the view: at most 12 steps, each on the first
// element of its kind, an id used once; a step whose element is missing or has no text makes no entry. Run as the
// page query "Q1:marks:" on the owner's document; a view no longer showing `document` is answered an empty list at
// once without touching the page.
void run_page_recipe(EngineHost& host, ViewKey view, std::uint64_t document, std::uint64_t owner,
                     std::span<const RecipeStepRequest> steps, std::uint8_t mode, PageRecipeAnswer answer);
// The requests that make entries, as nodes of the record for `build_page_recipe`.
std::vector<RecipeRequest> page_recipe_requests(const PageRecord& record, std::span<const RecipeStepRequest> steps);
// The step ids of the page's "M:" answer; empty for any other answer.
std::vector<std::uint8_t> placed_recipe_steps(std::string_view answer);

}  // namespace nomvel::engine
