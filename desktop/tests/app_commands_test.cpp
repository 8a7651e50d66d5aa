// The application and interface commands' rules (clock pattern, system name, theme choice) and their wrappers in a
// real host.

#include "nomvel/desktop/app_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

#include "admission_stand_ins.hpp"
#include "close_guard_stand_ins.hpp"
#include "onboarding_stand_ins.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace app_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::count_lines_starting;
using platform::host::InvokeAnswer;
using platform::host::json_body;

TEST(Clock, OnlyAnHourLetterOutsideQuotesCountsTo24) {
  const struct {
    std::string_view pattern;
    bool counts_to_24;
  } cases[] = {
      {"HH:mm", true},   {"H:mm", true},          {"k:mm", true},      {"h:mm tt", false},    {"h:mm a", false},
      {"h 'H' mm", false}, {"'H' h 'k'", false}, {"h 'x' H", true},   {"h ''H", true},       {"h 'H", false},
      {"", false},       {"a h:mm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uses_24_hour_clock(c.pattern), c.counts_to_24) << c.pattern;
}

TEST(Clock, TheLocalesShortTimePatternIsRead) {
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  const struct {
    const char* locale;
    bool counts_to_24;
  } cases[] = {{"en_US", false}, {"de_DE", true}, {"ja_JP", true}};
  for (const auto& c : cases) {
    icu::Locale::setDefault(icu::Locale(c.locale), status);
    const auto pattern = read_short_time_pattern();
    ASSERT_TRUE(pattern) << c.locale;
    EXPECT_GE(pattern->size(), 2u);
    EXPECT_EQ(uses_24_hour_clock(*pattern), c.counts_to_24) << c.locale << ": " << *pattern;
  }
  icu::Locale::setDefault(before, status);
}

TEST(About, TheSystemNameFromItsBuildAndDisplayVersion) {
  const struct {
    std::optional<std::string_view> build;
    std::optional<std::string_view> display;
    std::string_view text;
  } cases[] = {
      {"26100", "24H2", "Windows 11 24H2 (build 26100)"},
      {"19045", std::nullopt, "Windows 10 (build 19045)"},
      {std::nullopt, std::nullopt, "Windows 10"},
      {std::nullopt, "24H2", "Windows 10"},
      {"22000", std::nullopt, "Windows 11 (build 22000)"},
      {"21999", std::nullopt, "Windows 10 (build 21999)"},
      {"+22631", "23H2", "Windows 11 23H2 (build +22631)"},  // written as read
      {"4294967296", std::nullopt, "Windows 10 (build 4294967296)"},  // past 32 bits: not a number
      {"22000.1", std::nullopt, "Windows 10 (build 22000.1)"},
      {"-22000", std::nullopt, "Windows 10 (build -22000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_version_text(c.build, c.display), c.text) << c.build.value_or("(none)");
  }
}

TEST(Theme, ExactlyLightOrDarkChooseAndTheRestFollowsTheSystem) {
  const struct {
    std::string_view text;
    ThemeChoice choice;
  } cases[] = {{"light", ThemeChoice::Light},  {"dark", ThemeChoice::Dark},    {"Light", ThemeChoice::System},
               {" dark", ThemeChoice::System}, {"dark ", ThemeChoice::System}, {"", ThemeChoice::System},
               {"system", ThemeChoice::System}};
  for (const auto& c : cases) EXPECT_EQ(theme_choice_of(c.text), c.choice) << c.text;
}

// The program's dispatch table in a real host, with a refusal budget of its own.
class AppCommands : public ::testing::Test {
 protected:
  AppCommands() { host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy)); }

  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), nullptr, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  }};
};

TEST_F(AppCommands, HapticAnswersARefusedCallerExactlyAsAnAdmittedOne) {
  host.invoke("main", "haptic", json_body(R"({"kind":"align"})"));
  ::testing::internal::CaptureStderr();
  host.invoke("panel", "haptic", json_body(R"({"kind":"level"})"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(host.answers().size(), 2u);
  EXPECT_EQ(host.answers()[0], (InvokeAnswer{true, "null"}));
  EXPECT_EQ(host.answers()[1], host.answers()[0]);
  // The refusal is still logged.
  EXPECT_EQ(count_lines_starting(log, "security: blocked haptic from privileged webview panel"), 1u);
  // A kind that is no haptic kind fails decoding, before any admission.
  host.invoke("panel", "haptic", json_body(R"({"kind":"tap"})"));
  ASSERT_TRUE(host.last());
  EXPECT_FALSE(host.last()->ok);
  EXPECT_NE(host.last()->json.find("invalid args `kind` for command `haptic`"), std::string::npos) << host.last()->json;
}

TEST_F(AppCommands, TheClockIsReadForAnAdmittedCallerOnly) {
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  host.invoke("main", "system_clock_24h", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "true"}));
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  host.invoke("main", "system_clock_24h", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "false"}));
  ::testing::internal::CaptureStderr();
  host.invoke("panel", "system_clock_24h", json_body("{}"));
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
  icu::Locale::setDefault(before, status);
}

TEST_F(AppCommands, ACloseAnswerReachesOnlyTheRequestOfItsOwnWebViewAndToken) {
  // The guard's record is shared by the command host and an application whose quit asks "main".
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  const auto close_host = std::make_shared<close_guard_stand_ins::RecordingCloseHost>();
  const auto guard = std::make_shared<ResourceCloseGuard>(close_host);
  host.state().manage(guard);
  platform::host::Builder builder;
  builder.manage(guard);
  auto built = builder.build(platform::host::BuildContext{
      loop, nullptr, std::make_shared<platform::host::RecordingDialogService>(), "app.nomvel", std::nullopt, {}, {}});
  ASSERT_TRUE(built);
  auto& app = *std::get<std::unique_ptr<platform::host::Application>>(*built);
  int quits = 0;
  const auto ask = [&] {
    request_resource_close(app, ResourceCloseKind::Quit, ResourceCloseAction{[&] { ++quits; }, {}});
    return close_guard_stand_ins::token_of(close_host->take_events().at(0));
  };
  ASSERT_TRUE(register_resource_holder(app.state(), "main"));
  const std::string token = ask();
  const auto answer = [&](std::string_view label, std::string_view token, bool success) {
    host.invoke(label, "resource_close_ready",
                json_body(R"({"token":")" + std::string(token) + R"(","success":)" + (success ? "true" : "false") + "}"));
    return host.last();
  };
  const InvokeAnswer refused{true, "false"};
  // Another web view with the right token, the right web view with another token: nothing delivered.
  EXPECT_EQ(answer("panel", token, true), refused);
  EXPECT_EQ(answer("main", "t-2", true), refused);
  EXPECT_EQ(answer("main", token.substr(1), true), refused);
  EXPECT_EQ(guard->pending_token("main"), token);
  // Its own: delivered once, and the quit goes on.
  EXPECT_EQ(answer("main", token, true), (InvokeAnswer{true, "true"}));
  close_host->join();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(guard->pending_token("main"), std::nullopt);
  EXPECT_EQ(answer("main", token, true), refused);

  // A question whose wait ended at its deadline: the late answer is refused.
  const std::string late = ask();
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(kResourceCloseWindow);
  close_host->join();
  EXPECT_EQ(answer("main", late, true), refused);
  EXPECT_EQ(quits, 1);
  // A missing argument fails decoding.
  host.invoke("main", "resource_close_ready", json_body(R"({"token":"t-3"})"));
  ASSERT_TRUE(host.last());
  EXPECT_FALSE(host.last()->ok);
}

// The onboarding host and the web views' addresses, which their own layers will provide.
using onboarding_stand_ins::Onboarding;
using onboarding_stand_ins::Pages;

constexpr std::string_view kOnboardingPage = "https://nomvel-onboarding.localhost/index.html";
const std::string kRefused = R"({"operation_id":null,"accepted":false})";
const std::string kChoices =
    R"({"choices":{"updates":true,"blockerLists":false,"extensionUpdates":true,"siteIcons":false,)"
    R"("searchSuggestions":true}})";

class OnboardingCommands : public AppCommands {
 protected:
  OnboardingCommands() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    host.state().manage(std::shared_ptr<OnboardingHostState>(onboarding));
    host.state().manage(std::shared_ptr<WebviewAddresses>(pages));
    onboarding->address = std::string(kOnboardingPage);
    pages->shown["main"] = std::string(kOnboardingPage);
  }

  // The command inside the next queued operation.
  const app::ShellMessage* take_command() {
    queued = app::recv_shell_message(*shell.state);
    return queued.innermost().attached<app::ShellMessage>(8);
  }

  admission_stand_ins::Shell shell;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<Onboarding> onboarding = std::make_shared<Onboarding>();
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  app::ShellMessage queued{0};
};

TEST_F(OnboardingCommands, TheConsentIsSentOnlyFromThePageThatShowsOnboarding) {
  host.invoke("main", "onboarding_network_consent", json_body(kChoices));
  ASSERT_TRUE(host.last());
  EXPECT_TRUE(host.last()->ok);
  EXPECT_NE(host.last()->json, kRefused);
  ASSERT_EQ(shell.queued(), 1u);
  const app::ShellMessage* command = take_command();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->kind(), app::kNetworkConsentKind);
  EXPECT_EQ(app::network_consent_switches(*command), (std::array<bool, 5>{true, false, true, false, true}));

  // The address as the web view reports it is parsed and written back first.
  pages->shown["main"] = "HTTPS://NOMVEL-ONBOARDING.LOCALHOST/index.html";
  host.invoke("main", "onboarding_network_consent", json_body(kChoices));
  EXPECT_EQ(shell.queued(), 1u);
  static_cast<void>(take_command());

  const struct {
    std::string_view what;
    std::function<void(Onboarding&, Pages&)> change;
    std::string_view label;
  } refusals[] = {
      {"another page", [](Onboarding&, Pages& p) { p.shown["main"] = "https://nomvel-onboarding.localhost/other"; },
       "main"},
      {"an address that does not parse", [](Onboarding&, Pages& p) { p.shown["main"] = "not a url"; }, "main"},
      {"an unreadable address", [](Onboarding&, Pages& p) { p.shown.erase("main"); }, "main"},
      {"no onboarding address", [](Onboarding& o, Pages&) { o.address.reset(); }, "main"},
      {"onboarding finished", [](Onboarding& o, Pages&) { o.done = true; }, "main"},
      {"the panel", [](Onboarding&, Pages& p) { p.shown["panel"] = std::string(kOnboardingPage); }, "panel"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    Onboarding fresh_onboarding;
    fresh_onboarding.address = std::string(kOnboardingPage);
    *onboarding = fresh_onboarding;
    pages->shown = {{"main", std::string(kOnboardingPage)}};
    r.change(*onboarding, *pages);
    ::testing::internal::CaptureStderr();
    host.invoke(r.label, "onboarding_network_consent", json_body(kChoices));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.last(), (InvokeAnswer{true, kRefused}));
    EXPECT_EQ(shell.queued(), 0u);
  }
  // Choices that do not decode fail before any admission.
  host.invoke("panel", "onboarding_network_consent", json_body(R"({"choices":{"updates":true}})"));
  ASSERT_TRUE(host.last());
  EXPECT_FALSE(host.last()->ok);
}

// The window registry's materials, which the window chrome will provide.
struct Materials final : WindowMaterials {
  std::map<std::uint64_t, Material> applied;
  std::optional<Material> window_material(std::uint64_t window) const override {
    const auto found = applied.find(window);
    return found == applied.end() ? std::nullopt : std::optional<Material>(found->second);
  }
};

TEST_F(AppCommands, InterfaceFactsAreTheCallingWindowsOwn) {
  const auto materials = std::make_shared<Materials>();
  materials->applied[1] = Material::MicaAlt;
  const auto policy_windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3}, false);
  policy->policy.windows = policy_windows;
  // No materials in state yet.
  host.invoke("main", "ui_info", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, R"({"material":"none","video":false})"}));
  host.state().manage(std::shared_ptr<WindowMaterials>(materials));
  video_windows().set("browser-3", true);
  video_windows().set("panel", true);
  const struct {
    std::string_view label;
    std::string_view answer;
  } cases[] = {
      {"main", R"({"material":"mica_alt","video":false})"},
      {"browser-3", R"({"material":"none","video":true})"},  // a video window without a material entry
      {"panel", R"({"material":"none","video":true})"},      // admitted, but not a browser window
      {"browser-4", R"({"material":"none","video":false})"},  // refused: the facts of no window
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    host.invoke(c.label, "ui_info", json_body("{}"));
    EXPECT_EQ(host.last(), (InvokeAnswer{true, std::string(c.answer)})) << c.label;
  }
  static_cast<void>(::testing::internal::GetCapturedStderr());
  video_windows().forget("browser-3");
  video_windows().forget("panel");
  EXPECT_FALSE(video_windows().is_video("browser-3"));
}

}  // namespace app_commands_test
