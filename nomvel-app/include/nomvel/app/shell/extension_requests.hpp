#pragma once
// What the shell answers the extension service's two requests with. Message 111 asks for the extension profile of
// the calling window (and, when a tab is given and in front, that tab's page address); its reply is a value or a
// failure. Message 112 asks for the run statuses of a profile's installations; its reply is one entry per
// installation the engine knows. Both sides read and write these forms through this header only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

// Message 111's reply variants; the error variant is what a request the shell could not take answers.
inline constexpr std::uint8_t kExtensionContextAnswer = 0;
inline constexpr std::uint8_t kExtensionContextFailure = 1;

enum class ExtensionContextFailure : std::uint8_t { NotInThisWindow = 0, NoResponse = 1, Message = 2 };

struct ExtensionContext {
  core::ids::ProfileId profile;
  std::optional<std::string> page;  // only when a tab was asked about and is in front
  friend bool operator==(const ExtensionContext&, const ExtensionContext&) = default;
};
struct ExtensionContextRefusal {
  ExtensionContextFailure failure = ExtensionContextFailure::NotInThisWindow;
  std::string text;  // Message only
  friend bool operator==(const ExtensionContextRefusal&, const ExtensionContextRefusal&) = default;
};

// Value: the profile's sixteen bytes, most significant first, then a flag byte and the page address when flagged.
ShellOutcomeReply extension_context_reply(const ExtensionContext& context);
// Failure: the reason byte, then the text of a Message.
ShellOutcomeReply extension_context_refusal(const ExtensionContextRefusal& refusal);
// The reply read back. The error variant reads as NotInThisWindow; a malformed value as NoResponse.
std::variant<ExtensionContext, ExtensionContextRefusal> read_extension_context_reply(const ShellOutcomeReply& reply);

enum class ExtensionRunState : std::uint8_t { Starting = 0, Running = 1, Failed = 2 };
struct ExtensionRunStatus {
  core::Ulid install;
  ExtensionRunState state = ExtensionRunState::Starting;
  std::string failure;  // Failed only
  friend bool operator==(const ExtensionRunStatus&, const ExtensionRunStatus&) = default;
};

// One entry of message 112's list: the installation's sixteen bytes, the state byte, then a failure's message.
ShellBytes extension_run_status_entry(const ExtensionRunStatus& status);
// None for an entry that does not read.
std::optional<ExtensionRunStatus> read_extension_run_status(const ShellBytes& entry);

// Message 111: a tab is named when the word at 32 is not zero, by the words at 40 and 48; the reply sender at 8.
// Message 112: the profile's words at 16 and 24; the reply sender at 32.
inline constexpr std::uint8_t kExtensionContextRequestKind = 111;
inline constexpr std::uint8_t kLiveExtensionsRequestKind = 112;
inline constexpr std::size_t kExtensionContextTabFlagAt = 32;
inline constexpr std::size_t kExtensionContextTabAt = 40;
inline constexpr std::size_t kLiveExtensionsProfileAt = 16;

struct ShellState;
class ExtensionRuntimeHooks;

// The shell's side of message 111: the focused window's profile when it may hold extensions, with the named tab's
// address when that tab is the window's active one and its committed address is a public web address; otherwise
// NotInThisWindow.
void answer_extension_context_request(ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message);
// The shell's side of message 112: one run status per entry of the profile's extension list (its extensions and its
// extras; none for a profile that may not run extensions).
void answer_live_extensions_request(const ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message);

// Message 107: the profile's words at 8 and 16, the extension id owned at 24; the engine ignores an id it does not
// know.
ShellMessage extension_options_message(core::ids::ProfileId profile, std::string extension_id);

}  // namespace nomvel::app
