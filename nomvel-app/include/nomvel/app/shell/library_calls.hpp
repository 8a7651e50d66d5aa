#pragma once
// Bookmark calls and data exports touch the profile's database, so the shell only checks that the calling window and
// profile may do them, queues a job on the store reader's command lane and answers the caller when the job's result
// (a store read result, kind 162) comes back. Every refusal answers at once with a small code; no call stays pending
// without its job queued.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/app/shell/operation_answer.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class FaviconCache;

// Command `export_browser_data`: the export kind in byte 1, the reply owned at 24 (kind 23's place).
inline constexpr std::uint8_t kExportBrowserDataKind = 28;
inline constexpr std::size_t kPendingBookmarkCallsMax = 8;
// The store read result kinds of a bookmark call and an export (8, the export's first number, is the extension
// data's).
inline constexpr std::uint64_t kBookmarkAnswerResult = 6;
inline constexpr std::uint64_t kExportAnswerResult = 11;

// The refusal codes of a bookmark call, as the front-end's bookmark errors number them.
inline constexpr std::uint8_t kBookmarkRefusedInvalid = 3;
inline constexpr std::uint8_t kBookmarkRefusedUnavailable = 4;
inline constexpr std::uint8_t kBookmarkRefusedCapacity = 5;
// The refusal codes of an export.
inline constexpr std::uint8_t kExportRefusedPrivate = 0;
inline constexpr std::uint8_t kExportRefused = 1;

// The announcements of a page bookmarked by command, sent as `Preference` texts.
inline constexpr std::string_view kBookmarkAddedPrefix = "bookmark.added=";
inline constexpr std::string_view kBookmarkFailed = "bookmark.failed";

// What an import answers its caller: how many entries it added, and whether it was applied, refused, or applied only
// in part (storage kept some of the batch).
inline constexpr std::uint8_t kImportApplied = 0;
inline constexpr std::uint8_t kImportRefused = 1;
inline constexpr std::uint8_t kImportPartial = 2;
struct ImportAnswer {
  std::uint32_t added = 0;
  std::uint8_t status = kImportApplied;
  friend bool operator==(const ImportAnswer&, const ImportAnswer&) = default;
};
using ImportReply = std::move_only_function<void(ImportAnswer)>;
inline constexpr std::size_t kPendingImportsMax = 8;
inline constexpr std::uint64_t kImportAppliedResult = 7;

using BookmarkReply = std::move_only_function<void(ipc::BookmarkResponse)>;
// The export file's text, or the refusal code.
using ExportAnswer = std::expected<std::string, std::uint8_t>;
using ExportReply = std::move_only_function<void(ExportAnswer)>;

// The shell state's `library` part. Read ids come from one counter shared by these jobs.
struct LibraryJobs {
  std::uint64_t last_read = 0;
  // A call the shell made itself (a page bookmarked by command) waits without a reply.
  struct PendingBookmarkCall {
    core::ids::ProfileId profile;
    std::optional<BookmarkReply> reply;
  };
  std::map<std::uint64_t, PendingBookmarkCall> bookmark_calls;
  std::optional<std::pair<std::uint64_t, ExportReply>> export_call;
  struct PendingImport {
    core::ids::ProfileId profile;
    ImportReply reply;
  };
  std::map<std::uint64_t, PendingImport> imports;
  // Imports whose completion warms the icons of the focused window (imported bookmarks bring new sites).
  std::map<std::uint64_t, core::ids::ProfileId> icon_warm_ups;
};

// The profile exists, is not private, is not being deleted and has no import running.
bool profile_allows_library_work(const ShellState& state, core::ids::ProfileId profile);

// Shell message 24.
void run_bookmark_call(ShellState& state, core::ids::ProfileId profile, const ipc::BookmarkCall& call,
                       BookmarkReply reply);
enum class BookmarkSend : std::uint8_t { Queued, Full, Refused };
BookmarkSend send_bookmark_call(ShellState& state, core::ids::ProfileId profile, const ipc::BookmarkCall& call,
                                std::optional<BookmarkReply> reply);
// The page-bookmark command: the item when it is in the focused window's active space, else the window's active tab
// while the window shows its pages, else the tab that was active last.
OperationAnswer bookmark_current_page(ShellState& state, std::optional<core::ids::ItemId> item);

// Shell message 28, for the focused window's profile.
void run_data_export(ShellState& state, ipc::desktop::data_export::ExportKindView kind, ExportReply reply);
ShellMessage export_browser_data_message(ipc::desktop::data_export::ExportKindView kind, ExportReply reply);

// Queues the storage part of an import (bookmarks or history) for the profile; the reply waits for the job's result,
// or is answered refused at once when 8 imports wait or the store reader does not take the job.
void send_import_job(ShellState& state, core::ids::ProfileId profile, BrowserImportRecord record, ImportReply reply);

// A store read result of a bookmark call, an import or an export: answers its caller, a bookmark answer's rows with the icons
// the panel's cache holds (the missing ones asked for). False for any other message; a result whose read id no
// longer waits is dropped.
bool take_library_read_result(ShellState& state, FaviconCache& cache, ShellMessage& message);

}  // namespace nomvel::app
