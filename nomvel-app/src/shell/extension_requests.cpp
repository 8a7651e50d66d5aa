/*
 * Answers two requests about extensions and holds the byte formats their replies travel in. An
 * answer function detaches the reply sender from the message, gathers what it needs from the shell
 * state and sends the encoded bytes; the matching read function turns those bytes back into typed
 * values. Writer and reader share a fixed layout with no version mark, so a change to one needs
 * the same change in the other. Readers check length and range before they cast or index, and turn
 * malformed bytes into a refusal or an empty optional.
 */
#include "nomvel/app/shell/extension_requests.hpp"

#include <utility>
#include <variant>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace extension_requests {

// Also the index of the byte right after the id: the page flag in a context reply, the state in a
// status entry.
constexpr std::size_t kIdBytes = 16;

// Writes the high half first and the top byte of each half first, so hi = 1, lo = 2 gives seven
// zeros, 1, seven zeros, 2. ulid_at_front relies on this order.
void append_ulid(ShellBytes& out, core::Ulid value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value.hi >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value.lo >> shift));
}

// Reads 16 bytes without a bounds check; callers must have tested the size first.
core::Ulid ulid_at_front(const ShellBytes& bytes) {
  core::Ulid value;
  for (std::size_t i = 0; i < 8; ++i) value.hi = (value.hi << 8) | bytes[i];
  for (std::size_t i = 8; i < kIdBytes; ++i) value.lo = (value.lo << 8) | bytes[i];
  return value;
}

// An offset at or past the end gives an empty string, so a message with no text after its header
// is still readable.
std::string text_from(const ShellBytes& bytes, std::size_t at) {
  return at < bytes.size() ? std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()) : std::string();
}

}  // namespace extension_requests

// Layout: 16 id bytes, a flag byte, then the page text when the flag is 1. The flag keeps "no
// page" apart from an empty page text.
ShellOutcomeReply extension_context_reply(const ExtensionContext& context) {
  ShellOutcomeReply reply{kExtensionContextAnswer, {}};
  extension_requests::append_ulid(reply.value, context.profile.value());
  reply.value.push_back(context.page ? 1 : 0);
  if (context.page) reply.value.insert(reply.value.end(), context.page->begin(), context.page->end());
  return reply;
}

// The text travels for Message alone; for another failure it is dropped, because the reader
// accepts exactly one byte there.
ShellOutcomeReply extension_context_refusal(const ExtensionContextRefusal& refusal) {
  ShellOutcomeReply reply{kExtensionContextFailure, {static_cast<std::uint8_t>(refusal.failure)}};
  if (refusal.failure == ExtensionContextFailure::Message) {
    reply.value.insert(reply.value.end(), refusal.text.begin(), refusal.text.end());
  }
  return reply;
}

// Falls through to NoResponse for an unknown variant, a bad length or an out-of-range code, so the
// caller gets a refusal and never a half-read context.
std::variant<ExtensionContext, ExtensionContextRefusal> read_extension_context_reply(const ShellOutcomeReply& reply) {
  using extension_requests::kIdBytes;
  const ShellBytes& value = reply.value;
  if (reply.variant == ShellOutcomeReply::kError) return ExtensionContextRefusal{};
  // The size test comes first so that the flag at index 16 exists. A flag of 0 demands exactly 17
  // bytes; a flag of 1 allows 17 or more, the rest being the page.
  if (reply.variant == kExtensionContextAnswer && value.size() > kIdBytes && value[kIdBytes] <= 1 &&
      (value[kIdBytes] == 1 || value.size() == kIdBytes + 1)) {
    ExtensionContext context{core::ids::ProfileId(extension_requests::ulid_at_front(value)), std::nullopt};
    if (value[kIdBytes] == 1) context.page = extension_requests::text_from(value, kIdBytes + 1);
    return context;
  }
  // Message serves as the highest valid code, so a failure added after it would be refused here
  // until this bound moves.
  if (reply.variant == kExtensionContextFailure && !value.empty() &&
      value[0] <= static_cast<std::uint8_t>(ExtensionContextFailure::Message)) {
    const auto failure = static_cast<ExtensionContextFailure>(value[0]);
    if (failure == ExtensionContextFailure::Message) {
      return ExtensionContextRefusal{failure, extension_requests::text_from(value, 1)};
    }
    if (value.size() == 1) return ExtensionContextRefusal{failure, {}};
  }
  return ExtensionContextRefusal{ExtensionContextFailure::NoResponse, {}};
}

// Layout: 16 id bytes, one state byte, then the reason for Failed. A Running entry is therefore 17
// bytes long.
ShellBytes extension_run_status_entry(const ExtensionRunStatus& status) {
  ShellBytes entry;
  extension_requests::append_ulid(entry, status.install);
  entry.push_back(static_cast<std::uint8_t>(status.state));
  if (status.state == ExtensionRunState::Failed) {
    entry.insert(entry.end(), status.failure.begin(), status.failure.end());
  }
  return entry;
}

std::optional<ExtensionRunStatus> read_extension_run_status(const ShellBytes& entry) {
  using extension_requests::kIdBytes;
  // Failed is the upper bound of the state byte, checked before the cast below.
  if (entry.size() <= kIdBytes || entry[kIdBytes] > static_cast<std::uint8_t>(ExtensionRunState::Failed)) {
    return std::nullopt;
  }
  const auto state = static_cast<ExtensionRunState>(entry[kIdBytes]);
  // Trailing bytes belong to Failed alone, so an 18-byte Running entry is rejected.
  if (state != ExtensionRunState::Failed && entry.size() != kIdBytes + 1) return std::nullopt;
  return ExtensionRunStatus{
      extension_requests::ulid_at_front(entry), state,
      state == ExtensionRunState::Failed ? extension_requests::text_from(entry, kIdBytes + 1) : std::string()};
}

void answer_extension_context_request(ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellOutcomeReply>>(*shell_reply_at(kExtensionContextRequestKind));
  if (!reply) return;
  const ShellWindowRecord* window = focused_window_record(state);
  // No focused window and a profile that may not use extensions get the same default refusal, so
  // the asker can't tell them apart.
  if (window == nullptr || !extensions_allowed(state, hooks, window->profile)) {
    static_cast<void>(reply->send(extension_context_refusal({})));
    return;
  }
  ExtensionContext context{window->profile, std::nullopt};
  // A zero flag means the request named no tab; the reply then carries the profile without a page.
  if (message.word(kExtensionContextTabFlagAt) != 0) {
    const core::ids::ItemId tab(
        core::Ulid{message.word(kExtensionContextTabAt), message.word(kExtensionContextTabAt + 8)});
    // The tab is looked up only while it is the focused window's active item. A background tab, or
    // one whose URL is not a public web URL, still gets a normal reply, just with no page.
    const core::Tab* shown = window->active_item == tab ? core::items_tab(state.tables.items, tab) : nullptr;
    if (shown != nullptr && shown->url && core::is_public_web_url(*shown->url)) {
      context.page = std::string(shown->url->href());
    }
  }
  static_cast<void>(reply->send(extension_context_reply(context)));
}

void answer_live_extensions_request(const ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellListReply>>(*shell_reply_at(kLiveExtensionsRequestKind));
  if (!reply) return;
  const core::ids::ProfileId profile(
      core::Ulid{message.word(kLiveExtensionsProfileAt), message.word(kLiveExtensionsProfileAt + 8)});
  ShellListReply statuses;
  for (const ExtensionListEntry& entry : extension_list(state, hooks, profile)) {
    // Starting is the default, replaced below for Running and NotRunning. An extension waiting for
    // a slot is NotRunning, so it is reported as Failed with the waiting reason as its text.
    ExtensionRunStatus status{entry.extension.id, ExtensionRunState::Starting, {}};
    if (entry.start.kind == ExtensionStartKind::Running) status.state = ExtensionRunState::Running;
    if (entry.start.kind == ExtensionStartKind::NotRunning) {
      status = {entry.extension.id, ExtensionRunState::Failed, entry.start.reason};
    }
    statuses.push_back(extension_run_status_entry(status));
  }
  static_cast<void>(reply->send(std::move(statuses)));
}

ShellMessage extension_options_message(core::ids::ProfileId profile, std::string extension_id) {
  ShellMessage message(shell_kind::kExtensionOptions);
  // The id's halves take the words at 8 and 16, which puts the attached string at 24.
  message.set_word(8, profile.value().hi).set_word(16, profile.value().lo);
  message.attach(24, std::move(extension_id));
  return message;
}

}  // namespace nomvel::app
