// The Work store call: its gates and its dispatch to the Work storage operations.

#include "nomvel/store/hub/work_call.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/search.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/hub/work_record_media.hpp"
#include "nomvel/store/hub/work_runtime.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/store/resource_requests.hpp"
#include "nomvel/store/transaction.hpp"
#include "nomvel/store/work_settings.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::store {

using core::ids::ProfileId;
namespace req = core::work::store::request;
namespace answer = work_call_answer;

namespace work_call {

answer::Failure failed(std::uint8_t code) { return answer::Failure{code}; }
// A commit that failed leaves the outcome unknown to the caller: the store was unavailable for it.
answer::Failure failed(WorkStoreRefusal refusal) {
  if (refusal == WorkStoreRefusal::CommitFailed) return answer::Failure{kWorkCallUnavailable};
  // The enum value itself is the code of the answer, so renumbering WorkStoreRefusal changes what
  // callers receive.
  return answer::Failure{static_cast<std::uint8_t>(refusal)};
}

// The runtime session of this process: the owner recorded for the executions it starts.
core::work::ids::WorkRuntimeSessionId work_session(const StoreHubState& hub) {
  // The value comes from the process generation, so store_record_media can tell an execution of
  // this process from one with another owner.
  return core::work::ids::WorkRuntimeSessionId(hub.process_generation);
}

// The milliseconds since the storage actor started, on the monotonic clock; none past what 64 bits hold.
std::optional<std::int64_t> elapsed_since_start(StoreHubState& hub) {
  const auto elapsed = hub.clock->now() - hub.opened_at;
  // A clock reading before the start counts as no time passed.
  if (elapsed.count() < 0) return 0;
  // Whole seconds and the rest are split so that the range can be tested before multiplying: 1500
  // ms becomes 1 second and 500 ms, then 1500 again.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - seconds).count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // This rearranges seconds * 1000 + millis <= kMax so that the test itself cannot overflow.
  if (seconds.count() > (kMax - millis) / 1'000) return std::nullopt;
  return seconds.count() * 1'000 + millis;
}

// The id becomes 16 bytes, highest first: i = 0 takes the top byte of each half and i = 7 the
// lowest, with hi in bytes 0 to 7 and lo in 8 to 15. A different order would look up another
// record.
AgentArtifactId agent_artifact_id(const core::work::ids::WorkArtifactId& id) {
  AgentArtifactId bytes{};
  const core::Ulid value = id.value();
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value.hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(value.lo >> (56 - 8 * i));
  }
  return bytes;
}

// "file://" and the path made absolute and plain.
std::string file_location(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return "file://" + (error ? path : absolute.lexically_normal().string());
}

// Wall time stamps memories, while the time since the start uses the monotonic clock; the two must
// not be mixed.
std::int64_t wall_ms(StoreHubState& hub) { return hub.clock->wall_now_ms(); }

// The memories command of a personal request; none for the history window, which is no memories command.
std::optional<WorkMemoryCommand> memory_command(StoreHubState& hub,
                                                const core::work::personal::PersonalRequest& request) {
  namespace p = core::work::personal::personal_request;
  namespace m = work_memory_command;
  return std::visit(
      [&](const auto& r) -> std::optional<WorkMemoryCommand> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, p::ListMemories>) {
          return m::Query{r.work, r.words, r.page_size};
        } else if constexpr (std::is_same_v<R, p::RecallMemories>) {
          // Recalling is the same query as listing, but without a Work to narrow it.
          return m::Query{std::nullopt, r.words, r.page_size};
        } else if constexpr (std::is_same_v<R, p::Remember>) {
          // The time is taken here from the hub's clock; the request does not supply it.
          return m::Add{r.work, r.execution, r.id, r.text, wall_ms(hub), r.kind};
        } else if constexpr (std::is_same_v<R, p::EditMemory>) {
          return m::Edit{r.id, r.text, r.kind};
        } else if constexpr (std::is_same_v<R, p::ForgetMemory>) {
          return m::Forget{r.id};
        } else if constexpr (std::is_same_v<R, p::ForgetAllMemories>) {
          return m::ForgetAll{};
        } else if constexpr (std::is_same_v<R, p::MarkMemoriesUsed>) {
          return m::MarkUsed{r.ids, wall_ms(hub)};
        } else if constexpr (std::is_same_v<R, p::ContextConsent>) {
          return m::ContextConsent{r.work, r.source, r.decision};
        } else {
          // A new kind of personal request fails to compile here until it gets a branch, instead
          // of silently counting as no command.
          static_assert(std::is_same_v<R, p::WindowQuery> || std::is_same_v<R, p::RecentHistory>);
          return std::nullopt;
        }
      },
      request);
}

// The best matching pages of recent history, at most `count` of them (and never more than the store's 100).
WorkCallAnswer recent_history(StoreHubState& state, ProfileId profile,
                              const core::work::personal::personal_request::RecentHistory& search) {
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  // The present time comes from the hub's clock, like the other times in these calls.
  auto entries = query_recent_history(**connection, search.words, search.count,
                                      platform::now_unix_seconds(*state.clock));
  if (!entries) return failed(kWorkCallUnavailable);
  return answer::RecentHistory{std::move(*entries)};
}

// The newest visits from `start` up to `end` (excluded), at most one page of 200. History pages run newest first
// and know only a lower time bound, so pages are read back from the newest until the window's own rows fill one.
WorkCallAnswer history_window(StoreHub& hub, ProfileId profile, std::int64_t start, std::int64_t end) {
  std::vector<HistoryEntry> kept;
  // The first page has the lower bound but no cursor, so it starts at the newest visit.
  HistoryPageRequest page{"", start, std::nullopt, kWorkCallHistoryPage};
  for (;;) {
    auto entries = query_history_page(hub, profile, page);
    if (!entries) return failed(kWorkCallUnavailable);
    for (auto& entry : *entries) {
      // Rows at or after the end are passed over but still use up their page. If 150 of 200 rows
      // are too new, 50 are kept and the loop reads another page. Rows beyond a full answer are
      // dropped.
      if (entry.visited_at < end && kept.size() < kWorkCallHistoryPage) kept.push_back(std::move(entry));
    }
    // A page with fewer rows than asked for means nothing older is left above the lower bound, so
    // the loop ends even when the answer is not full.
    if (kept.size() == kWorkCallHistoryPage || entries->size() < kWorkCallHistoryPage) break;
    // The oldest row of this page is the cursor for the next. The page is full at this point, so
    // it has a last row.
    page.before = entries->back().id;
  }
  return answer::HistoryPage{std::move(kept)};
}

// The two history requests are answered first because they have no memories command; the rest are
// turned into one and run by a single function.
WorkCallAnswer personal(StoreHub& hub, StoreHubState& state, ProfileId profile, const req::Personal& personal) {
  if (const auto* window = std::get_if<core::work::personal::personal_request::WindowQuery>(&personal.request)) {
    return history_window(hub, profile, window->start, window->end);
  }
  if (const auto* search = std::get_if<core::work::personal::personal_request::RecentHistory>(&personal.request)) {
    return recent_history(state, profile, *search);
  }
  auto command = memory_command(state, personal.request);
  if (!command) return failed(kWorkCallInvalid);
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  WorkMemoryOutcome outcome = edit_work_memories(**connection, *command);
  // A refusal arrives inside the outcome, not as an error, so it must be taken out here or it
  // would be sent as a successful answer.
  if (const auto* refused = std::get_if<work_memory_outcome::Refused>(&outcome)) return failed(refused->refusal);
  return answer::Memories{std::move(outcome)};
}

// One of the per-site lists, after its change when the request carries one.
template <class Answer, class Setting, class Change>
WorkCallAnswer site_list(StoreHubState& state, ProfileId profile, Setting setting, const std::optional<Change>& change) {
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  // The setting function gets the change, if there is one, and returns the list, so reading and
  // changing share one path.
  auto sites = setting(**connection, change);
  if (!sites) return failed(sites.error());
  Answer answer;
  answer.sites = std::move(*sites);
  // Just the answer types that have a profile member get it filled; for the others this line is
  // not compiled.
  if constexpr (requires { answer.profile; }) answer.profile = profile;
  return answer;
}

// The preview of a recorded source: the text the run kept, which its own step already bounded.
answer::Source source_preview(const core::work::WorkEvidenceLink& link, std::string origin, std::string_view role,
                              std::string text, bool truncated, std::uint64_t bytes,
                              core::work::WorkEvidenceSourceV1 source) {
  core::work::WorkEvidencePreviewV1 preview;
  preview.link = link;
  preview.origin = std::move(origin);
  preview.role = std::string(role);
  preview.text = std::move(text);
  preview.truncated = truncated;
  preview.source_bytes = bytes;
  preview.source = std::move(source);
  return answer::Source{std::move(preview)};
}

// The extraction id of the link is sought in the Work's executions, first among provider searches,
// then files, pages and commands, and the first match decides. An id found in none of them is
// looked up in the agent work database. The source index counts from 1; for a file, page or
// command 1 is the one valid value.
WorkCallAnswer resolve_source(StoreHubState& state, const WorkCallOperations* operations, ProfileId profile,
                              const req::Evidence& evidence) {
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  auto executions = load_work_executions(**connection, evidence.work);
  if (!executions) return failed(executions.error());
  const auto& source = evidence.link.extraction_id;
  const std::uint16_t index = evidence.link.source_id;
  for (const auto& execution : *executions) {
    for (const auto& search : execution.fact.provider_evidence) {
      if (search.id != source) continue;
      const auto& citations = search.evidence.citations;
      // With three citations, 1 to 3 are valid, 4 is not found and 0 is an invalid request. The
      // check for 0 must come first, since index - 1 is used below.
      if (index == 0) return failed(kWorkCallInvalid);
      if (index > citations.size()) return failed(kWorkCallNotFound);
      const auto& citation = citations[index - 1];
      const auto parsed = url::parse(citation.url);
      if (!parsed) return failed(kWorkCallInvalid);
      auto text = core::work::search::provider_search_source_at(search.evidence, index - 1);
      // A citation without text still gives a preview, with its address and title and an empty
      // text.
      std::string shown = text ? std::move(*text) : std::string();
      // The size is taken before the text is moved away in the call below.
      const std::uint64_t bytes = shown.size();
      const auto& found = search.evidence;
      return source_preview(evidence.link, parsed->origin(), kSourceKindProviderSearch, std::move(shown), false, bytes,
                            core::work::WorkProviderSearchSource{found.provider, found.model, citation.url,
                                                                 citation.title, found.response_id,
                                                                 found.search_call_id});
    }
  }
  for (const auto& execution : *executions) {
    for (const auto& file : execution.fact.file_evidence) {
      if (file.id != source) continue;
      if (index != 1) return failed(kWorkCallNotFound);
      const auto& read = file.file;
      // The reported size is at least that of the text shown: a recorded 10 bytes with a text of
      // 40 gives 40. A larger recorded size stays, so a reader can see how much was cut.
      return source_preview(evidence.link, file_location(read.path), kSourceKindFile, read.text, read.truncated,
                            std::max<std::uint64_t>(read.bytes, read.text.size()),
                            core::work::WorkFileSource{read.path, read.name, read.kind});
    }
  }
  for (const auto& execution : *executions) {
    for (const auto& read : execution.fact.page_evidence) {
      if (read.id != source) continue;
      if (index != 1) return failed(kWorkCallNotFound);
      // The preview shows the origin of the page, so an address that does not parse cannot be
      // shown.
      const auto parsed = url::parse(read.page.url);
      if (!parsed) return failed(kWorkCallInvalid);
      auto preview = source_preview(evidence.link, parsed->origin(), kSourceKindPage, read.page.text,
                                    read.page.truncated, std::max<std::uint64_t>(read.page.bytes, read.page.text.size()),
                                    core::work::WorkNativeExtractionSource{});
      // A page preview alone also carries the full address as its link; source_preview takes no
      // such value, so it is added afterwards.
      preview.preview.link_destination = read.page.url;
      return preview;
    }
  }
  for (const auto& execution : *executions) {
    for (const auto& run : execution.fact.command_evidence) {
      if (run.id != source) continue;
      if (index != 1) return failed(kWorkCallNotFound);
      const auto& ran = run.command;
      // A command has no address of its own, so its working directory stands as the origin. The
      // exit, signal, time, size and digest travel with the source.
      return source_preview(evidence.link, file_location(ran.cwd), kSourceKindCommand, ran.text, ran.truncated,
                            std::max<std::uint64_t>(ran.bytes, ran.text.size()),
                            core::work::WorkCommandSource{ran.cwd, ran.command,
                                                          {ran.exit, ran.signal, ran.elapsed_ms, ran.bytes, ran.digest}});
    }
  }
  // The journal and the codec are dereferenced below, so a hub that was not given them must stop
  // here. The searches above work without them.
  if (operations == nullptr || !operations->agent_work.journal || !operations->agent_work.codec) {
    return failed(kWorkCallUnavailable);
  }
  const AgentWorkRules& rules = operations->agent_work;
  auto value = with_agent_work_database(state, [&](Connection& c) {
    return read_agent_work_record_value(AgentWorkStore{c, *rules.journal, *rules.codec}, profile,
                                        agent_artifact_id(source), index,
                                        [&](ProfileId p) { return agent_work_profile_retired(state, p); });
  });
  // Two layers can fail: the outer one is access to the database, the inner one the reading of the
  // record. Both are checked before the value is unwrapped.
  if (!value) return failed(static_cast<std::uint8_t>(value.error()));
  if (!*value) return failed(static_cast<std::uint8_t>(value->error()));
  return answer::RecordValue{std::move(**value)};
}

// The reference is followed from the Work to its execution, then to the attempt, the step and the
// extraction. A part that is missing gives not found, an extraction the step did not make is
// invalid, and a run no longer going is a mismatch. Nothing is stored until all of these checks
// have passed.
WorkCallAnswer store_record_media(StoreHubState& state, const WorkCallOperations* operations, ProfileId profile,
                                  const req::StoreRecordMedia& media) {
  const auto& ref = media.ref;
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  auto executions = load_work_executions(**connection, ref.work);
  if (!executions) return failed(executions.error());
  const auto execution = std::find_if(executions->begin(), executions->end(),
                                      [&](const WorkExecutionRecord& e) { return e.fact.id == ref.execution; });
  if (execution == executions->end()) return failed(kWorkCallNotFound);
  const auto& fact = execution->fact;
  const auto attempt = std::find_if(fact.attempts.begin(), fact.attempts.end(),
                                    [&](const auto& a) { return a.id == ref.attempt; });
  const auto step =
      std::find_if(fact.steps.begin(), fact.steps.end(), [&](const auto& s) { return s.id == ref.step; });
  // Both iterators are tested before the lines below read through them.
  if (attempt == fact.attempts.end() || step == fact.steps.end()) return failed(kWorkCallNotFound);
  // A picture belongs to an extraction the step made.
  if (std::find(step->artifacts.begin(), step->artifacts.end(), ref.extraction) == step->artifacts.end()) {
    return failed(kWorkCallInvalid);
  }
  // Pictures join only a run still under way in this process: the execution, its attempt and its step running, and
  // the execution not one that an earlier process left behind.
  using core::work::runtime::WorkExecutionStatus;
  if (fact.status != WorkExecutionStatus::Running || attempt->status != core::work::runtime::WorkAttemptStatus::Running ||
      step->status != core::work::runtime::WorkStepStatus::Running || execution->owner_session != work_session(state)) {
    return failed(kWorkCallMismatch);
  }
  // Storing a picture needs the sealer as well as the journal and codec; all three are
  // dereferenced for the provenance right after.
  if (operations == nullptr || !operations->agent_work.journal || !operations->agent_work.codec ||
      !operations->sealer) {
    return failed(kWorkCallUnavailable);
  }
  const RecordMediaProvenance provenance{*operations->agent_work.journal, *operations->agent_work.codec,
                                        *operations->sealer};
  // This is a view of the request's own bytes, not a copy, so the request must outlive the call
  // that stores them.
  const std::string_view png(reinterpret_cast<const char*>(media.picture.data()), media.picture.size());
  auto stored = store_work_record_media(state, provenance, profile, ref, png);
  if (!stored) return failed(stored.error());
  return answer::RecordMediaStored{};
}

// A picture is read only through the artifact that shows it: that artifact (or the person's edit of it) holds the
// reference, and the reference names the artifact's own profile, Work and execution, all before any byte is read.
WorkCallAnswer read_record_media(StoreHubState& state, ProfileId profile, const req::ReadRecordMedia& media) {
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  auto executions = load_work_executions(**connection, media.work);
  if (!executions) return failed(executions.error());
  // The artifact must be in the execution even when just the person's edit holds the picture; an
  // edit without its artifact does not count.
  const auto holding = [&](const core::work::runtime::WorkExecutionFact& fact) {
    const auto artifact = std::ranges::find(fact.artifacts, media.artifact, &core::work::artifact::WorkArtifactV1::id);
    if (artifact == fact.artifacts.end()) return false;
    if (core::work::holds_record_media(artifact->data, media.ref)) return true;
    // An edit counts when it belongs to this artifact and has edited data, so other state kept for
    // the artifact is passed over.
    return std::ranges::any_of(fact.user_artifacts, [&](const core::work::runtime::WorkArtifactUserState& user) {
      return user.artifact == media.artifact && user.edited_data &&
             core::work::holds_record_media(*user.edited_data, media.ref);
    });
  };
  const auto holder = std::ranges::find_if(*executions, [&](const auto& execution) { return holding(execution.fact); });
  if (holder == executions->end()) return failed(kWorkCallNotFound);
  // The owner is built from the calling profile, the requested Work and the execution that was
  // found, not from the reference, so the check below compares two independent statements of who
  // owns the picture.
  const core::work::WorkRecordMediaHolder owner{profile, media.work, holder->fact.id};
  if (const auto served = core::work::record_media_served_through(media.ref, owner); !served) {
    // Not found is passed on as such, and any other refusal becomes invalid.
    return failed(served == core::work::kNotFound ? kWorkCallNotFound : kWorkCallInvalid);
  }
  auto picture = read_work_record_media(state, profile, media.ref);
  if (!picture) return failed(picture.error());
  return answer::RecordMedia{std::move(*picture)};
}

// The media an earlier resource request stored, found through its receipt and read back whole.
WorkCallAnswer media_by_receipt(StoreHubState& state, ProfileId profile, const req::MediaByReceipt& media) {
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  auto receipt = read_resource_receipt(**connection, media.request_id);
  // A failed read of the receipt and a missing receipt give the same answer.
  if (!receipt || !*receipt) return failed(kWorkCallNotFound);
  // The receipt keeps the digest of the request it was written for, so the same request id with
  // other request bytes is a mismatch.
  if (!std::ranges::equal((*receipt)->digest, core::work::sha256_digest(media.request))) {
    return failed(kWorkCallMismatch);
  }
  auto record = read_user_resource(**connection, (*receipt)->resource_id);
  // A failed read, a missing record and a resource that is not media all end as null here and are
  // refused together as invalid.
  const auto* item =
      record && *record ? std::get_if<core::resources::content::Media>(&(*record)->draft.content) : nullptr;
  if (item == nullptr) return failed(kWorkCallInvalid);
  if (!state.data_dir || state.media_dir.empty()) return failed(kWorkCallNotFound);
  // The store:: prefix is needed: inside this namespace the plain name finds the function above
  // that serves artifacts, not the one that reads the file.
  auto bytes = store::read_record_media(state.media_dir, profile, item->asset.digest, kRecordMediaActorReadLimit);
  if (!bytes) return failed(kWorkCallNotFound);
  // The bytes must match the size in the resource record and the digest the caller expects, so a
  // file changed or cut short on disk is not handed out.
  if (bytes->size() != item->asset.bytes || core::work::sha256_hex(*bytes) != media.digest) {
    return failed(kWorkCallMismatch);
  }
  return answer::Media{item->asset, std::move(*bytes)};
}

// The Work an authoring answer reports deleted: a deletion, or a receipt of one (a replay included, so that
// pictures a failed removal left behind go with it).
std::optional<core::work::ids::WorkId> deleted_work(const WorkStoreReply& reply) {
  if (const auto* notice = std::get_if<WorkDeletionNotice>(&reply.value)) return notice->work;
  if (const auto* outcome = std::get_if<WorkAuthoringOutcome>(&reply.value); outcome && outcome->receipt.deleted) {
    return outcome->receipt.work;
  }
  return std::nullopt;
}

// The command runs in one transaction together with the session and the time that identify its
// caller. It is committed before any picture file is touched, since files cannot be rolled back.
WorkCallAnswer author(StoreHubState& state, const WorkCallOperations* operations, ProfileId profile,
                      const core::work::store::WorkStoreRequest& request) {
  const auto elapsed = elapsed_since_start(state);
  if (!elapsed) return failed(kWorkCallUnavailable);
  auto connection = check_profile_storage_writable(state, profile);
  if (!connection) return failed(kWorkCallUnavailable);
  if (operations == nullptr || !operations->apply_work_authoring_command) return failed(kWorkCallUnavailable);
  auto transaction = begin_store_transaction(**connection);
  if (!transaction) return failed(kWorkCallUnavailable);
  // The caller holds the time as measured on entry, before the transaction was opened.
  const WorkRunCaller caller{profile, work_session(state), *elapsed, *state.clock};
  auto applied = operations->apply_work_authoring_command(transaction->connection(), caller, request);
  if (!applied) return failed(applied.error());  // the transaction rolls back as it goes
  if (!transaction->commit()) return failed(kWorkCallUnavailable);
  // A failure to remove the pictures leaves them for the purge; the Work itself is gone either way.
  if (const auto work = deleted_work(*applied)) (void)delete_work_record_media(state, profile, *work);
  return answer::Authored{work_store_reply_to_core(request, std::move(*applied))};
}

}  // namespace work_call

// The set is built on the first call and shared afterwards. C++ runs the initializer of a local
// static once even with several threads, and the const object is not changed later.
std::shared_ptr<const WorkCallOperations> store_work_call_operations() {
  static const auto operations = [] {
    WorkCallOperations own;
    own.apply_work_authoring_command = [](Connection& transaction, const WorkRunCaller& caller,
                                          const core::work::store::WorkStoreRequest& request) {
      return apply_work_authoring_command(transaction, caller, request);
    };
    return std::make_shared<const WorkCallOperations>(std::move(own));
  }();
  return operations;
}

std::shared_ptr<const WorkCallOperations> store_work_call_operations_with(
    AgentWorkRules agent_work, std::shared_ptr<const ArchivedSourceSealer> sealer) {
  // This is a copy of the shared set, so adding the rules and the sealer does not change what
  // other holders of the default see.
  WorkCallOperations operations = *store_work_call_operations();
  operations.agent_work = std::move(agent_work);
  operations.sealer = std::move(sealer);
  return std::make_shared<const WorkCallOperations>(std::move(operations));
}

core::work::store::WorkStoreReply work_store_reply_to_core(const core::work::store::WorkStoreRequest& request,
                                                           WorkStoreReply reply) {
  namespace out = core::work::store::reply;
  namespace settlement = core::work::settlement;
  using Core = core::work::store::WorkStoreReply;
  return std::visit(
      [&](auto& r) -> Core {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, WorkAuthoringOutcome>) {
          return out::AuthoringApplied{std::move(r.receipt)};
        } else if constexpr (std::is_same_v<R, WorkEnvironmentOutcome>) {
          return out::Environment{std::move(r.reply)};
        } else if constexpr (std::is_same_v<R, WorkSettlementReply>) {
          // The answer to a started attempt needs the ids, which come from the request, and the
          // time left, which comes from the reply. Without both the settlement counts as merely
          // recorded.
          const auto* runtime = std::get_if<req::Runtime>(&request.kind());
          if (r.admitted_ms_left && runtime) {
            if (const auto* started = std::get_if<settlement::AttemptStarted>(&runtime->settlement)) {
              return out::AttemptStarted{r.projection.work.revision, started->execution, started->attempt,
                                         *r.admitted_ms_left};
            }
            // A delegated start is a different settlement type but gives the same answer.
            if (const auto* started = std::get_if<settlement::DelegatedAttemptStarted>(&runtime->settlement)) {
              return out::AttemptStarted{r.projection.work.revision, started->execution, started->attempt,
                                         *r.admitted_ms_left};
            }
          }
          return out::Recorded{r.projection.work.revision};
        } else if constexpr (std::is_same_v<R, WorkRunCommandReply>) {
          // A public read also tells the caller whether the reply is a replay; the other run
          // commands drop that flag.
          if (r.kind == WorkRunReplyKind::PublicReadBegun) {
            return out::PublicReadAdmitted{std::move(r.projection), std::move(r.receipt), r.replayed};
          }
          return out::ExecutionApplied{std::move(r.projection), std::move(r.receipt)};
        } else if constexpr (std::is_same_v<R, core::work::runtime::WorkRuntimeProjection>) {
          return out::Projection{std::move(r)};
        } else if constexpr (std::is_same_v<R, WorkDeletionNotice>) {
          // The deletion notice names the Work but no revision, so the revision comes from the
          // request. If the request is not a deletion, a default one is used.
          const auto* deletion = std::get_if<req::DeleteWork>(&request.kind());
          return out::Deleted{r.work, deletion ? deletion->expected : core::work::WorkRevision()};
        } else if constexpr (std::is_same_v<R, core::work::WorkSnapshot>) {
          return out::Snapshot{std::move(r)};
        } else if constexpr (std::is_same_v<R, std::vector<core::work::WorkRevision>>) {
          return out::PlanHistory{std::move(r)};
        } else if constexpr (std::is_same_v<R, core::work::WorkPlanRevision>) {
          return out::Plan{std::move(r)};
        } else {
          // The compiler stops here if a new kind of reply has no branch of its own.
          static_assert(std::is_same_v<R, WorkListPage>);
          return out::Page{std::move(r.works), std::move(r.next)};
        }
      },
      reply.value);
}

// An answer that is not a failure gives no code, so callers can test the result directly.
std::optional<std::uint8_t> work_call_failure(const WorkCallAnswer& answer) {
  if (const auto* failure = std::get_if<answer::Failure>(&answer)) return failure->code;
  return std::nullopt;
}

// The gates run in a fixed order: the request itself, the hub state, the profile, then recovery. A
// malformed request is therefore reported as such even when the store is unavailable. The branches
// rely on these checks and on the state being present.
WorkCallAnswer serve_work_store_call(StoreHub& hub, ProfileId profile,
                                     const core::work::store::WorkStoreRequest& request) {
  namespace wc = work_call;
  if (const auto check = core::work::store::validate_work_record(request); !check) {
    return wc::failed(static_cast<std::uint8_t>(check.refusal()));
  }
  StoreHubState* state = hub.hub_state();
  if (state == nullptr) return wc::failed(kWorkCallUnavailable);
  if (!state->profile_registry.contains(profile) || state->degraded_profiles.contains(profile)) {
    return wc::failed(kWorkCallProfileRefused);
  }
  if (state->recovery_reason) return wc::failed(kWorkCallUnavailable);
  // The pointer may be null and is passed on as it is; the branches that need the operations check
  // it themselves.
  const WorkCallOperations* operations = state->work_call_operations.get();
  return std::visit(
      [&](const auto& kind) -> WorkCallAnswer {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, req::Personal>) {
          return wc::personal(hub, *state, profile, kind);
        } else if constexpr (std::is_same_v<K, req::SiteAccess>) {
          std::optional<WorkSiteAccessChange> change;
          // Without a host there is no change and the call just returns the list, so the access
          // value of the request is ignored.
          if (kind.host) change = WorkSiteAccessChange{*kind.host, kind.access};
          return wc::site_list<answer::SiteAccess>(*state, profile, &work_site_access_setting, change);
        } else if constexpr (std::is_same_v<K, req::ScreenshotSites>) {
          std::optional<WorkScreenshotAccessChange> change;
          // As with site access, a request without an origin reads the list and ignores the allow
          // value.
          if (kind.origin) change = WorkScreenshotAccessChange{*kind.origin, kind.allow};
          return wc::site_list<answer::ScreenshotSites>(*state, profile, &work_screenshot_access_setting, change);
        } else if constexpr (std::is_same_v<K, req::Evidence>) {
          return wc::resolve_source(*state, operations, profile, kind);
        } else if constexpr (std::is_same_v<K, req::StoreRecordMedia>) {
          return wc::store_record_media(*state, operations, profile, kind);
        } else if constexpr (std::is_same_v<K, req::ReadRecordMedia>) {
          return wc::read_record_media(*state, profile, kind);
        } else if constexpr (std::is_same_v<K, req::MediaByReceipt>) {
          return wc::media_by_receipt(*state, profile, kind);
        } else if constexpr (std::is_same_v<K, req::ContextLookup>) {
          // No Work table of the profile holds what a context lookup asks for.
          return wc::failed(kWorkCallInvalid);
        } else {
          // The remaining kinds go to the authoring command with the whole request, because the
          // conversion of its reply reads the request again.
          return wc::author(*state, operations, profile, request);
        }
      },
      request.kind());
}

WorkDocumentAdmission submit_work_document_command(StoreClient& client, ProfileId profile,
                                                   core::work::store::WorkStoreRequest request,
                                                   std::move_only_function<void(WorkCallAnswer)> done) {
  // The request is shared because both the queued work and the submitting call below read it.
  // Copying the pointer into the work keeps the request alive for as long as that work exists,
  // even after this function has returned.
  auto checked = std::make_shared<const core::work::store::WorkStoreRequest>(std::move(request));
  std::optional<CommandWork> serve(
      [profile, checked, done = std::move(done)](StoreHub& hub) mutable {
        WorkCallAnswer answer = serve_work_store_call(hub, profile, *checked);
        if (done) done(std::move(answer));
      });
  // This calls another overload, which takes the checked request and the work. The work is passed
  // as a named optional, so the callee can see whether it is still there.
  return submit_work_document_command(client, *checked, serve);
}

}  // namespace nomvel::store
