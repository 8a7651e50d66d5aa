// The session load and the setting aside of an unrestorable session.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

namespace session_commands {

void log_line(std::string_view what, const StoreError& error) {
  std::fputs(fmt::format("store: {}{}\n", what, error.display_text()).c_str(), stderr);
}

StoreError fs_failure(const platform::FsError& error) {
  return store_error::BoundValueFailure{error.message};
}

// The bytes to keep: the recovery row's, else the stored snapshot's within its read limit.
StoreResult<std::string> unrestorable_bytes(Connection& registry) {
  auto statement = registry.prepare(
      "SELECT CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN CAST(data AS BLOB) END FROM session_recovery "
      "WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto kept = query_one_row(*statement, {Param(kSessionSnapshotReadLimit)},
                            [](const Row& row) { return row.read_optional_bytes(0); });
  if (!kept && kept.error().kind() != StoreError::Kind::NoRow) return std::unexpected(std::move(kept.error()));
  if (kept && *kept) return std::string((*kept)->begin(), (*kept)->end());
  auto snapshot = read_session_snapshot(registry);
  if (!snapshot && snapshot.error().kind() != StoreError::Kind::NoRow) {
    return std::unexpected(std::move(snapshot.error()));
  }
  if (snapshot && snapshot->data) return std::move(*snapshot->data);
  // Nothing readable within its limit: replacing the snapshot now would lose it.
  return std::unexpected(store_error_text("unrestorable session exceeds persistence limit"));
}

// Written whole under a temporary name and moved into place, so the folder never shows half a file; never through a
// link, never over an existing file.
StoreResult<std::string> write_recovered_session(const std::string& folder, std::string_view bytes,
                                                 platform::FileSystem& files, std::int64_t now) {
  const std::string name =
      fmt::format("{}/recovered-session-{}-{}.json", folder, now, core::format_ulid(core::new_ulid()));
  const std::string partial = name + ".partial";
  auto file = files.open(partial, platform::OpenMode::create_new);
  if (!file) return std::unexpected(fs_failure(file.error()));
  const auto abandon = [&](StoreError error) -> StoreResult<std::string> {
    file->close();
    (void)files.remove_file(partial);
    return std::unexpected(std::move(error));
  };
  if (auto written = file->write_all(bytes); !written) return abandon(fs_failure(written.error()));
  if (auto synced = file->sync(); !synced) return abandon(fs_failure(synced.error()));
  file->close();
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
    return abandon(os_error(errno));
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(os_error(errno));
  const int synced = ::fsync(dir);
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(os_error(sync_error));
  return name;
}

StoreResult<SessionLoadAnswer> set_aside(StoreHubState& hub, const core::BoundedSessionState& replacement,
                                         platform::FileSystem& files) {
  if (!hub.recovery_reason) return std::unexpected(store_error_text("no session recovery is pending"));
  if (*hub.recovery_reason == "authoritative session is newer than supported") {
    return std::unexpected(store_error_text("authoritative session is newer than supported"));
  }
  if (!hub.data_dir) return std::unexpected(store_error_text("unrestorable session has no folder to be kept in"));
  auto bytes = unrestorable_bytes(hub.registry);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto written = write_recovered_session(*hub.data_dir, *bytes, files, platform::now_unix_seconds(*hub.clock));
  if (!written) return std::unexpected(std::move(written.error()));

  std::string reason = std::move(*hub.recovery_reason);
  hub.recovery_reason.reset();
  if (auto saved = save_authoritative_session(hub, replacement); !saved) {
    hub.recovery_reason = std::move(reason);
    return std::unexpected(std::move(saved.error()));
  }
  if (auto deleted = hub.registry.execute("DELETE FROM session_recovery WHERE id = 1"); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return load_browser_session(hub);
}

}  // namespace session_commands

SessionLoadAnswer load_browser_session(StoreHubState& hub) {
  auto checked = check_blocker_settings_session(hub);
  if (!checked) {
    if (hub.recovery_reason) return SessionNeedsRecovery{*hub.recovery_reason};
    session_commands::log_line("session load failed: ", checked.error());
    return SessionLoadFailed{std::move(checked.error())};
  }
  if (!*checked) return NoSessionToRestore{};
  std::vector<core::ids::ProfileId> degraded(hub.degraded_profiles.begin(), hub.degraded_profiles.end());
  return SessionLoaded{std::move((*checked)->session), std::move((*checked)->settings), std::move(degraded)};
}

StoreResult<SessionLoadAnswer> resolve_session_recovery(StoreHubState& hub,
                                                        const core::BoundedSessionState& replacement,
                                                        platform::FileSystem& files) {
  auto answer = session_commands::set_aside(hub, replacement, files);
  if (!answer) session_commands::log_line("setting the unrestorable session aside failed: ", answer.error());
  return answer;
}

SessionLoadAnswer request_load_browser_session(StoreClient& client) {
  auto answer = client.request<SessionLoadAnswer>(StoreCommandKind::load_session_for_restore,
                                                  [](StoreHub& hub) -> SessionLoadAnswer {
                                                    StoreHubState* state = hub.hub_state();
                                                    if (!state) {
                                                      return SessionLoadFailed{store_error_text(kSessionStoreUnavailable)};
                                                    }
                                                    return load_browser_session(*state);
                                                  });
  if (!answer) return SessionLoadFailed{store_error_text(kSessionRequestUnanswered)};
  return std::move(*answer);
}

StoreResult<SessionLoadAnswer> request_resolve_session_recovery(StoreClient& client,
                                                                core::BoundedSessionState replacement) {
  auto answer = client.request<StoreResult<SessionLoadAnswer>>(
      StoreCommandKind::set_aside_unrestorable_session,
      [replacement = std::move(replacement)](StoreHub& hub) -> StoreResult<SessionLoadAnswer> {
        StoreHubState* state = hub.hub_state();
        if (!state) return std::unexpected(store_error_text(kSessionStoreUnavailable));
        return resolve_session_recovery(*state, replacement);
      });
  if (!answer) return std::unexpected(store_error_text(kSessionRequestUnanswered));
  return std::move(*answer);
}

}  // namespace nomvel::store
