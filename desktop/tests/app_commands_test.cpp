// The application and interface commands' rules (clock pattern, system name, theme choice) and their wrappers in a
// real host.

#include "nomvel/desktop/app_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission_stand_ins.hpp"
#include "close_guard_stand_ins.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/desktop/about.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/intro_sound.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/tab_commands.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "onboarding_stand_ins.hpp"

namespace app_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::count_lines_starting;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// H and k count to 24, but only outside single quotes. In "h 'H' mm" the H is literal text, so the
// answer is false. In "h ''H" the two quotes open and close at once, which leaves the H outside
// and gives true. In "h 'H" the quote never closes and hides the rest.
TEST(Clock, OnlyAnHourLetterOutsideQuotesCountsTo24) {
  const struct {
    std::string_view pattern;
    bool counts_to_24;
  } cases[] = {
      {"HH:mm", true},   {"H:mm", true},          {"k:mm", true},      {"h:mm tt", false},    {"h:mm a", false},
      {"h 'H' mm", false}, {"'H' h 'k'", false}, {"h 'x' H", true},   {"h ''H", true},       {"h 'H", false},
      {"", false},       {"a h:mm", false},     {"'at' H:mm", true},
  };
  for (const auto& c : cases) EXPECT_EQ(uses_24_hour_clock(c.pattern), c.counts_to_24) << c.pattern;
}

TEST(Clock, TheLocalesShortTimePatternIsRead) {
  // ICU's default locale belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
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

// The same naming rule reached through its text function, with the two values given directly and
// no reader between. A display version without a build is dropped, and "22000.1" is no number, so
// it names Windows 10 although its digits start at the limit.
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

// The comparison is exact: neither case nor surrounding spaces are evened out, so "Light" and "
// dark" follow the system just as an empty text does.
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
  // Each invoke goes through the program's own command table, so decoding, admission and the
  // answer's JSON are all exercised. The recording host keeps the answers in order.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), nullptr, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  }};
};

// The refused caller gets the same success and null as the admitted one, so the page cannot tell
// the two apart. Only the log shows the difference.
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
  // The optional is asserted before it is read, since the lines after it dereference the answer.
  ASSERT_TRUE(host.last());
  EXPECT_FALSE(host.last()->ok);
  EXPECT_NE(host.last()->json.find("invalid args `kind` for command `haptic`"), std::string::npos) << host.last()->json;
}

// The locale is switched between two calls on one host, which shows that the pattern is read anew
// at each call: true for de_DE, then false for en_US. A refused caller gets null, which is
// neither.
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
  // The refusal's log line is captured and dropped, only to keep it out of the test's output.
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
  icu::Locale::setDefault(before, status);
}

// An answer counts when the web view's label and the whole token both match the pending question.
// A refused answer changes nothing, an accepted one uses the question up, and the deadline ends it
// as well.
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
  // Asks to quit and returns the token of the question that was sent. With no event recorded,
  // at(0) throws, so a question that was never asked cannot pass unnoticed.
  const auto ask = [&] {
    request_resource_close(app, ResourceCloseKind::Quit, ResourceCloseAction{[&] { ++quits; }, {}});
    return close_guard_stand_ins::token_of(close_host->take_events().at(0));
  };
  // A registered holder is what makes the guard ask at all: with none, the close would be approved
  // at once and there would be no token.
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
  // The end of the right token is not enough: the match covers the whole text.
  EXPECT_EQ(answer("main", token.substr(1), true), refused);
  // The three refusals left the question open, so its rightful answer can still arrive.
  EXPECT_EQ(guard->pending_token("main"), token);
  // Its own: delivered once, and the quit goes on.
  EXPECT_EQ(answer("main", token, true), (InvokeAnswer{true, "true"}));
  // The guard's wait runs apart from this thread. Joining it first means the count is read after
  // the quit action has had its turn.
  close_host->join();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(guard->pending_token("main"), std::nullopt);
  // The same token a second time finds no pending question.
  EXPECT_EQ(answer("main", token, true), refused);

  // A question whose wait ended at its deadline: the late answer is refused.
  const std::string late = ask();
  // The clock moves only when told to. The wait must have begun before it is advanced, or its
  // deadline could be set from the later time and the join would not return.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(kResourceCloseWindow);
  close_host->join();
  EXPECT_EQ(answer("main", late, true), refused);
  // Still 1, from the first question: a question that runs out does not carry out its quit.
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
// A refusal is a successful call whose answer says so, with a null id in place of a token.
const std::string kRefused = R"({"operation_id":null,"accepted":false})";
// Neighbouring switches differ, so two that were exchanged on the way to the shell message would
// show in the comparison.
const std::string kChoices =
    R"({"choices":{"updates":true,"blockerLists":false,"extensionUpdates":true,"siteIcons":false,)"
    R"("searchSuggestions":true}})";

// Adds what the onboarding commands look up in the host's state, and starts from the one
// arrangement that is admitted: onboarding not done, and main showing the onboarding address.
// Tests then change one part at a time.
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
    // The message is kept in the fixture because the returned pointer leads into it. The next
    // take_command replaces it, so a pointer from an earlier call must not be used after that. The
    // innermost message is taken, whether or not a window envelope surrounds it.
    queued = app::recv_shell_message(*shell.state);
    return queued.innermost().attached<app::ShellMessage>(8);
  }

  admission_stand_ins::Shell shell;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<Onboarding> onboarding = std::make_shared<Onboarding>();
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  // A placeholder until the first take_command fills it.
  app::ShellMessage queued{0};
};

// The consent is queued when an admitted window shows the very onboarding page and onboarding is
// still open. Each missing condition gives the same refusal and leaves the mailbox empty.
TEST_F(OnboardingCommands, TheConsentIsSentOnlyFromThePageThatShowsOnboarding) {
  host.invoke("main", "onboarding_network_consent", json_body(kChoices));
  ASSERT_TRUE(host.last());
  EXPECT_TRUE(host.last()->ok);
  // An accepted answer carries a newly made token, so it is only told apart from the refusal here.
  EXPECT_NE(host.last()->json, kRefused);
  ASSERT_EQ(shell.queued(), 1u);
  const app::ShellMessage* command = take_command();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->kind(), app::kNetworkConsentKind);
  // The switches come out in the order of the choices: updates, blocker lists, extension updates,
  // site icons, search suggestions.
  EXPECT_EQ(app::network_consent_switches(*command), (std::array<bool, 5>{true, false, true, false, true}));

  // The address as the web view reports it is parsed and written back first.
  pages->shown["main"] = "HTTPS://NOMVEL-ONBOARDING.LOCALHOST/index.html";
  host.invoke("main", "onboarding_network_consent", json_body(kChoices));
  EXPECT_EQ(shell.queued(), 1u);
  // Emptied again, because the refusals below expect nothing queued.
  static_cast<void>(take_command());

  // Each row spoils one condition of an arrangement that would be admitted, so the refusal can
  // only come from that row's change.
  const struct {
    std::string_view what;
    void (*change)(Onboarding&, Pages&) = nullptr;
    std::string_view label;
  } refusals[] = {
      {"another page", [](Onboarding&, Pages& p) { p.shown["main"] = "https://nomvel-onboarding.localhost/other"; },
       "main"},
      {"an address that does not parse", [](Onboarding&, Pages& p) { p.shown["main"] = "not a url"; }, "main"},
      {"an unreadable address", [](Onboarding&, Pages& p) { p.shown.erase("main"); }, "main"},
      {"no onboarding address", [](Onboarding& o, Pages&) { o.address.reset(); }, "main"},
      {"onboarding finished", [](Onboarding& o, Pages&) { o.done = true; }, "main"},
      {"the panel", [](Onboarding&, Pages& p) { p.shown["panel"] = std::string(kOnboardingPage); }, "panel"},
      {"another browser window", [](Onboarding&, Pages& p) { p.shown["browser-2"] = "https://example.com/"; },
       "browser-2"},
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
  // The panel would be refused with a successful answer, so a failed call here shows that decoding
  // came first.
  EXPECT_FALSE(host.last()->ok);
}

// The window registry's materials, which the window chrome will provide.
struct Materials final : WindowMaterials {
  std::map<std::uint64_t, Material> applied;
  // A window without an entry gives nullopt, which the command shows as "none".
  std::optional<Material> window_material(std::uint64_t window) const override {
    const auto found = applied.find(window);
    return found == applied.end() ? std::nullopt : std::optional<Material>(found->second);
  }
};

// The facts are looked up by the caller's own label, and each has a default, "none" and false, for
// when its registry or entry is missing. A refused caller gets those same defaults, not an error.
TEST_F(AppCommands, InterfaceFactsAreTheCallingWindowsOwn) {
  const auto materials = std::make_shared<Materials>();
  materials->applied[1] = Material::MicaAlt;
  // Only window 3 is open besides main, so browser-3 is admitted and browser-4 is refused.
  const auto policy_windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3}, false);
  policy->policy.windows = policy_windows;
  // No materials in state yet.
  host.invoke("main", "ui_info", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, R"({"material":"none","video":false})"}));
  host.state().manage(std::shared_ptr<WindowMaterials>(materials));
  // The browser windows' registry marks browser-3 a video window; the main window is never one.
  struct VideoWindows final : VideoWindowDirectory {
    // It claims main as well on purpose: the false expected for main below must then come from the
    // command itself and not from this registry.
    bool is_video_window_label(std::string_view label) const override {
      return label == "browser-3" || label == "main";
    }
  };
  host.state().manage(std::shared_ptr<VideoWindowDirectory>(std::make_shared<VideoWindows>()));
  const struct {
    std::string_view label;
    std::string_view answer;
  } cases[] = {
      {"main", R"({"material":"mica_alt","video":false})"},
      {"browser-3", R"({"material":"none","video":true})"},   // a video window without a material entry
      {"panel", R"({"material":"none","video":false})"},      // admitted, but not a browser window
      {"browser-4", R"({"material":"none","video":false})"},  // refused: the facts of no window
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    host.invoke(c.label, "ui_info", json_body("{}"));
    EXPECT_EQ(host.last(), (InvokeAnswer{true, std::string(c.answer)})) << c.label;
  }
  static_cast<void>(::testing::internal::GetCapturedStderr());
}

// ---- The introduction sound ------------------------------------------------------------------------------------

std::uint32_t little32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The top byte is widened to unsigned before its shift: as a plain int, 0x80 << 24 would come
  // out negative. The caller must make sure that four bytes are there.
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}
// Low byte first: 0x44 then 0xac gives 0xac44, which is 44100.
std::uint16_t little16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The 60 bytes before the blocks: "RIFF", "fmt " of 20 bytes, "fact" of 4, "data".
struct WaveHeader {
  // These are read one by one and not laid over the bytes, so padding in the struct does not
  // matter. Their order does: read_wave_header fills them by position.
  std::uint32_t riff_bytes, format_bytes;
  std::uint16_t format, channels;
  std::uint32_t rate, bytes_per_second;
  std::uint16_t block_bytes, bits, extra_bytes, samples_per_block;
  std::uint32_t fact_bytes, frames, data_bytes;
};
// Reads at fixed offsets, without looking for the chunks: the format's 20 bytes run from 20 to 39,
// which puts "fact" at 40, "data" at 52 and the blocks at 60. A wrong tag fails the test but does
// not stop the reading, so callers check first that the wave is long enough.
WaveHeader read_wave_header(std::span<const std::uint8_t> wave) {
  const auto tag = [&](std::size_t at, std::string_view expected) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(wave.data() + at), 4), expected);
  };
  tag(0, "RIFF");
  tag(8, "WAVE");
  tag(12, "fmt ");
  tag(40, "fact");
  tag(52, "data");
  return WaveHeader{little32(wave, 4),  little32(wave, 16), little16(wave, 20), little16(wave, 22),
                    little32(wave, 24), little32(wave, 28), little16(wave, 32), little16(wave, 34),
                    little16(wave, 36), little16(wave, 38), little32(wave, 44), little32(wave, 48),
                    little32(wave, 56)};
}

// Both cases come to 17 samples per channel in a block. For one channel, 12 bytes less a 4-byte
// header leave 8 bytes, or 16 codes, and the header itself holds one more sample. For two
// channels, 24 bytes less two headers leave 16 bytes, again 16 codes for each.
TEST(IntroSound, TheBlocksAreTheStandardIma4BitCode) {
  // Expected blocks made independently of this encoder, by another IMA ADPCM coder run block by block (each block's
  // header sample taken as is, the step index carried over) with its nibbles put in the file's low-first order.
  const struct {
    std::string_view what;
    std::uint16_t channels;
    std::uint16_t block_bytes;
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> blocks;
  } cases[] = {
      {"one channel, two blocks, the second filled with silence", 1, 12,
       {0,      7430,   11225,  9458,   2819,   -5709,  -12258, -3389,  -9975, -2499, 4883,  8558,  6655,  -71,   12403,
        -15056, -16550, -12517, -4997,  2334,   5887,   32767,  -2963,  -11484, -17850, -19207, -15057, -7495, 32767, 3213},
       {0x00, 0x00, 0x00, 0x00, 0x77, 0x77, 0xff, 0xff, 0x72, 0x93, 0x7c, 0x8f,
        0x1b, 0xcf, 0x56, 0x00, 0x01, 0x50, 0x9c, 0x88, 0x01, 0xb7, 0x08, 0x80}},
      {"two channels at the extremes, four bytes of each in turn", 2, 24,
       {0,      -32768, 7788,   -32768, 14347,  32767,  18640,  32767,  19991,  32767,  18185,  -32768, 13509, -32768,
        6699,   32767,  -1167,  32767,  -8850,  32767,  -15136, -32768, -19032, -32768, -19923, 32767,  -17669, 32767,
        -12625, 32767,  -5588,  -32768, 2330,   -32768, 9882,   32767,  15873,  32767,  19358,  32767},
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x77, 0x77, 0x77, 0xf7, 0x70, 0x77, 0x8d, 0x77,
        0xcf, 0x0a, 0x30, 0x44, 0xd7, 0x78, 0x77, 0x8d, 0x9a, 0x26, 0x4a, 0x00, 0xff, 0x7f, 0x51, 0x00,
        0x22, 0x9f, 0x08, 0x08, 0x00, 0x8f, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x88, 0x00, 0x88, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wave = encode_ima_adpcm_wave(c.samples, c.channels, 8'000, c.block_bytes);
    // Asserted before the header is read, since that reads up to byte 60 unchecked.
    ASSERT_EQ(wave.size(), 60 + c.blocks.size());
    const WaveHeader header = read_wave_header(wave);
    // The RIFF length leaves out the first 8 bytes, its tag and the length field itself.
    EXPECT_EQ(header.riff_bytes, wave.size() - 8);
    EXPECT_EQ(header.channels, c.channels);
    EXPECT_EQ(header.block_bytes, c.block_bytes);
    EXPECT_EQ(header.samples_per_block, 17u);
    // Frames count the samples given, not the filled space: the first case has 30 frames although
    // its two blocks hold 34.
    EXPECT_EQ(header.frames, c.samples.size() / c.channels);
    EXPECT_EQ(header.data_bytes, c.blocks.size());
    EXPECT_EQ(std::vector<std::uint8_t>(wave.begin() + 60, wave.end()), c.blocks);
  }
}

TEST(IntroSound, TheIntroductionIsNineteenAndAHalfSecondsOfStereoAt44100) {
  const auto wave = onboarding_intro_sound();
  // Made once: every call hands out the same bytes.
  EXPECT_EQ(onboarding_intro_sound().data(), wave.data());
  ASSERT_GT(wave.size(), 60u);
  const WaveHeader header = read_wave_header(wave);
  EXPECT_EQ(header.riff_bytes, wave.size() - 8);
  EXPECT_EQ(header.format_bytes, 20u);
  EXPECT_EQ(header.format, 0x0011);
  EXPECT_EQ(header.channels, 2u);
  EXPECT_EQ(header.rate, 44'100u);
  EXPECT_EQ(header.bits, 4u);
  EXPECT_EQ(header.extra_bytes, 2u);
  EXPECT_EQ(header.block_bytes, 2'048u);
  // 2048 bytes less two 4-byte headers leave 2040, which is 1020 for each channel or 2040 codes,
  // and the header's sample makes 2041.
  EXPECT_EQ(header.samples_per_block, 2'041u);
  // Whole-number division, as the field holds no fraction: 90316800 / 2041 gives 44251.
  EXPECT_EQ(header.bytes_per_second, 44'100u * 2'048u / 2'041u);
  EXPECT_EQ(header.fact_bytes, 4u);
  EXPECT_EQ(header.frames, 859'950u);  // 19.5 s
  // 421 blocks hold 859261 frames, and the remaining 689 need one more, so the last block is
  // number 421.
  EXPECT_EQ(header.data_bytes, 422u * 2'048u);
  EXPECT_EQ(wave.size(), 60u + header.data_bytes);
  // It is heard: block headers in the middle carry sound, and the last ones have faded to near silence.
  const auto block_sample = [&](std::size_t block, std::size_t channel) {
    // Each channel's 4-byte block header starts with a plain 16-bit sample, so loudness can be
    // sampled once per block without decoding the codes.
    return static_cast<std::int16_t>(little16(wave, 60 + block * 2'048 + channel * 4));
  };
  int loudest = 0;
  for (std::size_t block = 100; block < 300; ++block) loudest = std::max(loudest, std::abs(int{block_sample(block, 0)}));
  EXPECT_GT(loudest, 2'000);
  EXPECT_LT(std::abs(int{block_sample(421, 0)}), 200);
  EXPECT_LT(std::abs(int{block_sample(421, 1)}), 200);
}

// ---- Onboarding's introduction ------------------------------------------------------------------------------------

// The system's sound player, recorded.
struct RecordingPlayer final : SoundPlayer {
  // Spans and not copies, so a test can check by address which buffer was handed over.
  std::vector<std::span<const std::uint8_t>> played;
  void play_wave_async(std::span<const std::uint8_t> wave) override { played.push_back(wave); }
};

// The same conditions guard the sound as guard the consent, but here a refusal is answered false.
TEST_F(OnboardingCommands, TheIntroductionPlaysOnlyForThePageThatShowsOnboarding) {
  // Without a player nothing is heard, and the answer is still true: the player's outcome is not checked.
  host.invoke("main", "onboarding_play_intro", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "true"}));
  const auto player = std::make_shared<RecordingPlayer>();
  host.state().manage(std::shared_ptr<SoundPlayer>(player));
  host.invoke("main", "onboarding_play_intro", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "true"}));
  ASSERT_EQ(player->played.size(), 1u);
  // Comparing addresses shows that the lasting buffer was passed on. A temporary copy would be
  // gone while an asynchronous player still read it.
  EXPECT_EQ(player->played[0].data(), onboarding_intro_sound().data());
  EXPECT_EQ(player->played[0].size(), onboarding_intro_sound().size());

  const struct {
    std::string_view what;
    void (*change)(Onboarding&, Pages&) = nullptr;
    std::string_view label;
  } refusals[] = {
      {"another page", [](Onboarding&, Pages& p) { p.shown["main"] = "https://nomvel-onboarding.localhost/x"; }, "main"},
      {"onboarding finished", [](Onboarding& o, Pages&) { o.done = true; }, "main"},
      {"the panel", [](Onboarding&, Pages& p) { p.shown["panel"] = std::string(kOnboardingPage); }, "panel"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // Only what the rows change is put back: none of them touches the onboarding address.
    onboarding->done = false;
    pages->shown = {{"main", std::string(kOnboardingPage)}};
    r.change(*onboarding, *pages);
    ::testing::internal::CaptureStderr();
    host.invoke(r.label, "onboarding_play_intro", json_body("{}"));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.last(), (InvokeAnswer{true, "false"}));
  }
  // Counted after all the refusals: still the one play from the admitted call.
  EXPECT_EQ(player->played.size(), 1u);
}

// ---- Relaunch -----------------------------------------------------------------------------------------------------

// An application on the manual loop whose relaunch goes through the real guard, with the same coordinator, guard
// and update state in the command host.
class AppRelaunchCommand : public AppCommands {
 protected:
  // The application and the command host each have a state of their own, so the shared objects are
  // managed in both. Otherwise the command and the relaunch it starts would look at different
  // guards. A failed build leaves app null, which each test asserts first.
  AppRelaunchCommand() {
    platform::host::Builder builder;
    builder.manage(coordinator).manage(guard).manage(std::shared_ptr<UpdateRelaunchHost>(update));
    auto built = builder.build(platform::host::BuildContext{
        loop, nullptr, std::make_shared<platform::host::RecordingDialogService>(), "app.nomvel", std::nullopt, {}, {}});
    if (built) app = std::move(std::get<std::unique_ptr<platform::host::Application>>(*built));
    host.state().manage(coordinator);
    host.state().manage(guard);
    host.state().manage(std::shared_ptr<UpdateRelaunchHost>(update));
    host.state().manage(starter);
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3}, false);
    // The relaunch mark outlives a fixture, so it is cleared before and after each test.
    clear_relaunch_requested();
  }
  ~AppRelaunchCommand() override {
    // Joined before any member goes away, since a wait still running may use the guard or the
    // application.
    close_host->join();
    clear_relaunch_requested();
  }
  // Makes the call first and then runs the loop, so that whatever the relaunch posted has happened
  // when the test looks. A call that was never answered comes back as a failure and not as an
  // empty optional.
  InvokeAnswer relaunch(std::string_view label) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, "app_relaunch", json_body("{}"));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    loop.run_until_idle();
    return host.last().value_or(InvokeAnswer{false, "no answer"});
  }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<close_guard_stand_ins::RecordingCloseHost> close_host =
      std::make_shared<close_guard_stand_ins::RecordingCloseHost>();
  std::shared_ptr<ResourceCloseGuard> guard = std::make_shared<ResourceCloseGuard>(close_host);
  std::shared_ptr<close_guard_stand_ins::PendingUpdate> update = [] {
    auto none = std::make_shared<close_guard_stand_ins::PendingUpdate>();
    // Set to false because a prepared update would hold off every relaunch in these tests.
    none->pending = false;
    return none;
  }();
  // Declared after the loop and the guard, so it is destroyed before them.
  std::unique_ptr<platform::host::Application> app;
  int starts = 0;
  // The action reads app when it runs and not when it is made: at this point in construction app
  // is still null.
  std::shared_ptr<AppRelaunchStarter> starter = std::make_shared<AppRelaunchStarter>(AppRelaunchStarter{[this] {
    ++starts;
    request_resource_close(*app, ResourceCloseKind::Relaunch, app_relaunch_action(*app));
  }});
};

TEST_F(AppRelaunchCommand, TheRelaunchGoesThroughTheGuardAndAnswersFalseWhileBusy) {
  ASSERT_TRUE(app);
  // Nobody holds changes: the relaunch is approved at once and asks the loop to end with 0.
  EXPECT_EQ(relaunch("main"), (InvokeAnswer{true, "true"}));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(loop.pending_quit(), std::optional(0));
  EXPECT_TRUE(guard->approved());
  // Taking the mark also clears it, so this both checks it and uses it up.
  EXPECT_TRUE(take_relaunch_requested());
  // The approval stands until the relaunch happens: a second one starts nothing.
  EXPECT_EQ(relaunch("main"), (InvokeAnswer{true, "false"}));
  EXPECT_EQ(starts, 1);
}

// True means that the relaunch was started, not that it happened: with a holder registered, it
// waits for main's answer. Until then another window's relaunch is answered false and starts
// nothing.
TEST_F(AppRelaunchCommand, AQuestionInFlightHoldsOffASecondRelaunch) {
  ASSERT_TRUE(app);
  ASSERT_TRUE(register_resource_holder(app->state(), "main"));
  EXPECT_EQ(relaunch("main"), (InvokeAnswer{true, "true"}));
  // The question is sent from the guard's own work, so the test waits for that to start before it
  // looks for the event.
  close_host->await_started(1);
  const auto events = close_host->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(guard->in_flight());
  EXPECT_EQ(relaunch("browser-3"), (InvokeAnswer{true, "false"}));
  EXPECT_EQ(starts, 1);
  // Main answers ready: the relaunch is carried out.
  host.invoke("main", "resource_close_ready",
              json_body(R"({"token":")" + close_guard_stand_ins::token_of(events[0]) + R"(","success":true})"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "true"}));
  close_host->join();
  // This answer did not go through relaunch(), so the loop has to be run here before the quit
  // request can be seen.
  loop.run_until_idle();
  EXPECT_EQ(loop.pending_quit(), std::optional(0));
  EXPECT_TRUE(take_relaunch_requested());
}

TEST_F(AppRelaunchCommand, NothingStartsWhenTheProgramCannotRelaunchNow) {
  ASSERT_TRUE(app);
  bool vetoed = false;
  host.state().manage(std::make_shared<OverlayRelaunchVeto>(OverlayRelaunchVeto{[&vetoed] { return vetoed; }}));
  // A copy, so that the row which clears the starter can put it back.
  const auto start = starter->start;
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::string_view label;
  } cases[] = {
      {"a shutdown was requested", [&] { coordinator->shutdown_requested.store(true); },
       [&] { coordinator->shutdown_requested.store(false); }, "main"},
      {"an update relaunch is prepared", [&] { update->pending = true; }, [&] { update->pending = false; }, "main"},
      {"the overlay vetoes it", [&] { vetoed = true; }, [&] { vetoed = false; }, "main"},
      {"no way to start it", [&] { starter->start = nullptr; }, [&] { starter->start = start; }, "main"},
      {"a caller that is no browser window", [] {}, [] {}, "panel"},
  };
  // Each row is undone before its checks, so the next one is refused for its own reason alone. No
  // start, no quit request and no approval may remain from any of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(relaunch(c.label), (InvokeAnswer{true, "false"}));
    c.restore();
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(loop.pending_quit(), std::nullopt);
    EXPECT_FALSE(guard->approved());
  }
  // A browser window that is not main may relaunch as well, and an overlay that does not veto lets it.
  EXPECT_EQ(relaunch("browser-3"), (InvokeAnswer{true, "true"}));
  // With every obstacle removed the same fixture does relaunch, so the refusals above came from
  // what the rows arranged.
  EXPECT_EQ(starts, 1);
}

// The start of the program again at exit, with a shell standing in for the program: it writes what it was started
// with and which descriptors it holds.
TEST(RelaunchAtExit, OnlyACleanExitWithTheMarkStartsItAgainDetached) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time apart, and leftovers under the
  // same id are removed first.
  const fs::path folder = fs::temp_directory_path() / ("nomvel-relaunch-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string report = (folder / "report").string();
  // The first word is the shell's own name. After "-c" and the script, the next words become $0,
  // $1 and $2: "nomvel", "--flag" and the report's path. The script writes the first two, then
  // where descriptors 0 and 2 lead, then every open descriptor, and last the sixth field of its
  // stat entry, the session id.
  const std::vector<std::string> arguments{
      "sh", "-c",
      "{ echo \"$0 $1\"; readlink /proc/$$/fd/0 /proc/$$/fd/2; for f in /proc/$$/fd/*; do readlink \"$f\"; done; "
      "cut -d' ' -f6 /proc/$$/stat; } > \"$2\"",
      "nomvel", "--flag", report};
  const struct {
    std::string_view what;
    bool marked;
    bool clean;
  } refusals[] = {{"no mark", false, true}, {"an unclean exit", true, false}, {"neither", false, false}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.marked) set_relaunch_requested();
    EXPECT_EQ(relaunch_application(r.clean, "/bin/sh", arguments), std::nullopt);
    // The mark is taken either way.
    EXPECT_FALSE(take_relaunch_requested());
    EXPECT_FALSE(fs::exists(report));
  }

  // A descriptor of this process that is not closed on exec would stay open in the new one.
  const std::string marker = (folder / "marker").string();
  // Opened without O_CLOEXEC on purpose, so that it would be inherited if the relaunch did not
  // close it.
  const int kept = ::open(marker.c_str(), O_CREAT | O_RDONLY, 0600);
  ASSERT_GE(kept, 0);
  set_relaunch_requested();
  const auto child = relaunch_application(true, "/bin/sh", arguments);
  ::close(kept);
  ASSERT_TRUE(child);
  int status = 0;
  // The new process is a direct child, so it can be waited for, and the report is complete before
  // it is read.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(take_relaunch_requested());
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The name, two descriptor targets and the session id make at least four lines, which covers the
  // fixed indexes below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "nomvel --flag");
  // Its input and its errors lead nowhere, and nothing of this process's is open in it.
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  // The descriptor list shows paths, so an inherited one would appear here under the marker's
  // name.
  for (const auto& line : lines) EXPECT_EQ(line.find("marker"), std::string::npos) << line;
  // In a session of its own: the session's id is its own process id.
  EXPECT_EQ(lines.back(), std::to_string(*child));

  // A program that cannot be started is logged.
  set_relaunch_requested();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(relaunch_application(true, (folder / "missing").string(), arguments), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The failure to start reaches this process with the system's own reason, instead of being lost
  // in the child.
  EXPECT_NE(log.find("shutdown: could not relaunch Nomvel: No such file or directory"), std::string::npos) << log;
  fs::remove_all(folder);
}

// ---- Caption ------------------------------------------------------------------------------------------------------

// The windows' caption bars, recording what each is asked in one list.
struct RecordedCaptions final : CaptionBars {
  struct Bar final : CaptionBar {
    // A plain pointer, because the owner holds the bars: a shared one here would form a cycle and
    // neither would be freed.
    RecordedCaptions* owner;
    std::string label;
    bool band;
    Bar(RecordedCaptions* o, std::string l, bool b) : owner(o), label(std::move(l)), band(b) {}
    bool has_band() const override { return band; }
    void report_caption_band() override { owner->calls.push_back(label + " band"); }
    void project_caption_state() override { owner->calls.push_back(label + " state"); }
  };
  std::map<std::string, std::shared_ptr<Bar>, std::less<>> bars;
  std::vector<std::string> calls;
  std::shared_ptr<CaptionBar> caption_bar_of_webview(std::string_view label) override {
    // The map's std::less<> lets the label be looked up without making a string of it.
    const auto found = bars.find(label);
    return found == bars.end() ? nullptr : found->second;
  }
};

// The command only posts the replay and answers null. The bar is looked up and asked later, when
// the loop runs, and the shared list shows both the moment and the order.
TEST_F(AppCommands, TheCaptionIsReplayedOnTheUiLoopAfterTheAnswer) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  // Read by the runner at each post, so that the test can later make the loop refuse tasks.
  bool posts = true;
  host.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{
      [&](std::move_only_function<void()> task) { return posts && loop.post(std::move(task)); }}));
  const auto captions = std::make_shared<RecordedCaptions>();
  captions->bars["main"] = std::make_shared<RecordedCaptions::Bar>(captions.get(), "main", true);
  captions->bars["browser-3"] = std::make_shared<RecordedCaptions::Bar>(captions.get(), "browser-3", false);
  host.state().manage(std::shared_ptr<CaptionBars>(captions));
  // Both 3 and 4 are open, so browser-4 is admitted and lacks nothing but a caption bar.
  policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3, 4}, false);
  const struct {
    std::string_view label;
    std::vector<std::string> calls;
  } cases[] = {
      {"main", {"main band", "main state"}},  // the band first, then the shown state
      {"browser-3", {"browser-3 state"}},       // a bar without a band only projects
      {"browser-4", {}},                        // a window without a caption bar
      {"panel", {}},                            // refused: nothing is posted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    host.invoke(c.label, "caption_replay", json_body("{}"));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
    EXPECT_TRUE(captions->calls.empty());  // answered before anything was replayed
    // browser-4 posts a task too: that it has no bar is found out on the loop. Only the refused
    // panel posts none.
    EXPECT_EQ(loop.pending_posts(), c.label == "panel" ? 0u : 1u);
    loop.run_until_idle();
    EXPECT_EQ(captions->calls, c.calls);
    captions->calls.clear();
  }
  // A loop that takes nothing drops the replay; the call is still answered.
  posts = false;
  host.invoke("main", "caption_replay", json_body("{}"));
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
  loop.run_until_idle();
  EXPECT_TRUE(captions->calls.empty());
}

// ---- About --------------------------------------------------------------------------------------------------------

TEST_F(AppCommands, AboutAnswersTheRunningVersionTheSystemAndTheArchitecture) {
  // Before start-up recorded the version there is nothing to tell.
  host.invoke("main", "about_info", json_body("{}"));
  // The caller is admitted here, so the null comes from the missing version and not from a
  // refusal.
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
  const auto updates = std::make_shared<Updates>();
  updates->running_version = "1.0.8";
  host.state().manage(updates);
  host.invoke("main", "about_info", json_body("{}"));
  std::string expected;
  // The system's name differs from machine to machine, so the expected text is made with the same
  // reader and writer. The search for the version below keeps the comparison from passing on two
  // equally empty texts.
  about::write_about_info(about::AboutInfo{"1.0.8", about::read_system_version(), "x64"}, expected);
  EXPECT_EQ(host.last(), (InvokeAnswer{true, expected}));
  EXPECT_NE(expected.find(R"("version":"1.0.8")"), std::string::npos) << expected;
  ::testing::internal::CaptureStderr();
  host.invoke("panel", "about_info", json_body("{}"));
  static_cast<void>(::testing::internal::GetCapturedStderr());
  // A refused caller gets the same null as one who asks before the version is known.
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "null"}));
}

}  // namespace app_commands_test
