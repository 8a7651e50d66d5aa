/*
 * Answers the window front-end's small application commands: clock style, onboarding consent and
 * sound, window facts, relaunch, caption replay and the about record. A command body starts with
 * read_command_caller and goes through its checks in turn, so a call that fails one touches none
 * of the state behind it. Services are looked up in the app's managed state at the time of the
 * call and may be absent, which the bodies treat as an ordinary outcome. The pure helpers for
 * clock patterns and version text take plain strings and need no running app.
 */
#include "nomvel/desktop/app_commands.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/desktop/about.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/intro_sound.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/tab_commands.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

// The pattern buffer the system call fills holds 80 UTF-16 units; a longer pattern is cut there.
constexpr std::int32_t kShortTimeUnits = 80;
constexpr std::uint32_t kNewerProductBuild = 22'000;

// Accepts one leading '+' and then digits only, so "+19045" gives 19045, while "++1", "-1", " 1"
// and an empty text give none. The digit check comes first because from_chars alone would stop at
// trailing text; a number beyond 32 bits, such as "4294967296", fails in from_chars.
std::optional<std::uint32_t> build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Looks for H or k outside quoted literals. Each quote flips between outside and inside, so "h 'H'
// a" splits into "h ", "H" and " a"; the middle piece is skipped and the answer is false. A
// doubled quote flips twice around an empty piece and leaves the state as it was.
bool uses_24_hour_clock(std::string_view pattern) {
  bool outside = true;
  for (std::size_t start = 0;; outside = !outside) {
    const std::size_t quote = pattern.find('\'', start);
    const std::string_view piece = pattern.substr(start, quote == std::string_view::npos ? quote : quote - start);
    if (outside && piece.find_first_of("Hk") != std::string_view::npos) return true;
    if (quote == std::string_view::npos) return false;
    start = quote + 1;
  }
}

std::optional<std::string> read_short_time_pattern() {
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
  const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(format.get());
  if (simple == nullptr) return std::nullopt;
  icu::UnicodeString pattern;
  simple->toPattern(pattern);
  // One unit of the buffer is kept for the terminator, so at most 79 units are used. The cut can
  // split a surrogate pair, in which case the conversion below fails and there is no pattern.
  const std::int32_t units = std::min(pattern.length(), kShortTimeUnits - 1);
  if (units < 2) return std::nullopt;
  // Three bytes per UTF-16 unit is the worst case in UTF-8, as a surrogate pair needs four bytes
  // for its two units. The output therefore fits, and is trimmed to the written length afterwards.
  std::string out(static_cast<std::size_t>(units) * 3, '\0');
  std::int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, pattern.getBuffer(), units, &status);
  if (U_FAILURE(status)) return std::nullopt;  // an unpaired surrogate
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Build "22631" with display "23H2" gives "Windows 11 23H2 (build 22631)". Without a build the
// display is left out too and the text is "Windows 10". A build that is present but not a number
// also counts as the older product, yet is still shown as it was read.
std::string system_version_text(std::optional<std::string_view> build, std::optional<std::string_view> display) {
  const auto number = build ? build_number(*build) : std::nullopt;
  std::string out = number && *number >= kNewerProductBuild ? "Windows 11" : "Windows 10";
  if (!build) return out;
  if (display) {
    out += ' ';
    out += *display;
  }
  out += " (build ";
  out += *build;
  out += ')';
  return out;
}

void haptic_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!command_argument<ipc::desktop::haptics::HapticKind>(call, 0)) return;
  // Only for its log line: this platform gives no feedback, and the front-end may call it freely.
  static_cast<void>(admit_command_caller(call, InvokeCallerSet::BrowserWindows));
  call.resolver.resolve("null");
}

void system_clock_24h_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto pattern = read_short_time_pattern();
  // An unreadable pattern is answered empty, which stays distinct from false, the answer for a
  // 12-hour pattern.
  if (!pattern) return answer_empty(call);
  answer_command(call, uses_24_hour_clock(*pattern));
}

void resource_close_ready_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto token = command_argument<std::string>(call, 0);
  if (!token) return;
  const auto success = command_argument<bool>(call, 1);
  if (!success) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return;
  const auto manager = call.context.app().manager;
  // Without a manager the answer is false. The caller's own label goes along with the token, so
  // the answer is delivered as coming from that window.
  answer_command(call, manager && deliver_resource_close_answer(manager->state, call.context.label(), *token, *success));
}

// True only while onboarding is unfinished and the calling webview's current address is the
// onboarding page. Anything missing on the way (manager, host state, address) gives false, so
// callers can rely on it as their admission check.
bool caller_shows_onboarding(const CommandCall& call) {
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    return false;
  }
  const auto manager = call.context.app().manager;
  if (!manager) return false;
  const auto onboarding = manager->state.try_state<OnboardingHostState>();
  const auto pages = manager->state.try_state<WebviewAddresses>();
  if (!onboarding || !pages) return false;
  const auto address = onboarding->onboarding_address();
  if (!address || onboarding->finished()) return false;
  const auto current = pages->current_address(call.context.label());
  const auto parsed = current ? url::parse(*current) : std::nullopt;
  // The current address is compared in its parsed, normalised form and must match in full; another
  // path or query on the same host does not pass.
  return parsed && parsed->href() == *address;
}

void onboarding_network_consent_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto services = injected_state<AppServices>(call, "shell");
  if (!services) return;
  const auto choices = command_argument<ipc::NetworkConsentChoices>(call, 0);
  if (!choices) return;
  const app::ShellActorHandle shell = window_scoped_shell(call, services->shell);
  // Only onboarding asks, so only the page that shows it may answer; later changes are ordinary settings.
  if (!caller_shows_onboarding(call)) return answer_empty(call);
  // The message receives bare booleans, so position alone says which choice is which. Reordering
  // these would silently swap the person's answers.
  const std::array<bool, 5> switches{choices->updates, choices->blocker_lists, choices->extension_updates,
                                     choices->site_icons, choices->search_suggestions};
  answer_command(call, submit_shell_operation(command_ledger(call), shell, app::network_consent_message(switches),
                                              command_token_counter(call), call.context.label()));
}

void ui_info_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto answer = [&call](Material material, bool video) { answer_command(call, ipc::UiInfo{material, video}); };
  // A refused caller gets the facts of no window rather than null.
  const std::string_view label = call.context.label();
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::PanelOrBrowserWindows,
                           call.command.name)) {
    return answer(Material::None, false);
  }
  const bool video = is_video_window_caller(call);
  const auto window = browser_window_for_label(command_policy(call).windows.get(), label);
  const auto manager = call.context.app().manager;
  const auto materials = manager ? manager->state.try_state<WindowMaterials>() : nullptr;
  // A window without a known material still gets its video flag, with the material reported as
  // None.
  const auto material = window && materials ? materials->window_material(*window) : std::nullopt;
  answer(material.value_or(Material::None), video);
}

void onboarding_play_intro_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!caller_shows_onboarding(call)) return answer_empty(call);
  // The player's own outcome is not awaited: the sound is a courtesy, and onboarding goes on either way.
  if (const auto player = installed_state<SoundPlayer>(call)) player->play_wave_async(onboarding_intro_sound());
  // True means the page was entitled to ask, not that a sound was heard; it is also the answer
  // when no player is installed.
  answer_command(call, true);
}

// The checks run before anything is started, so a refusal leaves the app as it was. A missing
// coordinator or veto does not block a relaunch, but a missing starter does. True says the starter
// was called, not that the relaunch has finished.
bool begin_app_relaunch(platform::host::ManagedState& state) {
  const auto coordinator = state.try_state<ShutdownCoordinator>();
  if (coordinator && coordinator->shutdown_requested.load()) return false;
  if (resource_close_busy(state) || update_relaunch_pending(state)) return false;
  const auto veto = state.try_state<OverlayRelaunchVeto>();
  if (veto && veto->vetoes && veto->vetoes()) return false;
  const auto starter = state.try_state<AppRelaunchStarter>();
  if (!starter || !starter->start) return false;
  starter->start();
  return true;
}

void app_relaunch_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto manager = call.context.app().manager;
  answer_command(call, manager && begin_app_relaunch(manager->state));
}

// Has the caption bar report its present state again, the band first if it has one. A webview
// without a bar is left alone.
void replay_caption(platform::host::ManagedState& state, std::string_view label) {
  const auto bars = state.try_state<CaptionBars>();
  const auto bar = bars ? bars->caption_bar_of_webview(label) : nullptr;
  if (!bar) return;
  if (bar->has_band()) bar->report_caption_band();
  bar->project_caption_state();
}

void caption_replay_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // After the answer, on the UI loop; a post the loop does not take is dropped.
  if (const auto runner = installed_state<MainThreadRunner>(call); runner && runner->post) {
    // The closure keeps its own copy of the context, since call is only a reference and may be
    // gone when the loop runs it. The manager is looked up again at that point for the same
    // reason.
    static_cast<void>(runner->post([context = call.context] {
      if (const auto manager = context.app().manager) replay_caption(manager->state, context.label());
    }));
  }
  answer_empty(call);
}

void about_info_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The running version is the one start-up recorded from the package information.
  const auto updates = installed_state<Updates>(call);
  if (!updates) return answer_empty(call);
  // The system version is read anew for each call, while the running version stays what start-up
  // recorded.
  answer_command(call, ipc::about::AboutInfo{updates->running_version, about::read_system_version(),
                                             std::string(about::kArchitecture)});
}

}  // namespace nomvel::desktop
