#pragma once
// Three small tab operations: a tab's back and forward entries for the history menus of the back and forward
// buttons, a jump of several entries at once, and continuing past a refused certificate, which the shell remembers
// per profile and site.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"

namespace nomvel::engine {
struct ViewReport;
}  // namespace nomvel::engine

namespace nomvel::app {

struct ShellState;
class ShellModel;
class TabWindowHooks;
class FaviconCache;

inline constexpr std::size_t kMaxPendingHistoryLists = 4;
inline constexpr std::int32_t kMaxHistoryOffset = 50;

// One entry of a tab's history list, numbered by its distance from the current entry (negative back): the number
// a later move to that entry names it by.
struct HistoryListEntry {
  std::string title;
  std::string url;
  std::int32_t index = 0;
  friend bool operator==(const HistoryListEntry&, const HistoryListEntry&) = default;
};
// The answer to a history list request: the back and the forward entries, each nearest first.
struct HistoryListReply {
  std::vector<HistoryListEntry> back;
  std::vector<HistoryListEntry> forward;
  friend bool operator==(const HistoryListReply&, const HistoryListReply&) = default;
};
// Always answered: with empty lists when nothing can be given.
using HistoryListResponder = base::ReplySender<HistoryListReply>;

struct PendingHistoryList {
  core::ids::ItemId item;
  std::uint64_t request_id = 0;
  HistoryListResponder responder;
};

struct HistoryListRequests {
  HistoryListRequests();
  ~HistoryListRequests();
  HistoryListRequests(HistoryListRequests&&) noexcept;
  HistoryListRequests& operator=(HistoryListRequests&&) noexcept;
  std::deque<PendingHistoryList> pending;  // oldest first
  std::uint64_t counter = 0;
};

// A site whose refused certificate the person chose to accept in that profile.
struct ShellCertificateException {
  core::ids::ProfileId profile;
  core::SiteKey site;
  friend bool operator==(const ShellCertificateException&, const ShellCertificateException&) = default;
};

void request_history_list(ShellState& state, ShellModel& model, core::ids::ItemId item,
                          HistoryListResponder responder);
// The lists of a tab's history around its current entry (`current` past the end gives none): the public web pages
// among the nearest 50 entries either way.
HistoryListReply history_list_reply(std::span<const core::TabHistoryEntry> entries, std::size_t current);
// The engine's answer, the entries around the current one and its place among them; one without a waiting request
// is dropped.
void take_navigation_history(ShellState& state, core::ids::ItemId item, std::uint64_t request_id,
                             std::span<const core::TabHistoryEntry> entries, std::size_t current);
// The engine's history report (event 44) for the request it carries; a report without a history answers empty lists.
void take_navigation_history_report(ShellState& state, const engine::ViewReport& report);
OperationAnswer go_to_history_offset(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                     core::ids::ItemId item, std::int32_t offset, std::string_view expected_url);
OperationAnswer continue_past_certificate(ShellState& state, ShellModel& model, core::ids::ItemId item);
// Takes the person away from the tab's block page (kind 68): the block state goes, and the tab shows the page it
// moved on to, goes back, or becomes a blank new tab.
OperationAnswer leave_blocked_page(ShellState& state, ShellModel& model, FaviconCache& cache, core::ids::ItemId item);
// Lets the tab's blocked address load once (kind 67); `address` must be that address exactly.
OperationAnswer continue_past_block(ShellState& state, ShellModel& model, core::ids::ItemId item,
                                    std::string_view address);
// The tab's site has an exception for the tab's profile.
bool tab_has_certificate_exception(const ShellState& state, core::ids::ItemId item);

}  // namespace nomvel::app
