/*
 * Records what browsing-data, extension-data, icon, history and avatar code asks of its engine and
 * store ports, so that a test can inspect the calls and run the kept completions when it chooses.
 * The engine double answers with bytes the test can set, and the store double can be told to turn
 * a backup or a site removal down. Some calls are answered within the call itself: an extension
 * request returns its result and a photo read gets its bytes at once. set_up_data_shell builds
 * three profiles and one focused window, then moves the fixture's tables and both doubles into a
 * ShellState.
 */
#pragma once
// An engine and a store that record the browsing-data, extension-data and icon calls and keep each completion for
// the test to answer, in the order the calls came.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app::test_support {

struct DataEngine : EnginePort {
  struct BrowsingDataCall {
    bool named = false;
    core::ids::ProfileId profile;
    EngineBrowsingDataRequest request;
    EngineBrowsingDataCompletion completion;
  };
  struct DownloadCall {
    bool named = false;
    std::optional<std::int64_t> since;
    DownloadListCompletion completion;
  };
  struct Answer {
    core::ids::ProfileId profile;
    std::uint64_t target = 0;
    ExtensionDataAnswer answer;
  };

  std::uint8_t browsing_data_request(bool named, core::ids::ProfileId profile, const EngineBrowsingDataRequest& request,
                                     EngineBrowsingDataCompletion completion) override {
    // The call is recorded whatever `byte` says, so after a refusal the completion still sits in
    // `browsing` and is destroyed with it unless the test runs it.
    browsing.push_back({named, profile, request, std::move(completion)});
    return byte;
  }
  std::uint8_t clear_download_list(bool named, core::ids::ProfileId, std::optional<std::int64_t> since,
                                   DownloadListCompletion completion) override {
    downloads.push_back({named, since, std::move(completion)});
    return byte;
  }
  // Answers kEngineQueued even when the test has set `byte` to something else; a refusal of this
  // call cannot be scripted here.
  std::uint8_t erase_discard_restoration(core::ids::ProfileId profile) override {
    erased.push_back(profile);
    return kEngineQueued;
  }
  std::uint8_t answer_extension_data(core::ids::ProfileId profile, std::uint64_t target,
                                     const ExtensionDataAnswer& answer) override {
    answers.push_back({profile, target, answer});
    return answer_byte;
  }
  std::uint8_t push_extension_data_change(core::ids::ProfileId profile, const ExtensionDataChange& change) override {
    changes.emplace_back(profile, change);
    return answer_byte;
  }

  // `byte` is the answer to browsing-data and download-list calls, while `answer_byte` is that to
  // extension answers and pushed changes, so a test can refuse one group and accept the other.
  std::uint8_t byte = kEngineQueued;
  std::uint8_t answer_byte = kEngineQueued;
  std::vector<BrowsingDataCall> browsing;
  std::vector<DownloadCall> downloads;
  std::vector<core::ids::ProfileId> erased;
  std::vector<Answer> answers;
  std::vector<std::pair<core::ids::ProfileId, ExtensionDataChange>> changes;
};

struct DataStore : AppStorePort {
  struct ExtensionCall {
    std::uint64_t id = 0;
    ExtensionStoreRequest request;
    bool report_change = false;
  };
  struct Icon {
    std::string key;
    std::string media_type;
    std::size_t bytes = 0;
  };

  bool dispose_session_backup(core::ids::ProfileId, StoreDoneCompletion completion) override {
    // A refusal leaves no trace: the completion was passed by value, so it is destroyed unrun on
    // return.
    if (!take_backup) return false;
    backups.push_back(std::move(completion));
    return true;
  }
  bool forget_stored_site(core::ids::ProfileId, std::string_view site, StoreDoneCompletion completion) override {
    // The site is noted before the refusal check. After one refused and one accepted call,
    // `forgotten_sites` holds two entries and `site_completions` one, so the two cannot be matched
    // by index.
    forgotten_sites.emplace_back(site);
    if (!take_site) return false;
    site_completions.push_back(std::move(completion));
    return true;
  }
  void put_favicon(core::ids::ProfileId, std::string_view key, std::string_view media_type,
                   std::span<const std::uint8_t> bytes) override {
    // The views and the span are borrowed from the caller, so the texts are copied; of the icon
    // itself only its size is kept.
    icons.push_back({std::string(key), std::string(media_type), bytes.size()});
  }
  ExtensionStoreResult run_extension_data_request(core::ids::ProfileId, std::uint64_t id,
                                                  const ExtensionStoreRequest& request, bool report_change) override {
    extension_calls.push_back({id, request, report_change});
    // The body carries the id, so request 7 yields "body 7" and a test can tell which request an
    // answer belongs to.
    ExtensionStoreResult result{true, "body " + std::to_string(id), std::nullopt};
    if (report_change) result.change = change;
    return result;
  }
  void record_history_visit(core::ids::ProfileId, std::string_view url, std::string_view title) override {
    visits.emplace_back(url, title);
  }
  std::vector<std::pair<core::ids::ProfileId, ProfileAvatar>> list_profile_avatars() override { return avatars; }
  // The completions are kept for the test to answer.
  void save_profile_avatar(core::ids::ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo,
                           std::move_only_function<void(bool)> done) override {
    avatar_saves.push_back({profile, avatar, std::move(photo), std::move(done)});
  }
  void read_profile_photo(core::ids::ProfileId profile,
                          std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)> respond) override {
    photo_reads.push_back(profile);
    // Responds before returning, so the caller's continuation runs inside its own call and must
    // not count on the read still being open.
    respond(std::vector<std::uint8_t>{1, 2, 3});
  }

  bool take_backup = true;
  bool take_site = true;
  std::vector<StoreDoneCompletion> backups;
  std::vector<std::string> forgotten_sites;
  std::vector<StoreDoneCompletion> site_completions;
  std::vector<Icon> icons;
  ExtensionDataChange change{ExtensionChangeKind::address, "changed"};
  std::vector<ExtensionCall> extension_calls;
  std::vector<std::pair<std::string, std::string>> visits;
  struct AvatarSave {
    core::ids::ProfileId profile;
    ProfileAvatar avatar;
    ProfilePhoto photo;
    std::move_only_function<void(bool)> done;
  };
  std::vector<std::pair<core::ids::ProfileId, ProfileAvatar>> avatars;
  std::vector<AvatarSave> avatar_saves;
  std::vector<core::ids::ProfileId> photo_reads;
};

// The id alone makes nothing Incognito; the kind comes from the record that set_up_data_shell
// inserts under it.
inline const ProfileId kIncognitoProfile(Ulid{1, 9});

// Profile A (named) with its window focused, profile B of the given kind and an Incognito profile; the recording
// engine and store as the state's ports.
inline void set_up_data_shell(ShellState& state, ShellTablesFixture& fixture, core::ProfileKind kind_of_b,
                              std::shared_ptr<DataEngine> engine, std::shared_ptr<DataStore> store) {
  EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
  EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileB, "B", kind_of_b}));
  EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                    core::ProfileRecord{kIncognitoProfile, "I", core::ProfileKind::Incognito}));
  fixture.add_window(1, kProfileA);
  fixture.shell.focused_window = 1;
  // Comes after the inserts, the window and the focus, which all go through the fixture. From here
  // on the tables live in `state`, and a change to fixture.shell no longer reaches the shell under
  // test.
  state.tables = std::move(fixture.shell);
  state.ports.engine = std::move(engine);
  state.ports.store = std::move(store);
}

}  // namespace nomvel::app::test_support
