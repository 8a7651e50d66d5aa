#include "nomvel/app/shell/library_calls.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/history_answers.hpp"
#include "nomvel/app/shell/history_export.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_icon_acquisition.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/call_checks.hpp"

namespace nomvel::app {

// Every consumer of a store read result takes its own by the read kind, so no two may share one.
static_assert([] {
  std::array kinds{kSearchReadKind,      kItemIconReadResult,   kWarmUpResult,        kSiteIconBatchResult,
                   kHistoryAnswerResult, kHistoryFailureResult, kBookmarkAnswerResult, kImportAppliedResult,
                   kExtensionDataResult, kStoreChangeNotice,    kExportAnswerResult};
  std::ranges::sort(kinds);
  return std::ranges::adjacent_find(kinds) == kinds.end();
}());

using core::ids::ItemId;
using core::ids::ProfileId;
using ExportKind = ipc::desktop::data_export::ExportKindView;

namespace {

// Where a library job's result message carries its read id and its answer.
constexpr std::size_t kLibraryReadAt = 24;
constexpr std::size_t kLibraryAnswerAt = 32;
constexpr OperationAnswer kNotAPage{ipc::OperationOutcome::NoOp, ipc::OperationReason::InvalidScope};
// The calls up to Search only read; the ones after it write.
constexpr std::size_t kLastBookmarkRead = 2;
static_assert(std::is_same_v<std::variant_alternative_t<kLastBookmarkRead, ipc::BookmarkCall>, ipc::bookmark_call::Search>);

ipc::BookmarkResponse bookmark_refusal(std::uint8_t code) {
  return ipc::bookmark_response::Error{static_cast<ipc::BookmarkError>(code)};
}

ShellMessage library_result(std::uint64_t kind, std::uint64_t read) {
  ShellMessage result(kStoreReadResult);
  result.set_word(kReadKindAt, kind).set_word(kLibraryReadAt, read);
  return result;
}

// The item of a bookmark command: the given one while it sits in the focused window's active space, else the
// window's active tab while the window shows its pages, else the tab that was active last.
std::optional<ItemId> page_to_bookmark(const ShellState& state, const ShellWindowRecord& window,
                                       std::optional<ItemId> item) {
  if (item) {
    const core::Item* found = core::items_get(state.tables.items, *item);
    if (found != nullptr && found->placement.space() == window.active_space) return item;
  }
  if (window.active_item && focused_tool_surface(state) == ToolView::None) return window.active_item;
  if (!state.tabs.activations.empty()) return state.tabs.activations.back();
  return std::nullopt;
}

// The rows of a listing or of search results, with their icons.
void bookmark_results_with_icons(ShellState& state, FaviconCache& cache, ProfileId profile,
                                 ipc::BookmarkResponse& response) {
  std::vector<ipc::BookmarkView>* rows = nullptr;
  if (auto* listing = std::get_if<ipc::bookmark_response::Listing>(&response)) rows = &listing->items;
  if (auto* results = std::get_if<ipc::bookmark_response::Results>(&response)) rows = &results->items;
  if (rows == nullptr) return;
  std::vector<std::string> addresses;
  for (const auto& row : *rows) addresses.push_back(row.url.value_or(std::string()));
  auto icons = panel_icons_for(state, cache, profile, addresses);
  for (std::size_t n = 0; n < rows->size(); ++n) (*rows)[n].icon = std::move(icons[n]);
}

void announce(ShellState& state, std::string_view text) {
  if (state.ports.events) state.ports.events->preference(shell_event_window(state), text);
}

}  // namespace

bool profile_allows_library_work(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  if (record == nullptr || record->kind == core::ProfileKind::Incognito || profile_under_deletion(state, profile)) {
    return false;
  }
  const auto& imports = state.library.imports;
  return std::none_of(imports.begin(), imports.end(), [&](const auto& entry) { return entry.second.profile == profile; });
}

void run_bookmark_call(ShellState& state, ProfileId profile, const ipc::BookmarkCall& call, BookmarkReply reply) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile || !ipc::bookmark_call_is_valid(call)) {
    return reply(bookmark_refusal(kBookmarkRefusedInvalid));
  }
  if (!profile_allows_library_work(state, profile)) return reply(bookmark_refusal(kBookmarkRefusedUnavailable));
  // The reply goes with the job; on a refusal it comes back unused.
  auto held = std::make_shared<BookmarkReply>(std::move(reply));
  switch (send_bookmark_call(state, profile, call, [held](ipc::BookmarkResponse r) { (*held)(std::move(r)); })) {
    case BookmarkSend::Queued:
      return;
    case BookmarkSend::Full:
      return (*held)(bookmark_refusal(kBookmarkRefusedCapacity));
    case BookmarkSend::Refused:
      return (*held)(bookmark_refusal(kBookmarkRefusedUnavailable));
  }
}

BookmarkSend send_bookmark_call(ShellState& state, ProfileId profile, const ipc::BookmarkCall& call,
                                std::optional<BookmarkReply> reply) {
  auto& library = state.library;
  if (library.bookmark_calls.size() >= kPendingBookmarkCallsMax) return BookmarkSend::Full;
  if (!state.read_lanes) return BookmarkSend::Refused;
  const std::uint64_t read = library.last_read + 1;
  StoreReadJob job = [read, profile, call](AppStorePort& store) -> StoreReadOutput {
    ipc::BookmarkResponse response = store.run_bookmark_call(profile, BookmarkStoreCall{call}).response;
    // A write the store carried out changed the bookmarks, which the profile's subscribed extensions hear of.
    std::optional<StoreReadChange> change;
    if (call.index() > kLastBookmarkRead && !std::holds_alternative<ipc::bookmark_response::Error>(response)) {
      change = extension_change_for_subscribers(profile, read, ExtensionDataChange{ExtensionChangeKind::resource, {}});
    }
    ShellMessage result = library_result(kBookmarkAnswerResult, read);
    result.attach(kLibraryAnswerAt, std::move(response));
    return StoreReadOutput(std::move(result), std::move(change));
  };
  if (!queue_store_read_job(*state.read_lanes, StoreReadKind::bookmark, std::move(job))) return BookmarkSend::Refused;
  library.last_read = read;
  library.bookmark_calls.emplace(read, LibraryJobs::PendingBookmarkCall{profile, std::move(reply)});
  return BookmarkSend::Queued;
}

OperationAnswer bookmark_current_page(ShellState& state, std::optional<ItemId> item) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoTarget;
  const auto chosen = page_to_bookmark(state, *window, item);
  const core::Tab* tab = chosen ? core::items_tab(state.tables.items, *chosen) : nullptr;
  if (tab == nullptr || !tab->content.is_web() || !tab->url || !core::is_public_web_url_text(tab->url->href())) {
    return kNotAPage;
  }
  const ipc::BookmarkCall call = ipc::bookmark_call::AddLink{std::nullopt, tab->title, std::string(tab->url->href())};
  if (!profile_allows_library_work(state, window->profile) ||
      send_bookmark_call(state, window->profile, call, std::nullopt) != BookmarkSend::Queued) {
    return answers::kInvalidScope;
  }
  return answers::kApplied;
}

void run_data_export(ShellState& state, ExportKind kind, ExportReply reply) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return reply(std::unexpected(kExportRefused));
  const ProfileId profile = window->profile;
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  if (record != nullptr && record->kind == core::ProfileKind::Incognito) {
    return reply(std::unexpected(kExportRefusedPrivate));
  }
  auto& library = state.library;
  if (!profile_allows_library_work(state, profile) || library.export_call || !state.read_lanes) {
    return reply(std::unexpected(kExportRefused));
  }
  const std::uint64_t read = library.last_read + 1;
  StoreReadJob job = [read, profile, kind](AppStorePort& store) -> StoreReadOutput {
    std::optional<std::string> text =
        kind == ExportKind::History ? export_history_csv(store, profile) : store.export_bookmarks(profile);
    ShellMessage result = library_result(kExportAnswerResult, read);
    ExportAnswer answer = text ? ExportAnswer(std::move(*text)) : ExportAnswer(std::unexpected(kExportRefused));
    result.attach(kLibraryAnswerAt, std::move(answer));
    return StoreReadOutput(std::move(result));
  };
  if (!queue_store_read_job(*state.read_lanes, StoreReadKind::export_data, std::move(job))) {
    return reply(std::unexpected(kExportRefused));
  }
  library.last_read = read;
  library.export_call.emplace(read, std::move(reply));
}

void send_import_job(ShellState& state, ProfileId profile, BrowserImportRecord record, ImportReply reply) {
  auto& library = state.library;
  if (library.imports.size() >= kPendingImportsMax || !state.read_lanes) {
    return reply(ImportAnswer{0, kImportRefused});
  }
  const std::uint64_t read = library.last_read + 1;
  // Imported bookmarks bring sites whose icons the window should show.
  const bool warms_icons = record.kind == ipc::desktop::browser_import::ImportKindView::Bookmarks;
  StoreReadJob job = [read, profile, record = std::move(record)](AppStorePort& store) -> StoreReadOutput {
    const BrowserImportStoreAnswer stored = store.apply_browser_import(profile, record);
    ShellMessage result = library_result(kImportAppliedResult, read);
    result.attach(kLibraryAnswerAt, ImportAnswer{stored.added, stored.ok ? kImportApplied : kImportRefused});
    return StoreReadOutput(std::move(result));
  };
  if (!queue_store_read_job(*state.read_lanes, StoreReadKind::import_data, std::move(job))) {
    return reply(ImportAnswer{0, kImportRefused});
  }
  library.last_read = read;
  library.imports.emplace(read, LibraryJobs::PendingImport{profile, std::move(reply)});
  if (warms_icons) library.icon_warm_ups.emplace(read, profile);
}

ShellMessage export_browser_data_message(ExportKind kind, ExportReply reply) {
  ShellMessage message(kExportBrowserDataKind);
  message.set_byte(kCommandFlagAt, static_cast<std::uint8_t>(kind));
  message.attach(kCallReplyAt, std::move(reply));
  return message;
}

bool take_library_read_result(ShellState& state, FaviconCache& cache, ShellMessage& message) {
  if (message.kind() != kStoreReadResult) return false;
  const std::uint64_t kind = message.word(kReadKindAt);
  const std::uint64_t read = message.word(kLibraryReadAt);
  auto& library = state.library;
  if (kind == kExportAnswerResult) {
    if (!library.export_call || library.export_call->first != read) return true;
    ExportReply reply = std::move(library.export_call->second);
    library.export_call.reset();
    auto answer = message.detach<ExportAnswer>(kLibraryAnswerAt);
    reply(answer ? std::move(*answer) : ExportAnswer(std::unexpected(kExportRefused)));
    return true;
  }
  if (kind == kImportAppliedResult) {
    const auto waiting = library.imports.find(read);
    if (waiting == library.imports.end()) return true;
    ImportReply reply = std::move(waiting->second.reply);
    library.imports.erase(waiting);
    const auto warm = library.icon_warm_ups.find(read);
    const std::optional<ProfileId> warm_profile =
        warm == library.icon_warm_ups.end() ? std::nullopt : std::optional(warm->second);
    if (warm != library.icon_warm_ups.end()) library.icon_warm_ups.erase(warm);
    auto answer = message.detach<ImportAnswer>(kLibraryAnswerAt);
    reply(answer ? *answer : ImportAnswer{0, kImportRefused});
    const ShellWindowRecord* window = focused_window_record(state);
    if (warm_profile && window != nullptr && window->profile == *warm_profile) {
      warm_favicons(state, *warm_profile, window->active_space);
    }
    return true;
  }
  if (kind != kBookmarkAnswerResult) return false;
  const auto waiting = library.bookmark_calls.find(read);
  if (waiting == library.bookmark_calls.end()) return true;
  LibraryJobs::PendingBookmarkCall call = std::move(waiting->second);
  library.bookmark_calls.erase(waiting);
  auto answer = message.detach<ipc::BookmarkResponse>(kLibraryAnswerAt);
  ipc::BookmarkResponse response = answer ? std::move(*answer) : bookmark_refusal(kBookmarkRefusedUnavailable);
  if (call.reply) {
    bookmark_results_with_icons(state, cache, call.profile, response);
    (*call.reply)(std::move(response));
  } else if (const auto* saved = std::get_if<ipc::bookmark_response::Saved>(&response); saved && saved->id) {
    announce(state, std::string(kBookmarkAddedPrefix) + *saved->id);
  } else {
    announce(state, kBookmarkFailed);
  }
  return true;
}

}  // namespace nomvel::app
