#pragma once
// The Work store call: the one command through which the Work side reaches the Work tables of a profile's own
// database. The storage actor checks the request again, checks the profile and the store's mode, and dispatches by
// the request's kind: the person's memories and the history window, the per-site access and screenshot lists, the
// resolution of a cited source, record media, and every other kind to the Work authoring entry inside a
// transaction. Every failure is a one-byte code in the answer; nothing is logged.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/agent_work_commands.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/work_memories.hpp"

namespace nomvel::core::work::store {
class WorkStoreRequest;
}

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

// What the Work authoring entry answers for one request: its own reply, passed on unread, and the Work it deleted.
struct WorkAuthoringAnswer {
  // Made only from its two parts: a record holding `std::any` must not take part in conversions from other types.
  WorkAuthoringAnswer(std::any reply, std::optional<core::work::ids::WorkId> deleted_work)
      : reply(std::move(reply)), deleted_work(deleted_work) {}
  std::any reply;
  std::optional<core::work::ids::WorkId> deleted_work;
};

// The Work storage operations the call hands requests to without serving them itself, installed by the program's
// set-up. An operation that is not installed answers failure 5.
struct WorkCallOperations {
  // Runs on the open transaction of the profile's connection with the wall-clock time at which the storage actor
  // started and the milliseconds since then; a failure is its one-byte code. The call commits.
  std::function<std::expected<WorkAuthoringAnswer, std::uint8_t>(
      Connection& transaction, core::ids::ProfileId profile, std::int64_t started_ms, std::int64_t elapsed_ms,
      const core::work::store::WorkStoreRequest& request)>
      apply_work_authoring_command;
  // Stores the picture of a step's record, with the extraction artifact it belongs to.
  std::function<std::expected<void, std::uint8_t>(StoreHubState& hub, const core::work::WorkRecordMediaRefV1& ref,
                                                  std::span<const std::uint8_t> picture,
                                                  std::optional<core::work::ids::WorkArtifactId> extraction)>
      store_work_record_media;
  // The stored picture of a record.
  std::function<std::expected<Bytes, std::uint8_t>(StoreHubState& hub, const core::work::WorkRecordMediaRefV1& ref)>
      read_work_record_media;
  // The agent journal's rules, for the record values of cited agent artifacts.
  AgentWorkRules agent_work;
};

namespace work_call_answer {
struct Memories {
  WorkMemoryOutcome outcome;
};
struct HistoryPage {
  std::vector<HistoryEntry> entries;
};
struct SiteAccess {
  std::vector<core::work::WorkSiteEntryV1> sites;
};
struct ScreenshotSites {
  std::vector<core::work::WorkScreenshotSiteV1> sites;
};
// A resolved citation: its kind ("provider_search", "file" or "command"), its address and its texts.
struct Source {
  std::string kind;
  std::string url;
  std::string title;
  std::string text;
  friend bool operator==(const Source&, const Source&) = default;
};
struct RecordValue {
  AgentWorkRecordValue value;
};
struct RecordMedia {
  Bytes picture;
};
struct RecordMediaStored {};
struct Authored {
  std::any reply;
};
struct Failure {
  std::uint8_t code = 0;
};
}  // namespace work_call_answer
using WorkCallAnswer =
    std::variant<work_call_answer::Memories, work_call_answer::HistoryPage, work_call_answer::SiteAccess,
                 work_call_answer::ScreenshotSites, work_call_answer::Source, work_call_answer::RecordValue,
                 work_call_answer::RecordMedia, work_call_answer::RecordMediaStored, work_call_answer::Authored,
                 work_call_answer::Failure>;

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
