/*
 * Serves the front-end's space commands: a name is looked up in a fixed table, and the wrapper
 * found there decodes its arguments, checks the caller and turns the call into one message for the
 * shell. Each wrapper takes the window's shell first, then its arguments, and stops at the first
 * step that fails. admit_shell_command stands before every submission, but some wrappers check
 * identifiers ahead of it and others check values after it, which decides the refusal a caller
 * meets. Accepted commands meet again in answer_space_operation.
 */
#include "nomvel/desktop/space_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/core/ulid.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace nomvel::desktop {

namespace {

using core::ids::SpaceId;

// A space names itself only in its canonical form, so that no two texts name one space.
std::optional<SpaceId> canonical_space(const std::string& text) {
  const auto value = core::parse_canonical_ulid(text);
  if (!value) return std::nullopt;
  return SpaceId(*value);
}

// The common tail of the wrappers. The answer is the OperationAdmission that the submission
// returns, not the changed space.
void answer_space_operation(const CommandCall& call, const app::ShellActorHandle& shell,
                            app::SpaceCommand command) {
  answer_command(call, submit_window_shell_command(call, shell, std::move(command)));
}

void spaces_create(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto name = command_argument<std::string>(call, 0);
  if (!name) return;
  const auto look = command_argument<ipc::SpaceLookInputV1>(call, 1);
  if (!look) return;
  if (!admit_shell_command(call)) return;
  // The limit counts bytes, not characters: a two-byte UTF-8 letter uses up two. A name of exactly
  // kMaxSpaceNameBytes passes.
  if (name->size() > kMaxSpaceNameBytes) return answer_empty(call);
  auto converted = convert_space_look(*look);
  if (!converted) return answer_empty(call);
  answer_space_operation(call, *shell, app::space_command::Create{std::move(*converted), std::move(*name)});
}

void spaces_update(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto space_text = command_argument<std::string>(call, 0);
  if (!space_text) return;
  auto name = command_argument<std::string>(call, 1);
  if (!name) return;
  const auto look = command_argument<ipc::SpaceLookInputV1>(call, 2);
  if (!look) return;
  // The identifier and the look come before the caller here, so neither refusal writes a line.
  const auto space = canonical_space(*space_text);
  auto converted = convert_space_look(*look);
  if (!space || !converted) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  // Unlike the identifier and the look, the name's length is judged only after the caller was
  // admitted.
  if (name->size() > kMaxSpaceNameBytes) return answer_empty(call);
  answer_space_operation(call, *shell, app::space_command::Update{std::move(*converted), *space, std::move(*name)});
}

// Delete and switch: the space alone, checked before the caller.
template <class Variant>
void single_space_command(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto space_text = command_argument<std::string>(call, 0);
  if (!space_text) return;
  const auto space = canonical_space(*space_text);
  if (!space) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  answer_space_operation(call, *shell, Variant{*space});
}

void spaces_reorder(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto space_text = command_argument<std::string>(call, 0);
  if (!space_text) return;
  // The result has two layers: the outer one fails when the argument cannot be decoded, which
  // rejects the call with the reader's message, and the inner one is empty when no value was
  // given.
  const auto before_text = ipc::read_optional_command_argument<std::string>(
      call.command.name, call.command.arguments.at(1).key, call.body);
  if (!before_text) return static_cast<void>(call.resolver.reject(before_text.error()));
  std::optional<SpaceId> before;
  if (*before_text) {
    before = canonical_space(**before_text);
    // A value that was given but is not canonical is refused. Falling through would turn it into a
    // reorder without a `before`.
    if (!before) return answer_empty(call);
  }
  const auto space = canonical_space(*space_text);
  if (!space) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  answer_space_operation(call, *shell, app::space_command::Reorder{before, *space});
}

// A signed 8-bit argument: any other JSON value fails decoding.
struct SpaceStepArgument {
  std::int8_t value = 0;
  static std::expected<SpaceStepArgument, std::string> read_argument(std::string_view text) {
    json::Reader reader(text, json::front_end);
    std::int64_t read = 0;
    // The range check covers the number and finish() the rest of the text, so 200 fails here, and
    // so does a valid number with something after it.
    if (!reader.read_signed(read, -128, 127, "i8") || !reader.finish()) {
      return std::unexpected(reader.error().message);
    }
    // The cast loses nothing, because read_signed has already limited the value to -128..127.
    return SpaceStepArgument{static_cast<std::int8_t>(read)};
  }
};

void spaces_step(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto step = command_argument<SpaceStepArgument>(call, 0);
  if (!step) return;
  if (!admit_shell_command(call)) return;
  // The second of two checks: 5 decodes as a signed 8-bit value and gets the empty answer here,
  // while 200 already failed in read_argument.
  if (step->value != -1 && step->value != 1) return answer_empty(call);
  answer_space_operation(call, *shell, app::space_command::Step{step->value});
}

void spaces_move_tab(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto tab_text = command_argument<std::string>(call, 0);
  if (!tab_text) return;
  const auto space_text = command_argument<std::string>(call, 1);
  if (!space_text) return;
  // A tab's identifier may come in either case; a space's only in its canonical form.
  const auto tab = tab_text->size() == core::kUlidTextLength ? core::parse_identifier_text(*tab_text) : std::nullopt;
  // A text of the wrong length ends here too: it is never given to parse_identifier_text.
  if (!tab) return answer_empty(call);
  const auto space = canonical_space(*space_text);
  if (!space) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  answer_space_operation(call, *shell, app::space_command::MoveTab{core::ids::ItemId(*tab), *space});
}

struct SpaceWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// The array size must match the rows. A size larger than the list would compile and leave rows
// with an empty name and a null wrapper.
constexpr std::array<SpaceWrapper, 7> kSpaceWrappers{{
    {"spaces_create", &spaces_create},
    {"spaces_update", &spaces_update},
    {"spaces_delete", &single_space_command<app::space_command::Delete>},
    {"spaces_reorder", &spaces_reorder},
    {"spaces_switch", &single_space_command<app::space_command::Switch>},
    {"spaces_step", &spaces_step},
    {"spaces_move_tab", &spaces_move_tab},
}};

}  // namespace

// Returns true only when the command may go on. When commands are closed the call has been
// answered by the time this returns false, so the wrappers simply return.
bool admit_shell_command(const CommandCall& call) {
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return false;
  // A program without a shutdown coordinator counts as not closing.
  if (commands_closed(call.context)) {
    answer_empty(call);
    return false;
  }
  return true;
}

// Builds the core look from the front-end's form. An icon or theme that was not given keeps the
// default of core::SpaceLook, and the finished look is validated as a whole.
std::optional<core::SpaceLook> convert_space_look(const ipc::SpaceLookInputV1& look) {
  core::SpaceLook out;
  out.color = look.color;
  if (look.icon) {
    if (const auto* symbol = std::get_if<ipc::space_icon_view::Symbol>(&*look.icon)) {
      out.icon = core::SpaceIconSymbol{symbol->index};
    } else {
      // std::get relies on Emoji being the only other alternative; with a third one it would throw
      // for that case. The theme below follows the same pattern.
      out.icon = core::SpaceIconEmoji{std::get<ipc::space_icon_view::Emoji>(*look.icon).text};
    }
  }
  if (look.theme) {
    if (const auto* preset = std::get_if<ipc::space_theme_view::Preset>(&*look.theme)) {
      out.theme = core::SpaceThemePreset{preset->id};
    } else {
      out.theme = core::SpaceThemeCustom{std::get<ipc::space_theme_view::Custom>(*look.theme).seeds};
    }
  }
  if (!core::space_look_is_valid(out)) return std::nullopt;
  return out;
}

// The ledger and the token counter come from the call, and the window's label goes with the
// operation, so the command must be submitted while the call is still at hand.
ipc::OperationAdmission submit_window_shell_command(const CommandCall& call, const app::ShellActorHandle& shell,
                                                    app::SpaceCommand command) {
  return submit_shell_operation(command_ledger(call), shell, app::space_command_message(std::move(command)),
                                command_token_counter(call), call.context.label());
}

// The match is exact and case-sensitive. An unknown name gives nullptr, which the caller has to
// test before calling the wrapper.
CommandWrapper space_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kSpaceWrappers, name, &SpaceWrapper::name);
  return built == kSpaceWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
