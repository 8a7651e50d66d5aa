// The session load and the setting aside of an unrestorable session.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "nomvel/core/session_records.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/reader.hpp"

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

// The unrestorable session can be this large and still be kept.
inline constexpr std::int64_t kSetAsideReadLimit = 67'108'864;

StoreError set_aside_failure(std::string_view system_text) {
  return store_error_text("session set-aside failed: " + std::string(system_text));
}

// The bytes to keep: the recovery row's, else the stored snapshot's; none when neither row holds any. Bytes that
// exist but cannot be read within the limit refuse the set-aside: replacing the session now would lose them.
StoreResult<std::optional<std::string>> unrestorable_bytes(Connection& registry) {
  const auto bounded = [&](std::string_view sql) -> StoreResult<std::optional<std::optional<std::string>>> {
    auto statement = registry.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    struct Kept {
      bool is_null = false;
      std::optional<Bytes> bytes;
    };
    auto kept = query_one_row(*statement, {Param(kSetAsideReadLimit)}, [](const Row& row) -> StoreResult<Kept> {
      auto is_null = row.read_flag(0);
      if (!is_null) return std::unexpected(std::move(is_null.error()));
      auto bytes = row.read_optional_bytes(1);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return Kept{*is_null, std::move(*bytes)};
    });
    if (!kept) {
      if (kept.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
      return std::unexpected(std::move(kept.error()));
    }
    if (kept->is_null) return std::nullopt;
    if (!kept->bytes) return std::unexpected(store_error_text("unrestorable session exceeds persistence limit"));
    return std::optional<std::optional<std::string>>(std::string(kept->bytes->begin(), kept->bytes->end()));
  };
  auto recovered = bounded(
      "SELECT data IS NULL, CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN CAST(data AS BLOB) END\n"
      "                 FROM session_recovery WHERE id = 1");
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  if (*recovered) return std::move(**recovered);
  auto snapshot = bounded(
      "SELECT data IS NULL, CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN CAST(data AS BLOB) END\n"
      "                 FROM session_snapshot WHERE id = 1");
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (*snapshot) return std::move(**snapshot);
  return std::nullopt;
}

// Written whole under a temporary name and moved into place, so the folder never shows half a file; never through a
// link, never over an existing file.
StoreResult<std::string> write_recovered_session(const std::string& folder, std::string_view bytes,
                                                 platform::FileSystem& files, std::int64_t now) {
  std::string name;
  for (std::uint64_t n = 0;; ++n) {
    name = n == 0 ? fmt::format("{}/recovered-session-{}.json", folder, now)
                  : fmt::format("{}/recovered-session-{}-{}.json", folder, now, n);
    auto status = files.status_no_follow(name);
    if (!status && status.error().kind == platform::FsErrorKind::not_found) break;
    if (!status) return std::unexpected(set_aside_failure(status.error().message));
  }
  const std::string partial = name + ".partial";
  auto file = files.open(partial, platform::OpenMode::create_new);
  if (!file) return std::unexpected(set_aside_failure(file.error().message));
  const auto abandon = [&](StoreError error) -> StoreResult<std::string> {
    file->close();
    (void)files.remove_file(partial);
    return std::unexpected(std::move(error));
  };
  if (auto written = file->write_all(bytes); !written) return abandon(set_aside_failure(written.error().message));
  if (auto synced = file->sync(); !synced) return abandon(set_aside_failure(synced.error().message));
  file->close();
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
    return abandon(set_aside_failure(platform::FsError::from_errno(errno).message));
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(set_aside_failure(platform::FsError::from_errno(errno).message));
  const int synced = ::fsync(dir);
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(set_aside_failure(platform::FsError::from_errno(sync_error).message));
  return name;
}

// What one element of a set-aside session's "profiles" array holds for the picker: whether it is an object, and the
// texts of its "id", "name" and "kind" members (none for a member that is missing or not a text).
struct ProfileElement {
  bool object = false;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
};

// A profile entry of the set-aside session: its identifier, its trimmed name and whether it is of a named kind.
struct SessionProfileEntry {
  core::ids::ProfileId id;
  std::string name;
  bool named = true;
};

// Reads one element of any kind; false only when the text is not JSON.
bool read_profile_element(json::Reader& r, ProfileElement& element) {
  r.skip_whitespace();
  if (r.peek() != '{') return r.skip_value();
  if (!r.begin_object("a profile")) return false;
  element.object = true;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    std::optional<std::string>* slot =
        key == "id" ? &element.id : key == "name" ? &element.name : key == "kind" ? &element.kind : nullptr;
    r.skip_whitespace();
    if (slot == nullptr || r.peek() != '"') {
      if (slot != nullptr) slot->reset();
      if (!r.skip_value()) return false;
      continue;
    }
    std::string text;
    if (!r.read_string(text)) return false;
    *slot = std::move(text);
  }
  r.leave();
  return true;
}

// The entry one element describes: an object with a canonical "id" of a known profile, a text "name" of 1 to
// 1,024 bytes once trimmed of white space, and a text "kind" ("default" or "Default" for the default profile). Any
// other element describes nothing.
std::optional<SessionProfileEntry> pick_session_profile_entry(const ProfileRegistry& known,
                                                              const ProfileElement& element) {
  if (!element.object || !element.id) return std::nullopt;
  const auto id = core::ids::ProfileId::parse_canonical(*element.id);
  if (!id || !element.name) return std::nullopt;
  const std::string_view trimmed = core::utf8::trim_white_space(*element.name);
  if (!element.kind || !known.contains(*id)) return std::nullopt;
  if (trimmed.empty() || trimmed.size() > core::kSessionNameMaxBytes) return std::nullopt;
  return SessionProfileEntry{*id, std::string(trimmed), *element.kind != "default" && *element.kind != "Default"};
}

// The entries the unrestorable data describes, in array order; none when it is not JSON or not an object with a
// "profiles" array.
std::vector<SessionProfileEntry> described_profiles(std::string_view data, const ProfileRegistry& known) {
  std::vector<SessionProfileEntry> described;
  json::Reader r(data, json::ReadOptions{json::Rules::Persisted, false});
  r.skip_whitespace();
  if (r.peek() != '{' || !r.begin_object("a session")) return {};
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return {};
    if (step == json::Reader::Step::End) break;
    r.skip_whitespace();
    if (key != "profiles" || r.peek() != '[') {
      if (!r.skip_value()) return {};
      continue;
    }
    described.clear();  // a repeated "profiles" member describes alone
    if (!r.begin_array("profiles")) return {};
    for (bool first_element = true;; first_element = false) {
      const auto element = r.next_element(first_element);
      if (element == json::Reader::Step::Fail) return {};
      if (element == json::Reader::Step::End) break;
      ProfileElement read;
      if (!read_profile_element(r, read)) return {};
      // Bounded by the array itself, which the read limit of the set-aside bounds.
      if (auto entry = pick_session_profile_entry(known, read)) described.push_back(std::move(*entry));
    }
    r.leave();
  }
  r.leave();
  if (!r.finish()) return {};
  return described;
}

StoreResult<SetAsideAnswer> set_aside(StoreHubState& hub, platform::FileSystem& files) {
  if (!hub.recovery_reason) return std::unexpected(store_error_text("no session recovery is pending"));
  if (*hub.recovery_reason == "authoritative session is newer than supported") {
    return std::unexpected(store_error_text("authoritative session is newer than supported"));
  }
  auto bytes = unrestorable_bytes(hub.registry);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<std::string> path;
  if (*bytes) {
    // Nowhere to keep the data would mean losing it.
    if (!hub.data_dir) return std::unexpected(store_error_text("unrestorable session has no folder to be kept in"));
    auto written = write_recovered_session(*hub.data_dir, **bytes, files, platform::now_unix_seconds(*hub.clock));
    if (!written) return std::unexpected(std::move(written.error()));
    path = std::move(*written);
  }
  const auto replacement =
      replacement_session(hub.profile_registry, *bytes ? std::optional<std::string_view>(**bytes) : std::nullopt);

  std::string reason = std::move(*hub.recovery_reason);
  hub.recovery_reason.reset();
  if (auto saved = save_authoritative_session(hub, replacement); !saved) {
    hub.recovery_reason = std::move(reason);
    return std::unexpected(std::move(saved.error()));
  }
  if (auto deleted = hub.registry.execute("DELETE FROM session_recovery WHERE id = 1"); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return SetAsideAnswer{load_browser_session(hub), std::move(path)};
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

core::BoundedSessionState replacement_session(const ProfileRegistry& registered, std::optional<std::string_view> data) {
  using session_commands::SessionProfileEntry;
  const auto described =
      data ? session_commands::described_profiles(*data, registered) : std::vector<SessionProfileEntry>{};
  std::vector<core::ids::ProfileId> ids(registered.begin(), registered.end());
  std::ranges::sort(ids);
  core::BoundedSessionState session;
  bool has_default = false;
  for (const auto id : ids) {
    core::BoundedProfile profile{id, "Profile", core::ProfileKind::Named};
    // A profile described more than once takes its first entry in array order.
    if (const auto it = std::ranges::find(described, id, &SessionProfileEntry::id); it != described.end()) {
      profile.name = it->name;
      if (!it->named && !has_default) {
        profile.kind = core::ProfileKind::Default;
        has_default = true;
      }
    }
    session.profiles.push_back(std::move(profile));
  }
  if (!has_default && !session.profiles.empty()) {
    auto& first = session.profiles.front();
    first.kind = core::ProfileKind::Default;
    if (first.name == "Profile") first.name = "Personal";
  }
  return session;
}

StoreResult<SetAsideAnswer> resolve_session_recovery(StoreHubState& hub, platform::FileSystem& files) {
  auto answer = session_commands::set_aside(hub, files);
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
                                                    // The newest session and the visits it lets in come first.
                                                    if (hub.commit_pending_session()) (void)hub.drain_visits();
                                                    return load_browser_session(*state);
                                                  });
  if (!answer) return SessionLoadFailed{store_error_text(kSessionRequestUnanswered)};
  return std::move(*answer);
}

StoreResult<SetAsideAnswer> request_resolve_session_recovery(StoreClient& client) {
  auto answer = client.request<StoreResult<SetAsideAnswer>>(
      StoreCommandKind::set_aside_unrestorable_session, [](StoreHub& hub) -> StoreResult<SetAsideAnswer> {
        StoreHubState* state = hub.hub_state();
        if (!state) return std::unexpected(store_error_text(kSessionStoreUnavailable));
        return resolve_session_recovery(*state);
      });
  if (!answer) return std::unexpected(store_error_text(kSessionRequestUnanswered));
  return std::move(*answer);
}

}  // namespace nomvel::store
