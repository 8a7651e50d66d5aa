/*
 * Turns settings, permission, focus, favicon and blocker commands from a window into messages for
 * the shell actor. Most handlers resolve the shell handle, read their arguments in index order,
 * pass admission, check the decoded values and then send, returning at the first step that fails.
 * A value that decodes but breaks a rule gets an empty answer. The usual last step is
 * queue_preference, which submits through the command ledger; the card host, favicon and store
 * button commands send to the actor directly. A constant table at the end links command names to
 * handlers, and settings_command_wrapper searches it.
 */
#include "nomvel/desktop/settings_commands.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_enablement.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace {

using core::ids::ItemId;
using core::ids::ProfileId;

// Steps 1, 2 and 4: the caller, then the shell handle scoped to the caller's window.
std::optional<app::ShellActorHandle> preference_shell(const CommandCall& call) {
  // Handlers return without answering when this function yields nothing, so a failure here gets no
  // second answer from them.
  if (!read_command_caller(call)) return std::nullopt;
  const auto services = injected_state<AppServices>(call, "shell");
  if (!services) return std::nullopt;
  return window_scoped_shell(call, services->shell);
}

// Admission, then the shutdown gate: once shutdown has begun the command answers its refusal and sends nothing.
bool admitted_while_open(const CommandCall& call) {
  // Admission comes first, so the shutdown answer below goes to admitted callers alone. After
  // false the handler must return without answering, because on the shutdown path the answer has
  // already gone out.
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return false;
  if (!commands_closed(call.context)) return true;
  answer_empty(call);
  return false;
}

// Submits the message and answers with whatever the submission returned. The ledger, token counter
// and window label are taken from the same call, so the operation stays tied to the window that
// asked.
void queue_preference(const CommandCall& call, const app::ShellActorHandle& shell, app::ShellMessage message) {
  answer_command(call, submit_shell_operation(command_ledger(call), shell, std::move(message),
                                              command_token_counter(call), call.context.label()));
}

template <class T>
std::shared_ptr<T> preference_state(const CommandCall& call) {
  // An app without a manager and a lookup that yields no state both end as a null pointer, so one
  // null test in the handler covers both. The shared pointer keeps the state alive while the
  // handler uses it.
  const auto manager = call.context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

// Takes one of three routes by key: the AI and work switches go to the enablement record, the
// screenshots key goes through a ticket, and other accepted keys become a plain setting change.
void setting_set(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  auto key = command_argument<std::string>(call, 0);
  if (!key) return;
  auto value = command_argument<std::string>(call, 1);
  if (!value) return;
  // Arguments are read before this gate, so one that cannot be read ends the call before admission
  // or shutdown is considered.
  if (!admitted_while_open(call)) return;
  // The key table and the value rule in one: an unknown key passes no rule.
  if (!core::check_profile_setting_value(*key, *value)) return answer_empty(call);
  namespace key_text = core::setting_key;
  // These two keys leave the general path: the record receives the shell, ledger and token counter
  // and produces the answer itself. Without a record the call is answered empty and does not fall
  // through to the plain setting change.
  if (*key == key_text::kAiEnabled || *key == key_text::kWorkEnabled) {
    const auto record = preference_state<WorkEnablementState>(call);
    if (!record) return answer_empty(call);
    return answer_command(call, record->request_ai_work_switch(*key, *value, *shell, command_ledger(call),
                                                                      command_token_counter(call),
                                                                      call.context.label()));
  }
  if (*key == key_text::kWorkScreenshots) {
    auto toggle = preference_state<app::work_page::WorkScreenshotsSwitch>(call);
    if (!toggle) return answer_empty(call);
    // The comparison is exact, so only the text "true" passes true to the ticket. The switch
    // pointer is moved in, so toggle must not be used after this line.
    auto ticket = app::work_page::WorkScreenshotsTicket::begin(std::move(toggle), *value == "true");
    // Another change of the switch is still in flight.
    if (!ticket) return answer_empty(call);
    // The ticket moves into the message, so from here it lives as long as the message does, not as
    // long as this handler.
    return queue_preference(call, *shell, app::work_screenshots_message(std::move(*ticket)));
  }
  // Key and value are given away here, which is why this comes after the comparisons that still
  // need them.
  queue_preference(call, *shell, app::setting_change_message(std::move(*key), std::move(*value)));
}

void site_permission_set(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  auto origin = command_argument<std::string>(call, 0);
  if (!origin) return;
  const auto kind = command_argument<ipc::SitePermissionKindView>(call, 1);
  if (!kind) return;
  // Two levels of optional: the outer one is empty when the argument could not be read, the inner
  // one when it was left out. A missing decision therefore passes this test and reaches the shell
  // as an empty optional; scheme below works the same way.
  const auto decision = optional_command_argument<ipc::SitePermissionDecisionView>(call, 2);
  if (!decision) return;
  auto scheme = optional_command_argument<std::string>(call, 3);
  if (!scheme) return;
  if (!admitted_while_open(call)) return;
  // Used as a test alone: the parsed origin is dropped and the text goes to the shell as received.
  if (!core::parse_site_origin_text(*origin)) return answer_empty(call);
  // Only an app-links decision names the scheme it hands over, and it must name one.
  const bool scheme_ok = *kind == ipc::SitePermissionKindView::AppLinks
                             ? *scheme && core::is_valid_custom_scheme(**scheme)
                             : !*scheme;
  // For kinds other than AppLinks the scheme has to be absent, not merely blank: an empty text
  // still counts as present and is refused. For AppLinks an absent scheme is refused before the
  // scheme check could dereference it.
  if (!scheme_ok) return answer_empty(call);
  queue_preference(call, *shell,
                   app::site_permission_message(
                       app::SitePermissionChange{std::move(*origin), *kind, *decision, std::move(*scheme)}));
}

void page_permission_respond(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  const auto profile = command_argument<std::string>(call, 0);
  if (!profile) return;
  const auto item = command_argument<std::string>(call, 1);
  if (!item) return;
  const auto request = command_argument<std::string>(call, 2);
  if (!request) return;
  const auto decision = command_argument<ipc::desktop::PagePermissionPromptDecisionInput>(call, 3);
  if (!decision) return;
  if (!admitted_while_open(call)) return;
  // The profile and item identifiers must be in canonical form, which is stricter than the lenient
  // parse used for the store button's tab.
  const auto profile_id = core::parse_canonical_ulid(*profile);
  const auto item_id = core::parse_canonical_ulid(*item);
  const auto request_number = app::parse_hex_id16(*request);
  // One unreadable identifier refuses the whole answer, and the dereferences below rely on this
  // test.
  if (!profile_id || !item_id || !request_number) return answer_empty(call);
  app::PagePermissionAnswer answer{ProfileId(*profile_id), ItemId(*item_id), *request_number, *decision};
  queue_preference(call, *shell, app::page_permission_answer_message(answer));
}

void page_permission_card_host(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  const auto available = command_argument<bool>(call, 0);
  if (!available) return;
  if (!admitted_while_open(call)) return;
  app::ShellMessage message(app::shell_kind::kCardHost);
  // The flag travels as one byte, 1 for true and 0 for false. The offset is written out here, so
  // it has to stay in step with whatever reads this message kind.
  message.set_byte(8, *available ? 1 : 0);
  // Whether the mailbox took it is not reported: the answer is null on every path.
  static_cast<void>(app::send_to_shell_actor(*shell, std::move(message)));
  answer_empty(call);
}

void focus_control(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  auto control = command_argument<ipc::time::FocusControl>(call, 0);
  if (!control) return;
  if (!admitted_while_open(call)) return;
  // Decoding settles the shape of the control; this separate test can still refuse one that
  // decoded properly.
  if (!ipc::focus_control_is_valid(*control)) return answer_empty(call);
  queue_preference(call, *shell, app::focus_control_message(std::move(*control)));
}

// The origins argument: a JSON list of texts, read under the front-end's rules.
struct ProbeOriginList {
  std::vector<std::string> texts;
  static std::expected<ProbeOriginList, std::string> read_argument(std::string_view text) {
    json::Reader reader(text, json::front_end);
    ProbeOriginList out;
    // Both the list and the reader's finish must succeed. Finish is not tried after a failed list,
    // and in either case the reader's own message becomes the error.
    if (!json::read_record_list(reader, out.texts) || !reader.finish()) {
      return std::unexpected(reader.error().message);
    }
    return out;
  }
};

// Both limits are inclusive and an empty list passes. Length is counted in bytes, so a two-byte
// UTF-8 character uses two of them.
bool probe_origins_within_bounds(const std::vector<std::string>& origins) {
  return origins.size() <= kMaxFaviconProbeOrigins &&
         std::ranges::all_of(origins, [](const std::string& origin) {
           return origin.size() <= kMaxFaviconProbeOriginBytes;
         });
}

// Unlike its neighbours this handler uses the shell from the app services directly, without
// scoping it to the caller's window. It also bypasses the ledger: the answer is the result of the
// attempted send.
void favicon_probe(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto profile = command_argument<std::string>(call, 0);
  if (!profile) return;
  auto origins = command_argument<ProbeOriginList>(call, 1);
  if (!origins) return;
  if (!admitted_while_open(call)) return;
  const auto profile_id = core::parse_canonical_ulid(*profile);
  const auto services = preference_state<AppServices>(call);
  // Missing services are tested together with the bad values, so they too are answered empty. The
  // test must stay ahead of the next line, which dereferences the identifier.
  if (!profile_id || !probe_origins_within_bounds(origins->texts) || !services) return answer_empty(call);
  auto message = app::favicon_probe_message(ProfileId(*profile_id), std::move(origins->texts));
  answer_command(call, app::try_send_to_shell_actor(services->shell, std::move(message)));
}

void blocker_set_enabled(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  const auto enabled = command_argument<bool>(call, 0);
  if (!enabled) return;
  // Calls admission directly instead of admitted_while_open, so the shutdown state is not
  // consulted here. The handlers below do the same.
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  app::ShellMessage message(app::preference_kind::kBlockerEnabled);
  message.set_byte(app::kCommandFlagAt, *enabled ? 1 : 0);
  queue_preference(call, *shell, std::move(message));
}

bool blocker_action_within_bounds(const ipc::BlockerSiteAction& action) {
  namespace act = ipc::blocker_site_action;
  if (const auto* save = std::get_if<act::SaveSelection>(&action)) {
    // Both sizes must match exactly: one byte short is refused just like one byte over. The
    // contents are not examined here.
    return save->session.size() == kBlockerSessionBytes && save->selection.size() == kBlockerSelectionBytes;
  }
  if (const auto* hide = std::get_if<act::SetHideEnabled>(&action)) return hide->id.size() == kBlockerHideIdBytes;
  if (const auto* remove = std::get_if<act::RemoveHide>(&action)) return remove->id.size() == kBlockerHideIdBytes;
  return true;  // retry and pause carry nothing to check
}

void blocker_site_change(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  auto context = command_argument<ipc::BlockerSiteContext>(call, 0);
  if (!context) return;
  auto action = command_argument<ipc::BlockerSiteAction>(call, 1);
  if (!action) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The context rule is shared with the picker question in settings_futures.cpp, so changing it
  // affects both commands.
  if (!blocker_context_within_bounds(*context) || !blocker_action_within_bounds(*action)) return answer_empty(call);
  queue_preference(call, *shell, app::blocker_site_change_message(std::move(*context), std::move(*action)));
}

void blocker_retry(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  const auto generation = command_argument<std::string>(call, 0);
  if (!generation) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The shell receives the parsed number, not the text, so a generation that is not valid hex
  // stops here with an empty answer.
  const auto failed = app::parse_hex_id16(*generation);
  if (!failed) return answer_empty(call);
  queue_preference(call, *shell, app::blocker_retry_message(*failed));
}

void blocker_refresh_sources(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The message kind says everything: this command reads no arguments and sets no bytes.
  queue_preference(call, *shell, app::ShellMessage(app::preference_kind::kBlockerRefreshSources));
}

// The label is checked by the core rule while this constant belongs to the desktop side; the build
// stops if the two limits drift apart.
static_assert(kMaxStoreButtonLabel == core::kMaxStoreButtonLabelChars);

// Exactly 26 characters of the identifier alphabet, in either case, the first "0" to "7".
std::optional<core::Ulid> store_button_tab(std::string_view text) {
  // A text of 25 or 27 characters is turned away before the decoder sees it.
  if (text.size() != core::kUlidTextLength) return std::nullopt;
  return core::parse_lenient_ulid(text);
}

void web_extension_store_button(const CommandCall& call) {
  const auto shell = preference_shell(call);
  if (!shell) return;
  const auto tab = command_argument<std::string>(call, 0);
  if (!tab) return;
  auto extension = command_argument<std::string>(call, 1);
  if (!extension) return;
  const auto state = command_argument<ipc::desktop::webext::WebExtensionStoreButtonState>(call, 2);
  if (!state) return;
  auto label = command_argument<std::string>(call, 3);
  if (!label) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto tab_id = store_button_tab(*tab);
  // The tab is sent as a decoded identifier, but the extension's parse result is dropped and its
  // text is sent on.
  if (!tab_id || !core::parse_extension_id(*extension) || !core::is_store_button_label(*label)) return answer_empty(call);
  const bool taken = app::send_to_shell_actor(*shell, app::store_button_message(app::StoreButtonReport{
                                                          *tab_id, std::move(*extension), std::move(*label), *state}))
                         .has_value();
  // The answer is true or false according to whether the send succeeded, which the front end can
  // tell apart from the empty answer given for refused values.
  answer_command(call, taken);
}

struct PreferenceWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// The count must follow the entries. Too many entries fail to compile, while too few would leave a
// blank row whose empty name maps to a null wrapper.
constexpr std::array<PreferenceWrapper, 11> kPreferenceWrappers{{
    {"setting_set", &setting_set},
    {"site_permission_set", &site_permission_set},
    {"page_permission_respond", &page_permission_respond},
    {"page_permission_card_host", &page_permission_card_host},
    {"focus_control", &focus_control},
    {"favicon_probe", &favicon_probe},
    {"blocker_set_enabled", &blocker_set_enabled},
    {"blocker_site_change", &blocker_site_change},
    {"blocker_retry", &blocker_retry},
    {"blocker_refresh_sources", &blocker_refresh_sources},
    {"web_extension_store_button", &web_extension_store_button},
}};

}  // namespace

bool blocker_context_within_bounds(const ipc::BlockerSiteContext& context) {
  // Profile, tab and site have upper limits, so empty texts pass, while the revision must have its
  // exact size. This looks at sizes alone, not at what the texts hold.
  return context.profile.size() <= kMaxBlockerContextIdBytes && context.tab.size() <= kMaxBlockerContextIdBytes &&
         context.site.size() <= kMaxBlockerSiteBytes && context.revision.size() == kBlockerRevisionBytes;
}

// The match is exact and case-sensitive. An unknown name gives a null pointer, which the caller
// must test for before calling.
CommandWrapper settings_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kPreferenceWrappers, name, &PreferenceWrapper::name);
  return built == kPreferenceWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
