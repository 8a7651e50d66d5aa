#pragma once
// Which document a view is on. Every engine view owns one `ViewCell`, a small record under its own lock that host
// code, deferred tasks, WebView2 handlers, the agent context, downloads and discard consult before they run a page
// script, present content, deliver an event or act on a page, so that work meant for one document never lands on
// the next. A document is named by its navigation epoch, a number unique in the whole process and never reused. The
// cell keeps the last committed document aside while a newer navigation is provisional, so that a navigation that
// fails before it commits rolls the view back to what it showed.
//
// Tasks and handlers keep clones of the shared handle and may outlive the view: a retired cell answers every query
// as for a dead view. Every operation is one critical section on the cell's lock and takes no other lock inside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/borrow_cell.hpp"

namespace nomvel::engine {

enum class DocumentPhase : std::uint8_t {
  Requested = 0,  // begun by the engine, no native navigation bound yet
  Started = 1,    // bound to a started native navigation
  Committed = 2,
};

// The last committed document, kept for roll-back.
struct CommittedSnapshot {
  std::optional<std::uint64_t> native_navigation;
  std::string url;
  std::uint64_t epoch = 0;
  bool completed = false;
  friend bool operator==(const CommittedSnapshot&, const CommittedSnapshot&) = default;
};

struct ViewDocument {
  // The WebView2 navigation id carrying this document; none while the engine has only requested the navigation.
  std::optional<std::uint64_t> native_navigation;
  // The caller's request id, so that outcome events can name it; cleared when the document commits.
  std::optional<std::uint64_t> request;
  // Kept until this document's navigation has committed and ended.
  std::optional<CommittedSnapshot> previous;
  std::string url;  // canonical; the committed URL once committed
  std::uint64_t epoch = 0;
  // Only the view's first document begun by view construction: its first native navigation may replace the URL.
  bool initial_navigation = false;
  bool completed = false;  // the committed navigation completed successfully
  DocumentPhase phase = DocumentPhase::Requested;
  friend bool operator==(const ViewDocument&, const ViewDocument&) = default;
};

struct ViewCellState {
  // The epoch of the most recently begun document; never cleared, a roll-back leaves it.
  std::optional<std::uint64_t> latest_epoch;
  std::optional<ViewDocument> document;
  bool retired = false;  // final
};

class ViewCell {
 public:
  // Runs `f(state)` under the cell's lock. A lock whose holder failed is not an error here: `f` runs on the record
  // as it is. `f` calls nothing that takes another lock.
  template <class F>
  std::invoke_result_t<F, ViewCellState&> locked(F&& f) {
    return lock_.recover([&f](ViewCellState& state, bool) { return std::forward<F>(f)(state); });
  }

 private:
  base::PoisonableLock<ViewCellState> lock_;
};

using SharedViewCell = std::shared_ptr<ViewCell>;

// A new cell: no latest epoch, no document, not retired.
SharedViewCell new_view_cell();

// The next navigation epoch of the process (1, 2, 3, ... across all views); none once the counter is exhausted.
std::optional<std::uint64_t> take_navigation_epoch();

// The URL's standard serialization when the text is "about:blank", a public HTTP or HTTPS URL of at most 8192 bytes
// without credentials, or a URL of a valid extension id; none for any other text.
std::optional<std::string> canonical_document_url(std::string_view url_text);

// The shared step of every begin, on the locked record: replaces the document with a new `Requested` one that keeps
// the last committed document for roll-back. None on a retired cell; an exhausted epoch counter retires the cell.
std::optional<std::uint64_t> begin_view_document(ViewCellState& locked, std::string_view canonical_url,
                                                 std::optional<std::uint64_t> request);
// Canonicalizes the URL (none, and the cell untouched, when it is not canonicalizable), then begins.
std::optional<std::uint64_t> begin_navigation_epoch(ViewCell& cell, std::string_view url_text,
                                                    std::optional<std::uint64_t> request);
// The view's first document, begun by view construction: as above without a request, marked initial.
std::optional<std::uint64_t> begin_initial_navigation(ViewCell& cell, std::string_view url_text);
// When the current document has this epoch and has not committed: back to the last committed document, or to no
// document. `latest_epoch` stays, so callers holding an older epoch still see that a newer navigation began.
void roll_back_provisional_document(ViewCell& cell, std::uint64_t epoch);
// On the locked record: when the current document has not committed, back to the last committed document (true)
// or to no document (false).
bool restore_committed_snapshot(ViewCellState& locked);
// The view is dead from now on: no document, every begin refused, every query answering as for a dead view.
void retire_view_cell(ViewCell& cell);

// Queries. "Live": not retired and a document present.
std::optional<std::uint64_t> view_liveness_epoch(ViewCell& cell);
std::optional<std::uint64_t> current_document_epoch(ViewCell& cell);
struct CommittedDocumentState {
  bool committed = false;
  std::uint64_t epoch = 0;
  friend bool operator==(const CommittedDocumentState&, const CommittedDocumentState&) = default;
};
CommittedDocumentState committed_document_state(ViewCell& cell);
struct CommittedDocumentUrl {
  std::uint64_t epoch = 0;
  std::string url;
  friend bool operator==(const CommittedDocumentUrl&, const CommittedDocumentUrl&) = default;
};
std::optional<CommittedDocumentUrl> committed_document_url(ViewCell& cell);
// Live, committed, the same epoch and byte for byte the same URL (no normalization when comparing).
bool is_committed_document(ViewCell& cell, std::uint64_t epoch, std::string_view url);

// A view's per-document site record, kept by its view entry for the presentation gate: two per-document marks,
// cleared at every navigation start, the copy of mark A taken at the commit, a status byte, and the site key of the
// navigation's URL behind the record's borrow flag, with the optional notice text behind its own.
struct CommittedSiteRecord {
  std::uint8_t mark_a = 0;
  std::uint8_t committed_mark_a = 0;
  std::uint8_t mark_b = 0;
  std::uint8_t status = 0;
  BorrowCell<std::optional<core::SiteKey>> site;
  BorrowCell<std::optional<std::string>> notice;
};
// Clears both marks; then, unless the site is borrowed, stores the site key of the URL (none for a URL that does
// not parse or is not HTTP or HTTPS).
void record_committed_site(CommittedSiteRecord& record, std::string_view committed_url);

}  // namespace nomvel::engine
