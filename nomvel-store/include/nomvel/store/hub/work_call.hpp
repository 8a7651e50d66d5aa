#pragma once
// The Work store call: the one command through which the Work side reaches the Work tables of a profile's own
// database. The storage actor checks the request again, checks the profile and the store's mode, and dispatches by
// the request's kind: the person's memories, the history window and the search of recent history, the per-site
// access and screenshot lists, media found through a resource request's receipt, the resolution of a cited source,
// record media, and every other kind to the Work authoring entry inside a transaction, whose answer becomes the
// contract's reply. Every failure is a one-byte code in the answer; nothing is logged.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work/store_reply.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/agent_work_commands.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/work_record_media.hpp"
#include "nomvel/store/hub/work_requests.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/work_memories.hpp"

namespace nomvel::store {

class StoreHub;
struct StoreHubState;

// The failure codes of the call's own gates.
inline constexpr std::uint8_t kWorkCallNotFound = 3;
inline constexpr std::uint8_t kWorkCallProfileRefused = 4;  // not registered, or degraded
inline constexpr std::uint8_t kWorkCallUnavailable = 5;     // session recovery, the database refused, a failed commit
inline constexpr std::uint8_t kWorkCallInvalid = 0;
inline constexpr std::uint8_t kWorkCallMismatch = 2;
// A history window is read as one page of at most this many rows.
inline constexpr std::uint32_t kWorkCallHistoryPage = 200;

inline constexpr std::string_view kSourceKindProviderSearch = "provider_search";
inline constexpr std::string_view kSourceKindFile = "file";
inline constexpr std::string_view kSourceKindCommand = "command";
inline constexpr std::string_view kSourceKindPage = "page";

// The operations the call hands requests to without serving them itself. The store's own are installed when the hub
// is built; the agent journal's rules come from the program's set-up, and without them cited agent records and
// record pictures answer failure 5.
struct WorkCallOperations {
  // Runs on the open transaction of the profile's connection; the call commits. The store's own entry unless a fault
  // must be injected.
  std::function<WorkStoreResult<WorkStoreReply>(Connection& transaction, const WorkRunCaller& caller,
                                                const core::work::store::WorkStoreRequest& request)>
      apply_work_authoring_command;
  // The agent journal's rules, for the record values of cited agent artifacts and the proof that a picture belongs
  // to an extraction.
  AgentWorkRules agent_work;
  std::shared_ptr<const ArchivedSourceSealer> sealer;
};

// The store's own operations with the agent journal's rules and sealer, as the program's set-up installs them.
std::shared_ptr<const WorkCallOperations> store_work_call_operations_with(
    AgentWorkRules agent_work, std::shared_ptr<const ArchivedSourceSealer> sealer);

// The contract's reply to an authoring-path request: each store answer as the reply of its kind; a settlement
// that admitted an attempt names that attempt, which only `request` carries.
core::work::store::WorkStoreReply work_store_reply_to_core(const core::work::store::WorkStoreRequest& request,
                                                           WorkStoreReply reply);

namespace work_call_answer {
struct Memories {
  WorkMemoryOutcome outcome;
};
struct HistoryPage {
  std::vector<HistoryEntry> entries;
};
struct RecentHistory {
  std::vector<RecentHistoryEntry> entries;
};
struct SiteAccess {
  std::vector<core::work::WorkSiteEntryV1> sites;
};
// The profile whose list it is rides along, so the caller can tell an answer meant for another profile.
struct ScreenshotSites {
  std::vector<core::work::WorkScreenshotSiteV1> sites;
  core::ids::ProfileId profile;
};
// A resolved citation as the person is shown it: its role ("provider_search", "file" or "command"), where it came
// from, the text the run recorded, and the record of the step that produced it.
struct Source {
  core::work::WorkEvidencePreviewV1 preview;
  friend bool operator==(const Source&, const Source&) = default;
};
struct RecordValue {
  AgentWorkRecordValue value;
};
struct RecordMedia {
  Bytes picture;
};
struct RecordMediaStored {};
// Media found through the receipt of the resource request that stored it.
struct Media {
  core::resources::MediaAssetV1 asset;
  std::string bytes;
};
struct Authored {
  core::work::store::WorkStoreReply reply;
};
struct Failure {
  std::uint8_t code = 0;
};
}  // namespace work_call_answer
using WorkCallAnswer =
    std::variant<work_call_answer::Memories, work_call_answer::HistoryPage, work_call_answer::RecentHistory,
                 work_call_answer::SiteAccess, work_call_answer::ScreenshotSites, work_call_answer::Source,
                 work_call_answer::RecordValue, work_call_answer::RecordMedia, work_call_answer::RecordMediaStored,
                 work_call_answer::Media, work_call_answer::Authored, work_call_answer::Failure>;

// The failure's code, or none for any other answer.
std::optional<std::uint8_t> work_call_failure(const WorkCallAnswer& answer);

// ---- Handler (the storage actor's thread) ----

WorkCallAnswer serve_work_store_call(StoreHub& hub, core::ids::ProfileId profile,
                                     const core::work::store::WorkStoreRequest& request);

// ---- Request operation (any thread) ----

// The request's check, then the client's admission (at most 4 Work commands in flight); `done` receives the answer
// of an admitted request exactly once and is dropped uncalled otherwise.
WorkDocumentAdmission submit_work_document_command(StoreClient& client, core::ids::ProfileId profile,
                                                   core::work::store::WorkStoreRequest request,
                                                   std::move_only_function<void(WorkCallAnswer)> done);

}  // namespace nomvel::store
