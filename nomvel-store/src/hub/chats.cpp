// Saved chats. The cap of 200 is kept by the save itself: the write, the pruning and the check whether the saved
// chat survived run in one transaction, so no other command ever sees more than 200 rows.
#include "nomvel/store/hub/chats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "hub/hub_requests.hpp"
#include "hub/hub_try.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace chat_store {

// Lists, reads, saves and deletes chats in the database of one profile. Each operation checks its
// arguments, then whether the profile admits writes, then the storage itself, and only then runs
// its SQL. Newest first by updated_ms, with the id breaking ties, is the order used both for
// listing and for deciding which chats are pruned. The request functions at the end repeat the
// cheap argument checks before anything is sent to the hub. Failures come back as an empty or zero
// answer, and only the writing operations log them.
constexpr std::string_view kListChatsSql =
    "SELECT id, space, title, updated_ms FROM chats\n"
    "                     ORDER BY updated_ms DESC, id DESC LIMIT ?1";
constexpr std::string_view kReadChatSql = "SELECT body FROM chats WHERE id = ?1";
// Saving under a known id replaces every other column, updated_ms included, so a save with an
// older time moves the chat down the order.
constexpr std::string_view kSaveChatSql =
    "INSERT INTO chats(id, space, title, updated_ms, body)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                     space = excluded.space, title = excluded.title,\n"
    "                     updated_ms = excluded.updated_ms, body = excluded.body";
// SQLite accepts OFFSET only after LIMIT, and LIMIT -1 means no limit. The inner query skips the
// newest ?1 chats and names all the rest: with 203 rows and a capacity of 200 it yields the three
// oldest. The order must stay the same as in the list query, ties included, or the list could show
// other chats than the pruning keeps.
constexpr std::string_view kPruneChatsSql =
    "DELETE FROM chats WHERE id IN (\n"
    "                     SELECT id FROM chats\n"
    "                     ORDER BY updated_ms DESC, id DESC\n"
    "                     LIMIT -1 OFFSET ?1\n"
    "                 )";
constexpr std::string_view kChatExistsSql = "SELECT EXISTS(SELECT 1 FROM chats WHERE id = ?1)";
constexpr std::string_view kDeleteChatSql = "DELETE FROM chats WHERE id = ?1";
constexpr std::string_view kClearChatsSql = "DELETE FROM chats";
// The bound is inclusive: a chat updated at exactly ?1 is deleted as well.
constexpr std::string_view kClearChatsSinceSql = "DELETE FROM chats WHERE updated_ms >= ?1";

void log_chat_failure(std::string_view operation, core::ids::ProfileId profile, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: {} failed for profile {}: {}", operation, profile.to_string(), error.display_text()));
}

// `commit_first`: a profile that is not registered yet may be one of a session snapshot still waiting for its
// debounce, so that snapshot is committed before the profile is refused.
bool chat_profile_admitted(HubProfileAccess& hub, core::ids::ProfileId profile, bool commit_first) {
  if (hub.profile_admits_writes(profile)) return true;
  // A registered profile that admits no writes is refused for another reason, which committing the
  // session would not remove.
  if (!commit_first || hub.profile_is_registered(profile)) return false;
  // Committing alone is not enough: the snapshot may not contain this profile, so admission is
  // asked again.
  return hub.commit_pending_session() && hub.profile_admits_writes(profile);
}

// The column numbers follow the SELECT list of kListChatsSql: id, space, title, updated_ms.
// Reordering that list means changing them here too.
StoreResult<ChatSummary> read_chat_summary(const Row& row) {
  ChatSummary out;
  NOMVEL_HUB_TRY(id, row.read_text(0));
  out.id = std::move(*id);
  NOMVEL_HUB_TRY(space, row.read_text(1));
  out.space = std::move(*space);
  NOMVEL_HUB_TRY(title, row.read_text(2));
  out.title = std::move(*title);
  NOMVEL_HUB_TRY(updated, row.read_i64(3));
  out.updated_ms = *updated;
  return out;
}

StoreResult<std::vector<ChatSummary>> read_chat_list(Connection& connection, std::int64_t limit) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(kListChatsSql));
  NOMVEL_HUB_TRY(rows, RowCursor::bind(*statement, {Param(limit)}));
  std::vector<ChatSummary> chats;
  for (;;) {
    NOMVEL_HUB_TRY(chat, next_readable_row(*rows, read_chat_summary, "chats", 0));
    // An empty optional marks the end of the rows, while an error abandons the list gathered so
    // far.
    if (!*chat) return chats;
    chats.push_back(std::move(**chat));
  }
}

// Returns whether the chat is still there after pruning, not merely whether it was written. With
// 200 newer chats stored, saving one with an older updated_ms inserts it as number 201, the
// pruning deletes it at once and the answer is false, though the transaction commits.
StoreResult<bool> store_chat(Connection& connection, const ChatSave& chat) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  {
    // Each step keeps its statement in a block of its own, so that none is still held when the
    // commit runs.
    NOMVEL_HUB_TRY(insert, held.prepare_cached(kSaveChatSql));
    NOMVEL_HUB_TRY(written, insert->execute({chat.id, chat.space, chat.title, chat.updated_ms, chat.body}));
  }
  {
    NOMVEL_HUB_TRY(prune, held.prepare_cached(kPruneChatsSql));
    NOMVEL_HUB_TRY(pruned, prune->execute({kChatCapacity}));
  }
  bool kept = false;
  {
    NOMVEL_HUB_TRY(exists, held.prepare_cached(kChatExistsSql));
    NOMVEL_HUB_TRY(found, query_one_row(*exists, {Param(chat.id)}, [](const Row& row) { return row.read_flag(0); }));
    kept = *found;
  }
  // The answer counts only after the commit. If that fails, the error is returned in place of
  // kept.
  NOMVEL_HUB_TRY(committed, transaction->commit());
  return kept;
}

StoreResult<std::int64_t> run_chat_statement(Connection& connection, std::string_view sql, Params params) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(sql));
  return statement->execute(params);
}

// Seconds as milliseconds, held at the 64-bit limits instead of overflowing.
std::int64_t saturated_milliseconds(std::int64_t seconds) {
  std::int64_t milliseconds = 0;
  // 1700000000 seconds become 1700000000000, while 9300000000000000 would pass the 64-bit range.
  // The factor is positive, so the sign of the input tells which limit was crossed. As a start
  // time, the lower limit takes in every stored integer time.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000}, &milliseconds)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return milliseconds;
}

// Runs `work` (giving StoreResult<T>) on the admitted profile's connection; a refused connection or a failure of
// `work` is logged under `operation` and answered with `failure`.
template <class T, class Work>
T on_logged_connection(HubProfileAccess& hub, core::ids::ProfileId profile, std::string_view operation, T failure,
                       Work&& work) {
  // T comes from the failure value, so that value also fixes the type the caller gets back: false
  // gives bool, std::uint32_t{0} gives a count.
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) {
    log_chat_failure(operation, profile, connection.error());
    return failure;
  }
  auto answer = work(**connection);
  if (!answer) {
    log_chat_failure(operation, profile, answer.error());
    return failure;
  }
  return std::move(*answer);
}

}  // namespace chat_store

// Only ASCII letters, digits and hyphens pass, compared by range and so independent of the locale.
// An empty id is refused, and one of exactly kChatIdMaxBytes is accepted.
bool is_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kChatIdMaxBytes) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The limits are in bytes. Only the id is checked for its characters; space, title and body may be
// empty, and updated_ms is taken as it comes.
bool chat_save_is_valid(const ChatSave& chat) {
  return is_chat_id(chat.id) && chat.space.size() <= kChatSpaceMaxBytes && chat.title.size() <= kChatTitleMaxBytes &&
         chat.body.size() <= kChatBodyMaxBytes;
}

// An empty list can mean no chats, a refused profile or a failed read, and nothing here is logged
// to tell them apart. A limit above the capacity is lowered to it.
std::vector<ChatSummary> list_chats(HubProfileAccess& hub, core::ids::ProfileId profile, std::uint32_t limit) {
  if (limit == 0 || !chat_store::chat_profile_admitted(hub, profile, false)) return {};
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) return {};
  auto chats = chat_store::read_chat_list(**connection, std::min<std::int64_t>(limit, kChatCapacity));
  return chats ? std::move(*chats) : std::vector<ChatSummary>{};
}

std::optional<std::string> read_chat(HubProfileAccess& hub, core::ids::ProfileId profile, std::string_view id) {
  if (!is_chat_id(id) || !chat_store::chat_profile_admitted(hub, profile, false)) return std::nullopt;
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) return std::nullopt;
  auto statement = (*connection)->prepare_cached(chat_store::kReadChatSql);
  if (!statement) return std::nullopt;
  // A missing chat is an error of query_one_row, so it gives the same empty optional as a failed
  // read.
  auto body = query_one_row(*statement, {Param(id)}, [](const Row& row) { return row.read_text(0); });
  if (!body) return std::nullopt;
  return std::move(*body);
}

bool save_chat(HubProfileAccess& hub, core::ids::ProfileId profile, const ChatSave& chat) {
  // Saving is the only operation that commits a waiting session first, because a new profile may
  // get its first chat before its snapshot is written. The others refuse an unregistered profile
  // at once.
  if (!chat_save_is_valid(chat) || !chat_store::chat_profile_admitted(hub, profile, true)) return false;
  return chat_store::on_logged_connection(hub, profile, "save_chat", false, [&](Connection& connection) {
    return chat_store::store_chat(connection, chat);
  });
}

bool delete_chat(HubProfileAccess& hub, core::ids::ProfileId profile, std::string_view id) {
  if (!is_chat_id(id) || !chat_store::chat_profile_admitted(hub, profile, false)) return false;
  return chat_store::on_logged_connection(
      hub, profile, "delete_chat", false, [&](Connection& connection) -> StoreResult<bool> {
        const Param params[] = {id};
        NOMVEL_HUB_TRY(deleted, chat_store::run_chat_statement(connection, chat_store::kDeleteChatSql, params));
        // False also covers an id that matched no row. That is not an error, so it leaves no log
        // line.
        return *deleted > 0;
      });
}

std::uint32_t clear_chats(HubProfileAccess& hub, core::ids::ProfileId profile,
                          std::optional<std::int64_t> start_seconds) {
  if (!chat_store::chat_profile_admitted(hub, profile, false)) return 0;
  return chat_store::on_logged_connection(
      hub, profile, "clear_chats", std::uint32_t{0}, [&](Connection& connection) -> StoreResult<std::uint32_t> {
        std::int64_t deleted = 0;
        // Without a start time every chat goes. A start time of 0 is a real bound and deletes only
        // chats with updated_ms of 0 or later.
        if (start_seconds) {
          const Param params[] = {chat_store::saturated_milliseconds(*start_seconds)};
          NOMVEL_HUB_TRY(changed, chat_store::run_chat_statement(connection, chat_store::kClearChatsSinceSql, params));
          deleted = *changed;
        } else {
          NOMVEL_HUB_TRY(changed, chat_store::run_chat_statement(connection, chat_store::kClearChatsSql, {}));
          deleted = *changed;
        }
        // The 64-bit row count has to fit the 32-bit answer. A result of 0 means nothing was
        // deleted or the clearing failed, and only the log tells which.
        return saturated_count(deleted);
      });
}

// ---- Request operations ----

std::vector<ChatSummary> request_list_chats(StoreClient& client, core::ids::ProfileId profile, std::uint32_t limit) {
  if (limit == 0) return {};
  // Limited in 64 bits and narrowed afterwards; the result never exceeds the original 32-bit
  // limit, so the cast loses nothing.
  limit = static_cast<std::uint32_t>(std::min<std::int64_t>(limit, kChatCapacity));
  return hub_requests::request_through_hub(
      client, StoreCommandKind::list_chats, std::vector<ChatSummary>{},
      [profile, limit](HubProfileAccess& hub) { return list_chats(hub, profile, limit); });
}

std::optional<std::string> request_read_chat(StoreClient& client, core::ids::ProfileId profile, std::string_view id) {
  if (!is_chat_id(id)) return std::nullopt;
  return hub_requests::request_through_hub(
      client, StoreCommandKind::read_chat, std::optional<std::string>{},
      [profile, id = std::string(id)](HubProfileAccess& hub) { return read_chat(hub, profile, id); });
}

bool request_save_chat(StoreClient& client, core::ids::ProfileId profile, ChatSave chat) {
  // An invalid chat is turned away before its body is moved into a request. save_chat checks
  // again, since it can also be called directly on the hub.
  if (!chat_save_is_valid(chat)) return false;
  return hub_requests::request_through_hub(
      client, StoreCommandKind::save_chat, false,
      [profile, chat = std::move(chat)](HubProfileAccess& hub) { return save_chat(hub, profile, chat); });
}

bool request_delete_chat(StoreClient& client, core::ids::ProfileId profile, std::string_view id) {
  if (!is_chat_id(id)) return false;
  // The id is copied into the closure, as a view could outlive the text it points to.
  return hub_requests::request_through_hub(
      client, StoreCommandKind::delete_chat, false,
      [profile, id = std::string(id)](HubProfileAccess& hub) { return delete_chat(hub, profile, id); });
}

std::uint32_t request_clear_chats(StoreClient& client, core::ids::ProfileId profile,
                                  std::optional<std::int64_t> start_seconds) {
  return hub_requests::request_through_hub(
      client, StoreCommandKind::clear_chats, std::uint32_t{0},
      [profile, start_seconds](HubProfileAccess& hub) { return clear_chats(hub, profile, start_seconds); });
}

}  // namespace nomvel::store
