// The sidebar, divider, frame-dialog and essentials commands. Most are notifications the shell takes without a token
// and are answered null whatever happened; the divider's release and the essentials are operations.

#include "nomvel/desktop/chrome_commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/tab_commands.hpp"

namespace nomvel::desktop {

namespace {

// Steps 1, 2 and 4 with the caller kept: the posted tasks need the calling web view.
struct FrameCall {
  // A copy of the caller, so a task that runs after the command has returned still has a web view
  // to work with.
  platform::host::WebviewWindow caller;
  app::ShellActorHandle shell;
};
// Resolves the caller and its window's shell in one step. An empty result means the command must
// stop at once, before it reads any argument.
std::optional<FrameCall> frame_call(const CommandCall& call) {
  auto caller = read_command_caller(call);
  if (!caller) return std::nullopt;
  const auto services = injected_state<AppServices>(call, "shell");
  if (!services) return std::nullopt;
  return FrameCall{std::move(*caller), window_scoped_shell(call, services->shell)};
}

// Runs `task` with the sidebar tracking of the caller's application, later on the UI thread; a failed post is
// dropped.
template <class Task>
void post_sidebar_task(const CommandCall& call, Task task) {
  // The manager is captured by the posted task, but the tracking is looked up only when the task
  // runs. If it is not there by then, the task does nothing.
  const auto manager = call.context.app().manager;
  const auto runner = manager ? manager->state.try_state<MainThreadRunner>() : nullptr;
  if (!runner || !runner->post) return;
  static_cast<void>(runner->post([manager, task = std::move(task)]() mutable {
    if (const auto tracking = manager->state.try_state<SidebarPointerTracking>()) task(*tracking);
  }));
}

void send_frame_message(const app::ShellActorHandle& shell, app::ShellMessage message) {
  // Fire and forget: the front-end reads nothing from the mailbox's answer.
  static_cast<void>(app::try_send_to_shell_actor(shell, std::move(message)));
}

// Grab and drag differ only in the message kind, so the kind is a template argument and each use
// in the table gets its own plain function. A point outside the strip is dropped, yet the page
// still gets its null answer.
template <std::uint8_t Kind>
void divider_point(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto x = command_argument<NumberArgument>(call, 0);
  if (!x) return;
  const auto y = command_argument<NumberArgument>(call, 1);
  if (!y) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (is_strip_coordinate(x->value) && is_strip_coordinate(y->value)) {
    send_frame_message(*shell, app::divider_point_message(Kind, x->value, y->value));
  }
  answer_empty(call);
}

void divider_release(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  // Two layers of optional: an empty outer one means the argument could not be read and ends the
  // command, while an empty inner one means it was left out.
  const auto x = optional_command_argument<NumberArgument>(call, 0);
  if (!x) return;
  const auto y = optional_command_argument<NumberArgument>(call, 1);
  if (!y) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  std::optional<app::DividerPoint> point;
  // Both coordinates give a release at that point, and neither gives a release without one. A
  // single coordinate, or one outside the strip, is answered null and nothing reaches the shell.
  if (*x && *y) {
    if (!is_strip_coordinate((*x)->value) || !is_strip_coordinate((*y)->value)) return answer_empty(call);
    point = app::DividerPoint{(*x)->value, (*y)->value};
  } else if (*x || *y) {
    return answer_empty(call);  // half a point
  }
  // Unlike grab and drag, the release is submitted through the ledger with a token and the
  // caller's label, and the page receives the outcome of that submission.
  answer_command(call, submit_shell_operation(command_ledger(call), *shell, app::divider_release_message(point),
                                              command_token_counter(call), call.context.label()));
}

void sidebar_set_width(const CommandCall& call) {
  const auto frame = frame_call(call);
  if (!frame) return;
  const auto width = command_argument<NumberArgument>(call, 0);
  if (!width) return;
  const auto animate = command_argument<bool>(call, 1);
  if (!animate) return;
  const auto revision = command_argument<NumberArgument>(call, 2);
  if (!revision) return;
  // The revision is only checked, never passed on; a bad one is dropped before the caller is looked at.
  if (!is_width_revision(revision->value)) return answer_empty(call);
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The pointer tracking and the shell are told together or not at all, so an invalid width cannot
  // leave them with different ideas of the sidebar's edge.
  if (is_sidebar_width(width->value)) {
    post_sidebar_task(call, [label = frame->caller.label, value = width->value](SidebarPointerTracking& tracking) {
      tracking.record_sidebar_width(label, value);
    });
    send_frame_message(frame->shell, app::sidebar_width_message(*animate, width->value));
  }
  answer_empty(call);
}

void sidebar_set_hidden(const CommandCall& call) {
  const auto frame = frame_call(call);
  if (!frame) return;
  const auto hidden = command_argument<bool>(call, 0);
  if (!hidden) return;
  // With hidden false and page_only true, the effective value is true: the pointer tracking is
  // told hidden, and the shell gets both flags as true. With hidden true and page_only false, the
  // shell gets true and false.
  const auto page_only = command_argument<bool>(call, 1);
  if (!page_only) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Giving the page the whole window hides the sidebar too, for the pointer as for the shell.
  const bool effective = *hidden || *page_only;
  post_sidebar_task(call, [caller = frame->caller, effective](SidebarPointerTracking& tracking) {
    tracking.track_hidden_sidebar(caller, effective);
  });
  send_frame_message(frame->shell, app::sidebar_hidden_message(effective, *page_only));
  answer_empty(call);
}

void sidebar_resize_guide(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto width = optional_command_argument<NumberArgument>(call, 0);
  if (!width) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Stays empty when the page sends no width, and that empty value is still sent to the shell as a
  // message of its own. A width out of range is different: it is answered null and not sent.
  std::optional<double> shown;
  if (*width) {
    if (!is_sidebar_width((*width)->value)) return answer_empty(call);
    shown = (*width)->value;
  }
  // Here the answer is the mailbox's own result, where most of the other sidebar commands discard
  // it and answer null.
  answer_command(call, app::try_send_to_shell_actor(*shell, app::sidebar_resize_guide_message(shown)));
}

void sidebar_peek(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto peek = command_argument<bool>(call, 0);
  if (!peek) return;
  // Read like the others although nothing uses it here.
  const auto lights = command_argument<bool>(call, 1);
  // A call whose second argument cannot be read as a boolean ends here, although the value goes no
  // further.
  if (!lights) return;
  const auto slide = command_argument<bool>(call, 2);
  if (!slide) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  send_frame_message(*shell, app::sidebar_peek_message(*peek, *slide));
  answer_empty(call);
}

void chrome_modal(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto open = command_argument<bool>(call, 0);
  if (!open) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Once commands are closed the message is withheld, but the page is still answered so that its
  // call completes.
  if (!commands_closed(call.context)) send_frame_message(*shell, app::chrome_modal_message(*open));
  answer_empty(call);
}

// Keeping and releasing share this body and differ in the message kind. The onboarding test takes
// the place of the caller admission used by the other commands here.
template <std::uint8_t Kind>
void essential_site(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto site = command_argument<std::string>(call, 0);
  if (!site) return;
  // Only onboarding chooses essentials, by the catalogue's site ids; the shell owns the addresses.
  if (!caller_shows_onboarding(call)) return answer_empty(call);
  // size() counts bytes, so a site id with characters outside ASCII reaches the limit with fewer
  // characters.
  if (site->size() > kMaxEssentialSiteBytes) return answer_empty(call);
  answer_command(call, submit_shell_operation(command_ledger(call), *shell,
                                              app::essential_site_message(Kind, std::move(*site)),
                                              command_token_counter(call), call.context.label()));
}

// Pairs a command's name, as the page calls it, with the function that reads its arguments and
// answers it.
struct FrameWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// The array size must follow the number of entries. Too small does not compile; too large adds
// entries with an empty name and a null wrapper, which the lookup would then find for an empty
// name.
constexpr std::array<FrameWrapper, 10> kFrameWrappers{{
    {"divider_grab", &divider_point<app::shell_kind::kDividerGrab>},
    {"divider_drag", &divider_point<app::shell_kind::kDividerDrag>},
    {"divider_release", &divider_release},
    {"sidebar_set_width", &sidebar_set_width},
    {"sidebar_set_hidden", &sidebar_set_hidden},
    {"sidebar_resize_guide", &sidebar_resize_guide},
    {"sidebar_peek", &sidebar_peek},
    {"chrome_modal", &chrome_modal},
    {"essentials_keep", &essential_site<app::shell_kind::kEssentialsKeep>},
    {"essentials_release", &essential_site<app::shell_kind::kEssentialsRelease>},
}};

}  // namespace

// Both limits are themselves valid widths. NaN and the infinities are refused, so a width that
// passes can be sent on as it is.
bool is_sidebar_width(double width) {
  return std::isfinite(width) && width >= kMinSidebarWidth && width <= kMaxSidebarWidth;
}

// Page numbers arrive as doubles, so wholeness is tested by cutting off the fraction: 3 passes,
// while 3.5 and 0 do not.
bool is_width_revision(double revision) {
  return std::isfinite(revision) && revision >= 1 && revision <= kMaxWidthRevision && std::trunc(revision) == revision;
}

// Looks in this table first, then among the profile commands, and last among the work pane
// commands. The first match wins, so a name listed here hides the same name in the later groups.
CommandWrapper chrome_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kFrameWrappers, name, &FrameWrapper::name);
  if (built != kFrameWrappers.end()) return built->wrapper;
  if (CommandWrapper wrapper = profile_command_wrapper(name)) return wrapper;
  return work_pane_command_wrapper(name);
}

}  // namespace nomvel::desktop
