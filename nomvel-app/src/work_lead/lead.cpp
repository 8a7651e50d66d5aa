/*
 * Holds the parts of a lead run that need no model call: counting and registering parts, building
 * the texts and limits a run starts from, and settling its outcome and usage. Two process-wide
 * registers sit behind function-local statics, each with its own mutex. One lists the identities
 * running now and is emptied through the claim's destructor; the other is a bounded journal of
 * starts. A start is journalled first, and the id it returns is what a later dispatch deadline is
 * attached to. Each change to the journal bumps a generation counter that waiters can watch.
 */
#include "nomvel/app/work_lead/lead.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>

#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

std::string_view lead_memory_kind_word(seams::MemoryKind kind) {
  switch (kind) {
    case seams::MemoryKind::Preference: return "preference";
    case seams::MemoryKind::Person: return "person";
    case seams::MemoryKind::Project: return "project";
    case seams::MemoryKind::Fact: return "fact";
  }
  // Reached only for a value outside the listed enumerators, which then reads as a plain fact.
  return "fact";
}

struct LeadActiveRuns {
  std::mutex mutex;
  std::vector<LeadRunIdentity> identities;
};
LeadActiveRuns& lead_active_runs() {
  static LeadActiveRuns runs;
  return runs;
}

// The generation is atomic and apart from the mutex, so a reader can wait on it without holding up
// writers of the entries.
struct LeadRunJournal {
  std::mutex mutex;
  std::deque<LeadRunStartEntry> entries;
  std::atomic<std::uint64_t> generation{0};
};
LeadRunJournal& lead_run_journal() {
  static LeadRunJournal journal;
  return journal;
}

// Called after the journal's mutex is released, so a thread woken here can lock the entries at
// once and find the change already made.
void lead_journal_changed(LeadRunJournal& journal) {
  journal.generation.fetch_add(1, std::memory_order_release);
  journal.generation.notify_all();
}

}  // namespace

// ---- the lead's shared state ----

bool LeadState::admit_part_start() {
  // parts_started never goes down here, so kPartsPerRun bounds all the parts a run ever starts,
  // not those running together. Releasing a part lowers parts_active alone and frees no new start.
  return with([](LeadStateData& data) {
    if (data.parts_started >= kPartsPerRun) return false;
    ++data.parts_started;
    ++data.parts_active;
    return true;
  });
}

void LeadState::release_active_part() {
  with([](LeadStateData& data) {
    if (data.parts_active > 0) --data.parts_active;
  });
}

std::uint32_t LeadState::active_part_count() {
  return with([](LeadStateData& data) { return data.parts_active; });
}

seams::PartSiteVerdict LeadState::register_part_site(seams::LeadTools& tools, std::string_view site,
                                                     std::string_view title) {
  // The check and the insertion share one with call, so the verdict is about the same registry the
  // entry joins. A refused site leaves the registry as it was; any other verdict adds an entry.
  return with([&](LeadStateData& data) {
    seams::PartSiteVerdict verdict = tools.check_part_site(data.part_registry, site, title);
    if (verdict.kind != seams::PartSiteVerdict::Kind::Refuse) {
      seams::PartRegistryEntry entry;
      entry.site = std::string(site);
      entry.title = std::string(title);
      data.part_registry.push_back(std::move(entry));
    }
    return verdict;
  });
}

std::shared_ptr<LeadRun> build_lead_context(LeadContextParts parts) {
  auto lead = std::make_shared<LeadRun>();
  // The limits are read before the next statement moves parts away, since the handle goes with it.
  lead->limits = parts.handle->with_core([](WorkRunCore& core) { return core.limits; });
  // Assigns through the base type, so the whole set of parts is moved in one step and no field has
  // to be named here.
  static_cast<LeadContextParts&>(*lead) = std::move(parts);
  return lead;
}

// ---- the pieces of the run's start ----

std::uint8_t run_code_of_check(cw::WorkCheck check) {
  return check ? kRunCheckAccepted : static_cast<std::uint8_t>(check.refusal());
}

std::uint8_t validate_run_request(const LeadRunRequest& request) {
  return run_code_of_check(cw::check_text_limit(request.text, kRunRequestTextMaxBytes));
}

// Joins the request and the decisions under their heading, each on a new line. Error 0 means the
// decisions cannot be written and error 1 that the joined text is too long. The size is taken in
// bytes after joining, so a request that fits alone can still fail with its decisions.
std::expected<std::string, std::uint8_t> build_lead_request_text(std::string_view request,
                                                                 const seams::AuthoredWork& work) {
  if (work.decisions_unwritable) return std::unexpected(std::uint8_t{0});
  std::string text(request);
  if (work.decisions) {
    text.push_back('\n');
    text.append(kDecisionsHeading);
    text.push_back('\n');
    text.append(*work.decisions);
  }
  if (text.size() > kLeadRequestTextMaxBytes) return std::unexpected(std::uint8_t{1});
  return text;
}

std::optional<std::string> block_kind_from_name(std::string_view request) { return requested_block_kind(request); }

std::vector<seams::RunInputItem> run_input_items(const seams::LeadContextSelection& selection,
                                                 const std::vector<std::string>& folders,
                                                 seams::RequestFolders& naming) {
  std::vector<seams::RunInputItem> items;
  const auto add = [&](std::string label, std::uint32_t count, std::uint8_t kind) {
    // A count of zero gives no item, so the list shows only inputs that are present.
    if (count != 0) items.push_back({std::move(label), count, kind});
  };
  add("Notes", selection.notes, 3);
  add("From this work", selection.work_items, 7);
  // Takes the larger of the two figures: 1 tab with 3 page addresses is shown as 3.
  add("Open tabs",
      std::max<std::uint32_t>(selection.tabs, static_cast<std::uint32_t>(selection.page_addresses.size())), 4);
  // A single folder is shown by its clipped display name with count 1; two or more are shown only
  // as a number, and none adds nothing.
  if (folders.size() == 1) {
    add(core::utf8::clip_with_ellipsis(naming.folder_display_name(folders.front()), kInputFolderNameBytes), 1, 5);
  } else if (!folders.empty()) {
    add("Folders", static_cast<std::uint32_t>(folders.size()), 5);
  }
  return items;
}

MemoryBlock build_memory_block(const std::vector<seams::RecalledMemory>& memories) {
  MemoryBlock block;
  for (const seams::RecalledMemory& memory : memories) {
    std::string line = "- " + memory.text + " (" + std::string(lead_memory_kind_word(memory.kind)) + ")\n";
    // Stops at the first line that does not fit instead of trying shorter ones, so kept is always
    // the length of an unbroken run from the front of the list. The whole line counts: "Likes tea"
    // as a preference becomes "- Likes tea (preference)" and a line feed, 25 bytes.
    if (block.text.size() + line.size() > kMemoryBlockMaxBytes) break;
    block.text += line;
    ++block.kept;
  }
  return block;
}

std::string assemble_work_text(std::string lookup, std::string_view folder_block, bool names_block_kind,
                               bool named_object) {
  // The pieces are joined with no separator, so each must carry its own line breaks.
  lookup.append(folder_block);
  if (names_block_kind) lookup.append(kCanvasBlocksParagraph);
  if (!named_object) lookup.append(kUnnamedWorkLine);
  return lookup;
}

// The shorter limit wins, and a carried deadline can only bring the end forward. With 90000 ms, 60
// s and a carried deadline 45 s after the start, the run ends at 45 s; without the carried one, at
// 60 s.
platform::Clock::time_point lead_run_deadline(platform::Clock::time_point start, std::chrono::milliseconds limit_ms,
                                              std::chrono::seconds limit_s,
                                              std::optional<platform::Clock::time_point> carried) {
  const std::chrono::steady_clock::duration limit =
      std::min<std::chrono::steady_clock::duration>(limit_ms, std::chrono::duration_cast<std::chrono::milliseconds>(limit_s));
  const platform::Clock::time_point deadline = start + limit;
  return carried ? std::min(deadline, *carried) : deadline;
}

std::optional<std::string> folder_inside_grants(WorkRunHandle& run, std::string_view folder) {
  const auto grants = run_folder_grants(run);
  if (!grants) return std::nullopt;
  for (const std::string& granted : grants->granted) {
    // The character after the grant must be a slash, unless the grant ends in one. With "/home/a"
    // granted, "/home/a/x" is inside, but "/home/ab" is not, as index 7 holds "b". The first grant
    // that matches is returned, even if a later one is narrower.
    const bool inside = folder == granted || (folder.size() > granted.size() && folder.starts_with(granted) &&
                                               (granted.ends_with('/') || folder[granted.size()] == '/'));
    if (inside) return granted;
  }
  return std::nullopt;
}

bool folder_already_answered(const std::vector<seams::FolderRequestResult>& results, std::string_view path) {
  return std::any_of(results.begin(), results.end(),
                     [&](const seams::FolderRequestResult& result) { return result.path == path; });
}

std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so callers never get an empty path.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

void take_in_request_words(WorkRunHandle& run, const LeadRunRequest& request, const seams::AuthoredWork& work) {
  remember_addresses_in_text(run, request.text);
  note_person_message(run, request.text);
  for (const std::string& allowed : work.allowed_site_answers) note_sites_in_text(run, allowed);
  for (const std::string& site : work.page_record_sites) {
    // Writes 0 only where the run holds no decision yet, so an earlier decision stands and a
    // repeated site changes nothing.
    if (run_site_decision(run, site) == kNoSiteDecision) set_run_site_decision(run, site, 0);
  }
  for (const std::string& address : request.selection.page_addresses) remember_addresses_in_text(run, address);
}

// ---- the process-wide registers ----

ActiveRunClaim::ActiveRunClaim(ActiveRunClaim&& other) noexcept : identity_(std::exchange(other.identity_, {})) {}

// An empty identity marks a claim that was moved from. It must return before locking:
// claim_active_run moves its claim into the result while still holding this same mutex, and the
// emptied temporary is destroyed there.
ActiveRunClaim::~ActiveRunClaim() {
  if (!identity_) return;
  LeadActiveRuns& runs = lead_active_runs();
  std::lock_guard lock(runs.mutex);
  const auto found = std::find(runs.identities.begin(), runs.identities.end(), *identity_);
  if (found != runs.identities.end()) runs.identities.erase(found);
}

// Looks for a duplicate before checking for room, so an identity already running gets
// AlreadyActive even when the register is full. The entry lasts as long as the returned claim,
// which the caller must therefore keep for the whole run.
std::expected<ActiveRunClaim, ActiveRunRefusal> claim_active_run(const LeadRunIdentity& identity) {
  LeadActiveRuns& runs = lead_active_runs();
  std::lock_guard lock(runs.mutex);
  if (std::find(runs.identities.begin(), runs.identities.end(), identity) != runs.identities.end()) {
    return std::unexpected(ActiveRunRefusal::AlreadyActive);
  }
  if (runs.identities.size() >= kActiveRunsMax) return std::unexpected(ActiveRunRefusal::Full);
  runs.identities.push_back(identity);
  return ActiveRunClaim(identity);
}

std::size_t active_run_count() {
  LeadActiveRuns& runs = lead_active_runs();
  std::lock_guard lock(runs.mutex);
  return runs.identities.size();
}

cw::ids::WorkCommandId journal_run_start(const LeadRunIdentity& identity, platform::Clock& clock) {
  LeadRunStartEntry entry{cw::ids::WorkCommandId::generate_at(work::wall_file_time(clock)), clock.wall_now_ms(),
                          identity, std::nullopt};
  // Copied out first because the entry is moved into the journal below.
  const cw::ids::WorkCommandId id = entry.id;
  LeadRunJournal& journal = lead_run_journal();
  {
    std::lock_guard lock(journal.mutex);
    // Drops the oldest start to make room, so the journal never grows past kRunJournalEntries.
    if (journal.entries.size() >= kRunJournalEntries) journal.entries.pop_front();
    journal.entries.push_back(std::move(entry));
  }
  lead_journal_changed(journal);
  return id;
}

bool register_run_dispatch(const cw::ids::WorkCommandId& start, platform::Clock::time_point deadline) {
  LeadRunJournal& journal = lead_run_journal();
  {
    std::lock_guard lock(journal.mutex);
    const auto found = std::find_if(journal.entries.begin(), journal.entries.end(),
                                    [&](const LeadRunStartEntry& entry) { return entry.id == start; });
    // The start may already have been pushed out by newer ones; then nothing changes and no waiter
    // is woken.
    if (found == journal.entries.end()) return false;
    found->dispatch_deadline = deadline;
  }
  lead_journal_changed(journal);
  return true;
}

std::optional<LeadRunStartEntry> find_run_start(const LeadRunIdentity& identity) {
  LeadRunJournal& journal = lead_run_journal();
  std::lock_guard lock(journal.mutex);
  // Searches from the newest entry, so an identity started several times yields its latest start.
  // The result is a copy, as the entry itself may be dropped once the lock is released.
  const auto found = std::find_if(journal.entries.rbegin(), journal.entries.rend(),
                                  [&](const LeadRunStartEntry& entry) { return entry.identity == identity; });
  if (found == journal.entries.rend()) return std::nullopt;
  return *found;
}

std::atomic<std::uint64_t>& run_journal_generation() { return lead_run_journal().generation; }

// ---- conclusion ----

void log_conclude_refused(std::uint8_t code) {
  base::write_work_diagnostic("work: phase=lead stage=conclude_refused error=" + std::to_string(code));
}

void log_terminal_write_refused(std::optional<std::uint8_t> code) {
  // No code is written as the word Conflict, while 0 is still printed as a number.
  base::write_work_diagnostic(std::string("work: phase=attempt stage=terminal_write_refused error=") +
                              (code ? std::to_string(*code) : std::string("Conflict")));
}

std::uint8_t outcome_after_part_settle(std::uint8_t outcome, const seams::RunPartView& part, bool out_of_time) {
  // A delivered part turns any outcome into 4. Without delivery only outcome 2 changes, and only
  // while time remains: 2 becomes 4, but 2 with out_of_time stays 2.
  if (part.delivered || (outcome == 2 && !out_of_time)) return 4;
  return outcome;
}

// Cuts each counter to its own limit, so limit minus usage cannot fall below zero afterwards. 1200
// tokens against a limit of 1000 become 1000, and the overrun is no longer known; smaller figures
// stay as they are.
void clamp_run_usage(WorkRunHandle& run) {
  run.with_core([](WorkRunCore& core) {
    core.tokens_used = std::min(core.tokens_used, core.limits.model_tokens);
    core.cost_used = std::min(core.cost_used, core.limits.cost_micro_usd);
    core.steps_used = std::min(core.steps_used, core.limits.operations);
  });
}

std::string unix_ms_text(platform::Clock& clock) { return std::to_string(clock.wall_now_ms()); }

}  // namespace nomvel::app::work_lead
