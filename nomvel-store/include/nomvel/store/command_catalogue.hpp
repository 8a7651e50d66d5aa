#pragma once
// The storage actor's command kinds, in declaration order, with how each is answered, how long its requester waits,
// how its request consults the client's lifecycle lock and which in-flight counter bounds it. The loop and the
// client read these facts from the one table in command_catalogue.cpp, never from per-kind code.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nomvel::store {

enum class StoreCommandKind : std::uint8_t {
  agent_work_operation,
  work_store_call,
  resource_request,
  import_media_resource,
  list_note_resources,
  delete_note_resources,
  agent_work_result,
  queue_session_snapshot,
  record_history_visit,
  write_application_setting,
  load_session_for_restore,
  set_aside_unrestorable_session,
  set_profile_blocker_enabled,
  reconcile_profile_blocker_preference,
  read_blocker_site_preferences,
  list_profile_avatars,
  save_profile_avatar,
  read_profile_photo,
  record_activity_batch,
  query_time,
  query_focus,
  read_blocker_statistics,
  save_blocker_statistics,
  save_blocker_site_preferences,
  userscript_catalog_load,
  userscript_catalog_mutation,
  load_page_permissions,
  mutate_page_permissions,
  download_profiles,
  download_command,
  read_application_setting,
  read_application_setting_value,
  history_suggestions,
  record_search_query,
  history_page,
  forget_history_urls,
  import_history,
  import_favicons,
  bookmark_command,
  bookmark_change_command,
  extension_history,
  clear_history,
  dispose_session_backup,
  site_origins,
  list_chats,
  read_chat,
  save_chat,
  delete_chat,
  clear_chats,
  list_zoom_levels,
  save_zoom_level,
  popup_sites,
  app_link_sites,
  set_app_link_site,
  download_sites,
  set_download_site,
  set_popup_site,
  amend_visit_title,
  favicon_age,
  read_favicon_with_age,
  save_favicon,
  forget_page_favicon,
  read_favicon,
  read_favicons,
  reconcile_deletion_journal,
  authorize_profile_deletion,
  finalize_profile_deletion,
  agent_audit_append,
  flush_pending_writes,
  shutdown_store,
};

inline constexpr std::size_t kStoreCommandKindCount = 70;

// How a command is answered.
enum class AnsweredBy : std::uint8_t {
  reply,         // a one-shot reply slot made by the request operation, which waits for it
  callback,      // a completion callback carried in the command; the request answers whether it was queued
  caller_reply,  // a reply sender made by the caller, who does the waiting
  one_way,       // no answer; the request answers whether it was queued
};

// How long the request operation waits for the reply.
enum class ReplyWait : std::uint8_t {
  none,              // it does not wait (callback, caller's reply sender, one-way)
  two_seconds,
  sixty_seconds,     // the history and favicon imports
  sixty_for_import,  // 60 seconds when the bookmark request is an import, else 2 seconds
  caller_deadline,   // until the deadline the caller gives
};

// How the request operation consults the client's lifecycle lock.
enum class Lifecycle : std::uint8_t {
  none,       // not at all: a stopped actor shows only as a disconnected channel
  fail_fast,  // closed when stopping or closed; unavailable when the lock was left poisoned
  wait,       // the same answers (the lock is never held while anyone waits, so neither kind waits for a stop)
  control,    // the flush and stop operations themselves
};

// The in-flight counter a kind takes a permit from before it is sent.
enum class PermitGroup : std::uint8_t {
  none,
  work_resource,     // the Work resource commands that carry one
  work_multiplexer,  // the Work command multiplexer
  agent_work,        // the agent-work submissions
  agent_audit,       // the agent-audit appends
  page_permission,   // page-permission mutations
};

inline constexpr std::size_t kPermitGroupCount = 6;

struct StoreCommandInfo {
  std::string_view name;
  AnsweredBy answered_by;
  ReplyWait wait;
  Lifecycle lifecycle;
  PermitGroup permit;
  // Served without the setting, visit and activity flush that precedes every other kind.
  bool flush_exempt;
};

const StoreCommandInfo& store_command_info(StoreCommandKind kind);
std::span<const StoreCommandKind, kStoreCommandKindCount> all_store_command_kinds();

// How many commands of a permit group may be in flight at once (0 for `none`).
std::uint32_t permit_limit(PermitGroup group);

// The reply wait of a kind that waits a fixed time; nothing for the kinds that do not wait or wait to a caller's
// deadline. `import` tells a bookmark import from the other bookmark requests.
std::optional<std::chrono::seconds> reply_wait(StoreCommandKind kind, bool import = false);

// ---- The application core's storage port ----
// Its 73 operations in interface order, each posting one kind. A row says how the operation treats its answer
// beyond the kind's own facts: how a callback fares when the command is not queued, whether the lifecycle guard
// runs first (and is held until the post), and what the operation answers when it gets no answer.

// What happens to the callback of a command that is not queued.
enum class PortCallback : std::uint8_t {
  none,             // the operation takes no callback
  refuse,           // dropped uncalled; the operation answers false
  answer_empty,     // called at once with the empty outcome of its kind (none or false)
  answer_resource,  // called at once with an Error carrying Unavailable (Capacity when four are in flight)
};

enum class PortGuard : std::uint8_t {
  none,
  released,  // refused while stopping or stopped; the shared hold ends before posting
  held,      // likewise, with the shared hold kept until the post returns
};

// The answer of an operation whose command was not queued or not answered.
enum class PortFailure : std::uint8_t {
  none,            // an absent optional value
  empty,           // an empty list
  false_answer,    // false
  zero,            // the count 0
  failed,          // a read that tells failed from absent
  code,            // the operation's own failure code or outcome, which says why
  callback,        // nothing returned; the callback answers as its rule says
  stays_pending,   // a buffered write: nothing is lost
  nothing,         // no answer at all
};

struct AppStorePortRow {
  std::string_view name;
  StoreCommandKind kind;
  PortCallback callback;
  PortGuard guard;
  PortFailure failure;
};

inline constexpr std::size_t kAppStorePortOperationCount = 73;
std::span<const AppStorePortRow, kAppStorePortOperationCount> app_store_port_rows();
// The row of the operation at `position` (1 to 73).
const AppStorePortRow& app_store_port_row(std::size_t position);
// The kinds of the rows, in row order.
std::span<const StoreCommandKind, kAppStorePortOperationCount> app_store_port_kinds();

}  // namespace nomvel::store
