// The site permission tasks over a recording engine profile that fails where a case needs it to, and their posters
// over a real engine host on a thread of its own: every path answers the caller exactly once.

#include "nomvel/engine/site_permission_tasks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace site_permission_tasks_test {

using namespace nomvel::engine;
using nomvel::platform::webview2::Hr;
using nomvel::platform::webview2::PermissionKind;
using nomvel::platform::webview2::PermissionSetting;
using nomvel::platform::webview2::PermissionState;

// Views ignores the key it is handed, so this value only has to be a well-formed ViewKey.
constexpr ViewKey kProfile{0x7400, 1};
// The top bit of an HRESULT marks failure, so failed() holds for this value, whereas a
// value-initialised Hr{} counts as success in these cases.
constexpr Hr kFailed{0x8000'4005u};

// The defaulted comparison covers kind, origin and state together, so one EXPECT_EQ on a vector of
// these checks the arguments and the number of calls at once.
struct Written {
  PermissionKind kind;
  std::string origin;
  PermissionState state;
  friend bool operator==(const Written&, const Written&) = default;
};

class RecordingProfile final : public nomvel::platform::webview2::Profile4 {
 public:
  // The two results model two separate moments of failure. call_result is returned by the call
  // itself, and when it fails the completion is never run; answer is what the completion receives
  // after the call was accepted.
  Hr call_result{};
  Hr answer{};
  // When false, SetPermissionState parks the completion in held, and the test decides whether to
  // run it or to destroy it unrun.
  bool answers_at_once = true;
  std::vector<Written> written;
  int reads = 0;
  std::vector<PermissionSetting> settings{{PermissionKind::CAMERA, "https://a.example", PermissionState::DENY}};
  std::vector<nomvel::platform::webview2::SetPermissionStateCompleted> held;
  Hr SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                        nomvel::platform::webview2::SetPermissionStateCompleted completed) override {
    // Recorded before the failure check, so a call that fails still counts as having reached the
    // engine.
    written.push_back({kind, origin, state});
    // The completion is a by-value parameter and dies unrun on this return. The task therefore has
    // to turn the failed result into the caller's answer.
    if (call_result.failed()) return call_result;
    if (answers_at_once) {
      completed(answer);
    } else {
      held.push_back(std::move(completed));
    }
    return {};
  }
  Hr GetNonDefaultPermissionSettings(
      nomvel::platform::webview2::GetNonDefaultPermissionSettingsCompleted completed) override {
    ++reads;
    if (call_result.failed()) return call_result;
    // The settings are passed along even when answer is a failure, so a task that looked only at
    // the list would wrongly report success.
    completed(answer, settings);
    return {};
  }
};

class Views final : public SpareViewSource {
 public:
  Views() = default;
  // The default member initialisers have built the profile before this body runs, so its two
  // results can be set here. has_profile takes the argument instead of its default.
  Views(bool with_profile, Hr call, Hr answered) : has_profile(with_profile) {
    profile->call_result = call;
    profile->answer = answered;
  }
  std::shared_ptr<RecordingProfile> profile = std::make_shared<RecordingProfile>();
  bool has_profile = true;
  // A weak reference, so watching the view does not prolong its life: expired() turns true as soon
  // as the last owner lets go. It is also true when no view was ever lent.
  std::weak_ptr<int> lent;
  int prepared = 0;
  std::optional<SpareProfileAccess> prepare_spare_view(const ViewKey&) override {
    // Counted before the profile check, so a request that finds no profile still shows up as one
    // attempt.
    ++prepared;
    if (!has_profile) return std::nullopt;
    // Only the lifetime of this object matters, so a plain int serves as the view. Once the
    // function returns, the SpareProfileAccess handed out is its only strong owner.
    auto view = std::make_shared<int>(1);
    lent = view;
    return SpareProfileAccess{profile, view};
  }
};

// The callbacks capture this, so a Heard must stay in place and outlive every completion that can
// still answer into it. Answers are appended to vectors rather than kept in a flag, so a second
// answer changes the size and fails the comparison.
struct Heard {
  std::vector<bool> writes;
  std::vector<std::optional<PermissionSettings>> reads;
  PermissionWriteCallback write_callback() {
    return std::make_shared<nomvel::base::OneShotSlot<bool>>([this](bool ok) { writes.push_back(ok); });
  }
  PermissionReadCallback read_callback() {
    return std::make_shared<nomvel::base::OneShotSlot<std::optional<PermissionSettings>>>(
        [this](std::optional<PermissionSettings> settings) { reads.push_back(std::move(settings)); });
  }
};

TEST(SitePermissionTasks, EachKindAndDecisionIsWrittenInTheEnginesTerms) {
  // The position in this array is the kind number a task carries, and the position in states is
  // its decision number. Kind 2 with decision 1, for example, must arrive as GEOLOCATION with
  // DENY.
  const PermissionKind kinds[] = {PermissionKind::CAMERA,         PermissionKind::MICROPHONE,
                                  PermissionKind::GEOLOCATION,    PermissionKind::NOTIFICATIONS,
                                  PermissionKind::CLIPBOARD_READ, PermissionKind::MIDI_SYSTEM_EXCLUSIVE_MESSAGES,
                                  PermissionKind::OTHER_SENSORS,  PermissionKind::LOCAL_FONTS,
                                  PermissionKind::MULTIPLE_AUTOMATIC_DOWNLOADS};
  const PermissionState states[] = {PermissionState::ALLOW, PermissionState::DENY, PermissionState::DEFAULT};
  for (std::uint8_t kind = 0; kind < 9; ++kind) {
    for (std::uint8_t decision = 0; decision < 3; ++decision) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " decision " << int(decision));
      // A fresh profile and Heard for each of the 27 pairs, so that exactly one write and one
      // answer are expected every time.
      Views views;
      Heard heard;
      set_site_permission_task(views, {kProfile, "https://a.example", kind, decision, heard.write_callback()});
      EXPECT_EQ(views.profile->written,
                (std::vector<Written>{{kinds[kind], "https://a.example", states[decision]}}));
      EXPECT_EQ(heard.writes, std::vector<bool>{true});
    }
  }
  // Decision 2 has to map to the enumerator whose value is 0. The returned optional is
  // dereferenced because 2 is a decision in range.
  EXPECT_EQ(static_cast<int>(*engine_permission_state(2)), 0) << "a reset is the engine's default, not allow";
}

TEST(SitePermissionTasks, EveryFailureAnswersOnceWithoutReachingTheEngineWhereItCannot) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t decision;
    const char* origin;
    bool has_profile;
    Hr call_result;
    Hr answer;
    // The two flags tell how far a request gets: reaches_views means a spare view was asked for,
    // reaches_engine means SetPermissionState was called. A request with a bad kind, decision or
    // origin must stop before both.
    bool reaches_views;
    bool reaches_engine;
    bool outcome;
  };
  // Kind 9 is the first number past the nine known ones and decision 3 the first past the three.
  // The origin rows show that a path, a file URL and an empty string are refused, while an
  // explicit port is accepted.
  const Case cases[] = {
      {"kind 9", 9, 0, "https://a.example", true, {}, {}, false, false, false},
      {"kind 255", 255, 1, "https://a.example", true, {}, {}, false, false, false},
      {"decision 3", 0, 3, "https://a.example", true, {}, {}, false, false, false},
      {"a path, not an origin", 0, 0, "https://a.example/page", true, {}, {}, false, false, false},
      {"not a web origin", 0, 0, "file:///etc", true, {}, {}, false, false, false},
      {"empty origin", 0, 0, "", true, {}, {}, false, false, false},
      {"no engine profile", 0, 0, "https://a.example", false, {}, {}, true, false, false},
      {"the call fails", 0, 0, "https://a.example", true, kFailed, {}, true, true, false},
      {"the engine answers failure", 0, 0, "https://a.example", true, {}, kFailed, true, true, false},
      {"the engine answers success", 0, 0, "https://a.example:8443", true, {}, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views views(c.has_profile, c.call_result, c.answer);
    Heard heard;
    set_site_permission_task(views, {kProfile, c.origin, c.kind, c.decision, heard.write_callback()});
    EXPECT_EQ(views.prepared, c.reaches_views ? 1 : 0);
    EXPECT_EQ(views.profile->written.size(), c.reaches_engine ? 1u : 0u);
    // Comparing the whole vector checks the outcome and that there was exactly one answer.
    EXPECT_EQ(heard.writes, std::vector<bool>{c.outcome});
    // Whatever path was taken, nothing may still own the lent view once the task is over. The rows
    // that never lent one pass too, since an empty weak_ptr counts as expired.
    EXPECT_TRUE(views.lent.expired());
  }
}

TEST(SitePermissionTasks, TheLentViewLivesUntilTheEngineAnswers) {
  Views views;
  views.profile->answers_at_once = false;
  Heard heard;
  set_site_permission_task(views, {kProfile, "https://a.example", 0, 0, heard.write_callback()});
  // The task has returned, yet the view must still be alive: only the parked completion can be
  // holding it now.
  EXPECT_FALSE(views.lent.expired());
  EXPECT_TRUE(heard.writes.empty());
  ASSERT_EQ(views.profile->held.size(), 1u);
  // The completion is moved out and held emptied, which leaves this local as the only copy.
  // Otherwise the reset below would not destroy the last one.
  auto completion = std::move(views.profile->held[0]);
  views.profile->held.clear();
  completion(Hr{});
  EXPECT_EQ(heard.writes, std::vector<bool>{true});
  // A std::function keeps its captures after it has run, so the expiry is checked only once the
  // callable itself is gone.
  completion = nullptr;
  EXPECT_TRUE(views.lent.expired());

  // A completion the engine drops unrun still answers, as a failure.
  Views dropping;
  dropping.profile->answers_at_once = false;
  Heard dropped;
  set_site_permission_task(dropping, {kProfile, "https://a.example", 1, 1, dropped.write_callback()});
  EXPECT_TRUE(dropped.writes.empty());
  // Destroys the completion without running it, and the false answer must come from that. It also
  // has to happen before the end of the test, because dropped is destroyed before dropping and a
  // later answer would write into a dead Heard.
  dropping.profile->held.clear();
  EXPECT_EQ(dropped.writes, std::vector<bool>{false});

  // A callback answered already is left alone and the engine is not asked.
  Views answered;
  Heard early;
  PermissionWriteCallback callback = early.write_callback();
  (void)callback->deliver(false);
  // The slot is shared and was used up by the deliver above. The task must notice this before it
  // prepares a view, so prepared stays 0 and the first answer stands alone.
  set_site_permission_task(answered, {kProfile, "https://a.example", 0, 0, callback});
  EXPECT_EQ(answered.prepared, 0);
  EXPECT_EQ(early.writes, std::vector<bool>{false});
}

TEST(SitePermissionTasks, AReadHandsBackTheSettingsOrAFailure) {
  struct Case {
    const char* name;
    bool has_profile;
    Hr call_result;
    Hr answer;
    bool settings;
  };
  const Case cases[] = {
      {"settings read", true, {}, {}, true},
      {"no engine profile", false, {}, {}, false},
      {"the call fails", true, kFailed, {}, false},
      {"the engine answers failure", true, {}, kFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views views(c.has_profile, c.call_result, c.answer);
    Heard heard;
    read_site_permissions_task(views, {kProfile, heard.read_callback()});
    ASSERT_EQ(heard.reads.size(), 1u);
    // An absent optional means the read failed. That differs from a present but empty list, which
    // would mean there is nothing to report.
    EXPECT_EQ(heard.reads[0].has_value(), c.settings);
    if (c.settings) {
      EXPECT_EQ(*heard.reads[0],
                (PermissionSettings{{PermissionKind::CAMERA, "https://a.example", PermissionState::DENY}}));
    }
  }
}

TEST(SitePermissionTasks, AReadBackKeepsOnlyDecidedSettingsOfKnownKindsAtSiteOrigins) {
  struct Case {
    const char* name;
    PermissionSetting setting;
    std::optional<std::string> kept_origin;
  };
  const Case cases[] = {
      {"allowed", {PermissionKind::CAMERA, "https://a.example", PermissionState::ALLOW}, "https://a.example"},
      {"denied, with a port", {PermissionKind::LOCAL_FONTS, "https://a.example:8443", PermissionState::DENY},
       "https://a.example:8443"},
      {"a URL is read as its origin", {PermissionKind::GEOLOCATION, "https://a.example/p?q", PermissionState::DENY},
       "https://a.example"},
      {"default state", {PermissionKind::CAMERA, "https://a.example", PermissionState::DEFAULT}, std::nullopt},
      {"a kind the program has none for", {PermissionKind::AUTOPLAY, "https://a.example", PermissionState::ALLOW},
       std::nullopt},
      {"unknown kind", {PermissionKind::UNKNOWN_PERMISSION, "https://a.example", PermissionState::ALLOW},
       std::nullopt},
      {"not a URL", {PermissionKind::CAMERA, "a.example", PermissionState::ALLOW}, std::nullopt},
      {"no site origin", {PermissionKind::CAMERA, "file:///tmp/x", PermissionState::ALLOW}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = read_permission_settings_answer({c.setting});
    if (!c.kept_origin) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    // Only the origin may be rewritten; kind and state must come through unchanged.
    EXPECT_EQ(kept[0], (PermissionSetting{c.setting.kind, *c.kept_origin, c.setting.state}));
  }

  // Of 3,000 settings only the first 2,049 are read; the default-state ones among them are not reported.
  std::vector<PermissionSetting> many;
  // Number 7 is the one setting in its default state. The first 2,049 are s0 to s2048; without s7
  // that leaves 7 + 2,041 = 2,048 kept, so index 7 holds s8 and the last one is s2048.
  for (int n = 0; n < 3'000; ++n) {
    many.push_back({PermissionKind::NOTIFICATIONS, "https://s" + std::to_string(n) + ".example",
                    n == 7 ? PermissionState::DEFAULT : PermissionState::DENY});
  }
  const auto kept = read_permission_settings_answer(many);
  ASSERT_EQ(kept.size(), 2'048u);
  EXPECT_EQ(kept.front().origin, "https://s0.example");
  EXPECT_EQ(kept[7].origin, "https://s8.example");
  EXPECT_EQ(kept.back().origin, "https://s2048.example");

  // The read task answers with the kept settings only.
  Views views;
  views.profile->settings = {{PermissionKind::CAMERA, "https://a.example", PermissionState::DEFAULT},
                             {PermissionKind::CAMERA, "https://b.example", PermissionState::ALLOW}};
  Heard heard;
  read_site_permissions_task(views, {kProfile, heard.read_callback()});
  ASSERT_EQ(heard.reads.size(), 1u);
  EXPECT_EQ(heard.reads[0],
            std::optional(PermissionSettings{{PermissionKind::CAMERA, "https://b.example", PermissionState::ALLOW}}));
}

TEST(SitePermissionTasks, APostRunsOnTheHostAndARefusedOneStillAnswers) {
  // The host is installed and closed on a separate thread, away from the thread running the other
  // tests. A failing ASSERT leaves only the lambda, and the join keeps the test from ending before
  // the thread does.
  std::thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    auto views = std::make_shared<Views>();
    Heard heard;
    EXPECT_TRUE(post_site_permission_task(views, SitePermissionWrite{kProfile, "https://a.example", 2, 2,
                                                                     heard.write_callback()}));
    EXPECT_TRUE(post_site_permission_task(views, SitePermissionRead{kProfile, heard.read_callback()}));
    // No queue is pumped between the posts and these checks, so both tasks are expected to have
    // run by the time their posts returned.
    EXPECT_EQ(heard.writes, std::vector<bool>{true});
    EXPECT_EQ(views->profile->written,
              (std::vector<Written>{{PermissionKind::GEOLOCATION, "https://a.example", PermissionState::DEFAULT}}));
    ASSERT_EQ(heard.reads.size(), 1u);
    EXPECT_TRUE(heard.reads[0].has_value());

    // Closing comes after the accepted posts. From here on a post returns false, and it must still
    // answer its callback, with false for a write and no value for a read.
    set_host_closed();
    Heard refused;
    EXPECT_FALSE(post_site_permission_task(views, SitePermissionWrite{kProfile, "https://a.example", 0, 0,
                                                                      refused.write_callback()}));
    EXPECT_FALSE(post_site_permission_task(views, SitePermissionRead{kProfile, refused.read_callback()}));
    EXPECT_EQ(refused.writes, std::vector<bool>{false});
    ASSERT_EQ(refused.reads.size(), 1u);
    EXPECT_FALSE(refused.reads[0].has_value());
    // Still the single write and the single read from before the close, so neither refused post
    // touched the engine.
    EXPECT_EQ(views->profile->written.size(), 1u);
    EXPECT_EQ(views->profile->reads, 1);
  }).join();
}

}  // namespace site_permission_tasks_test
