/*
 * Answers the model's request to read one canvas block, and writes the short form in which a block
 * is first shown to it. run_block_tool narrows the candidates to a single block, cuts a window of
 * rows that fits the answer size, and then updates BlockRequestState. Those last steps run in a
 * fixed order: the text is admitted, the run is marked, the disclosure is recorded, and the rows
 * are noted in the ledger. describe_block_for_model keeps no state and tells the model when a read
 * is needed.
 */
#include "nomvel/app/work_lead/block_read.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/core/work/plain_text.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace cwk = core::work;
using nlohmann::json;

BlockToolAnswer refuse(std::string_view text) { return BlockToolAnswer{false, std::string(text)}; }

bool is_block_kind(std::string_view kind) { return kind == "checklist" || kind == "table" || kind == "calendar"; }

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> referenced_block_kind(std::string_view request_text) {
  return requested_block_kind(request_text);
}

std::optional<std::string> BlockRequestState::referenced_kind() const {
  std::scoped_lock lock(kind_lock_);
  return referenced_kind_;
}

bool BlockRequestState::admit_private_block_text(std::string text) {
  return inputs().record_private_block_input(std::move(text)).has_value();
}

void BlockRequestState::mark_run_private_input() {
  std::scoped_lock lock(mark_lock_);
  private_input_ = true;
}

bool BlockRequestState::private_input() const {
  std::scoped_lock lock(mark_lock_);
  return private_input_;
}

std::size_t BlockRequestState::private_text_count() const { return inputs().private_block_inputs_snapshot().size(); }

// Rows add up across reads of one revision: reading 0-9 and then 10-19 leaves 0-19. A different
// revision clears them first, since the old positions need not name the same rows.
void BlockRequestState::note_rows_read(const CanvasBlock& block, std::uint64_t offset, std::uint64_t returned) {
  std::scoped_lock lock(ledger_lock_);
  auto& entry = ledger_[block.id];
  if (entry.revision != block.revision) entry.rows.clear();
  for (std::uint64_t row = offset; row < offset + returned; ++row) entry.rows.insert(row);
  entry.revision = block.revision;
  entry.block = block;
}

// Handed out as a copy, so a later note_rows_read cannot change it under the caller.
std::optional<BlockLedgerEntry> BlockRequestState::ledger_entry(std::string_view block_id) const {
  std::scoped_lock lock(ledger_lock_);
  const auto found = ledger_.find(block_id);
  if (found == ledger_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<BlockToolAnswer> run_block_tool(std::string arguments, BlockReadServices& services,
                                                BlockRequestState& state) {
  auto args = nomvel::json::read<core::work::lead::ReadArgs>(arguments, cwk::kArtifactTreeReading);
  if (!args) co_return refuse(kBlockReadInvalidFields);
  // Only an omitted limit takes the default; an explicit 0 is refused.
  const std::uint64_t limit = args->limit.value_or(kBlockReadDefaultLimit);
  if (limit < 1 || limit > kBlockReadMaxLimit || args->offset > kBlockReadMaxOffset ||
      (args->kind && !is_block_kind(*args->kind)))
    co_return refuse(kBlockReadBadKindOrLimit);
  // A kind named in the request text does not stand in for these arguments, so this refuses before
  // looking at it.
  if (!args->kind && !args->id) co_return refuse(kBlockReadNameIt);
  const std::optional<std::string> referenced = state.referenced_kind();
  if (referenced && args->kind && *referenced != *args->kind) co_return refuse(kBlockReadOtherKind);

  BlockCandidates listed = co_await services.list_block_candidates();
  if (auto* refusal = std::get_if<std::string>(&listed)) co_return BlockToolAnswer{false, std::move(*refusal)};
  auto candidates = std::get<std::vector<std::string>>(std::move(listed));
  if (args->id) {
    // An id outside the listed candidates is refused before any load is tried.
    if (std::ranges::find(candidates, *args->id) == candidates.end()) co_return refuse(kBlockReadNotCandidate);
    candidates = {*args->id};
  }
  // With an id and no kind, the kind named in the request still filters the block below.
  const std::optional<std::string> effective = args->kind ? args->kind : referenced;

  std::vector<CanvasBlock> matches;
  for (auto& id : candidates) {
    // Awaited before each load, so a run stopped partway loads no further candidates.
    if (!co_await services.wait_run_tool_gate()) co_return refuse(kBlockReadRunStopped);
    BlockLoad loaded = co_await services.load_block_candidate(id);
    if (auto* refusal = std::get_if<std::string>(&loaded)) co_return BlockToolAnswer{false, std::move(*refusal)};
    auto* block = std::get_if<CanvasBlock>(&loaded);
    // Neither a refusal nor a block: this candidate is passed over and the search goes on.
    if (block == nullptr) continue;
    if (effective) {
      const auto shape = block_shape(block->data);
      if (!shape || shape->kind != *effective) continue;
    }
    matches.push_back(std::move(*block));
  }
  if (matches.empty()) co_return refuse(kBlockReadNoMatch);
  // Two matches are refused, never settled by taking the first.
  if (matches.size() > 1) co_return refuse(kBlockReadSeveral);
  const CanvasBlock& block = matches.front();
  // When no kind was given or named, the loop above has not tested the shape, so it is tested here
  // before its rows key is used.
  const auto shape = block_shape(block.data);
  if (!shape) co_return refuse(kBlockNotAvailable);

  auto written = cwk::write_work_artifact_data(block.data);
  if (!written) co_return refuse(kBlockReadCouldNotEncode);
  json data = json::parse(*written, nullptr, false);
  if (data.is_discarded() || !data.is_object()) co_return refuse(kBlockReadCouldNotEncode);
  // Remembered pictures are the program's own captures and never go to the model.
  strip_media_keys(data);
  const auto rows_at = data.find(std::string(shape->rows_key));
  if (rows_at == data.end() || !rows_at->is_array()) co_return refuse(kBlockReadInvalidRows);
  const json rows = std::move(*rows_at);
  const std::uint64_t count = rows.size();
  // An offset equal to the count is allowed: with 12 rows, offset 12 returns an empty window and
  // 13 is refused.
  if (args->offset > count) co_return refuse(kBlockReadPastEnd);

  json window = json::array();
  for (std::uint64_t row = args->offset; row < count && window.size() < limit; ++row) window.push_back(rows[row]);
  std::string answer;
  // Drops the last row until the whole answer fits, rebuilding it each time so that "returned"
  // matches the rows sent while "count" stays the full number. If 20 rows from offset 0 shrink to
  // 14, the next read starts at 14.
  for (;;) {
    const std::uint64_t returned = window.size();
    data[std::string(shape->rows_key)] = window;
    json object = {{"count", count},
                   {"data", data},
                   {"id", block.id},
                   {"kind", shape->kind},
                   {"offset", args->offset},
                   {"returned", returned},
                   {"revision", block.revision},
                   {"title", block.title}};
    answer = compact(object);
    if (answer.size() <= kBlockReadAnswerBytes) break;
    if (returned < 2) co_return refuse(kBlockReadRowTooLarge);
    window.erase(window.size() - 1);
  }
  const std::uint64_t returned = window.size();
  if (core::contains_private_key_block(answer)) co_return refuse(kBlockReadCredentials);
  // Admits the text of the whole block, not just of the window returned.
  if (!state.admit_private_block_text(cwk::work_artifact_plain_text(block.data)))
    co_return refuse(kBlockReadBudgetFull);
  state.mark_run_private_input();
  // A failure withholds the answer and leaves the ledger untouched, though the text is already
  // admitted and the run already marked.
  if (!co_await services.record_block_disclosure(block.id)) co_return refuse(kBlockReadNotRecorded);
  state.note_rows_read(block, args->offset, returned);
  co_return BlockToolAnswer{true, std::move(answer)};
}

std::string describe_block_for_model(const ModelBlock& block) {
  if (!is_block_kind(block.kind)) return {};
  const json& data = block.data;
  const json kind = data.is_object() && data.contains("kind") ? data["kind"] : json(nullptr);
  if (data.is_object()) {
    for (const char* key : {"rows", "items", "steps"}) {
      const auto found = data.find(key);
      if (found == data.end()) continue;
      // A list of rows is never sent inline, however short; the model gets the count and must read
      // the block.
      if (found->is_array())
        return compact(json{{"count", found->size()},
                            {"kind", kind},
                            {"read_required", true},
                            {"resource", block.resource},
                            {"revision", block.revision}});
      break;  // a first rows key that is no list does not fall through to the next
    }
  }
  // Reached when there is no rows list. A small block goes out whole, a larger one as a stub
  // without a count.
  std::string full = compact(json{{"data", data}, {"resource", block.resource}, {"revision", block.revision}});
  if (full.size() <= kModelBlockFullBytes) return full;
  return compact(
      json{{"kind", kind}, {"read_required", true}, {"resource", block.resource}, {"revision", block.revision}});
}

}  // namespace nomvel::app::work_lead
