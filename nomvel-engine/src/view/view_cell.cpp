/*
 * Keeps the state of one view's document behind the cell's lock. Beginning a navigation takes a
 * process-wide epoch and saves the last committed document, and a navigation that comes to nothing
 * is undone by its epoch. The queries read under the same lock, and comparing epochs tells whether
 * an answer still belongs to the document it was made for. Functions that take the state as locked
 * rely on the caller holding that lock. Retiring is final, as nothing here clears the flag.
 */
#include "nomvel/engine/view_cell.hpp"

#include <limits>

#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"
#include "view/navigation_epochs.hpp"

namespace nomvel::engine {

namespace view_epochs {

// A function-local static is ready at its first use, whichever source file asks first. It starts
// at 1, so 0 is not handed out.
std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

}  // namespace view_epochs

namespace {

bool live(const ViewCellState& state) { return !state.retired && state.document.has_value(); }

// The last committed document: the current one when it committed, else the one it kept, so a chain of provisional
// navigations always rolls back to the last committed document and never to an intermediate one.
std::optional<CommittedSnapshot> roll_back_snapshot(const std::optional<ViewDocument>& document) {
  if (!document) return std::nullopt;
  if (document->phase == DocumentPhase::Committed)
    return CommittedSnapshot{document->native_navigation, document->url, document->epoch, document->completed};
  return document->previous;
}

}  // namespace

SharedViewCell new_view_cell() { return std::make_shared<ViewCell>(); }

// A failed exchange reloads the epoch and tries again, so two threads never get the same number.
// The largest value is refused, since adding 1 would wrap to 0 and repeat epochs.
std::optional<std::uint64_t> take_navigation_epoch() {
  auto& next = view_epochs::counter();
  std::uint64_t epoch = next.load();
  do {
    if (epoch == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!next.compare_exchange_weak(epoch, epoch + 1));
  return epoch;
}

std::optional<std::string> canonical_document_url(std::string_view url_text) {
  if (!core::is_public_web_or_extension_url_text(url_text)) return std::nullopt;
  const auto url = url::parse(url_text);
  if (!url) return std::nullopt;
  return std::string(url->href());
}

std::optional<std::uint64_t> begin_view_document(ViewCellState& locked, std::string_view canonical_url,
                                                 std::optional<std::uint64_t> request) {
  if (locked.retired) return std::nullopt;
  // Read before the document is overwritten: with 5 committed and 6 requested, beginning 7 keeps 5
  // as the one to return to.
  auto previous = roll_back_snapshot(locked.document);
  const auto epoch = take_navigation_epoch();
  if (!epoch) {
    // With no epoch left, a new document could not be told from earlier ones, so the cell is
    // retired for good.
    locked.retired = true;
    locked.document.reset();
    return std::nullopt;
  }
  locked.latest_epoch = *epoch;
  locked.document = ViewDocument{std::nullopt, request, std::move(previous), std::string(canonical_url), *epoch,
                                 false, false, DocumentPhase::Requested};
  return epoch;
}

std::optional<std::uint64_t> begin_navigation_epoch(ViewCell& cell, std::string_view url_text,
                                                    std::optional<std::uint64_t> request) {
  // Canonicalized before the lock is taken: the critical section only copies text.
  const auto url = canonical_document_url(url_text);
  if (!url) return std::nullopt;
  return cell.locked([&](ViewCellState& state) { return begin_view_document(state, *url, request); });
}

std::optional<std::uint64_t> begin_initial_navigation(ViewCell& cell, std::string_view url_text) {
  const auto url = canonical_document_url(url_text);
  if (!url) return std::nullopt;
  return cell.locked([&](ViewCellState& state) {
    const auto epoch = begin_view_document(state, *url, std::nullopt);
    // Marked under the same lock, so no reader sees the new document without the flag.
    if (epoch) state.document->initial_navigation = true;
    return epoch;
  });
}

bool restore_committed_snapshot(ViewCellState& locked) {
  if (locked.retired || !locked.document || locked.document->phase == DocumentPhase::Committed) return false;
  // The provisional document is taken out first, so one with nothing committed before it leaves
  // the cell empty and the result false.
  auto previous = std::exchange(locked.document, std::nullopt)->previous;
  if (!previous) return false;
  locked.document = ViewDocument{previous->native_navigation, std::nullopt, std::nullopt, std::move(previous->url),
                                 previous->epoch, false, previous->completed, DocumentPhase::Committed};
  return true;
}

void roll_back_provisional_document(ViewCell& cell, std::uint64_t epoch) {
  cell.locked([epoch](ViewCellState& state) {
    // A late failure of epoch 6 must not undo an epoch 7 begun meanwhile.
    if (!state.document || state.document->epoch != epoch) return;
    static_cast<void>(restore_committed_snapshot(state));
  });
}

void retire_view_cell(ViewCell& cell) {
  cell.locked([](ViewCellState& state) {
    state.retired = true;
    state.document.reset();
  });
}

// The newest epoch begun, which a rollback does not lower: after 5 commits and 6 is rolled back
// this gives 6, while current_document_epoch gives 5.
std::optional<std::uint64_t> view_liveness_epoch(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) {
    return state.retired ? std::nullopt : state.latest_epoch;
  });
}

std::optional<std::uint64_t> current_document_epoch(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) -> std::optional<std::uint64_t> {
    if (!live(state)) return std::nullopt;
    return state.document->epoch;
  });
}

CommittedDocumentState committed_document_state(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) {
    if (!live(state)) return CommittedDocumentState{};
    return CommittedDocumentState{state.document->phase == DocumentPhase::Committed, state.document->epoch};
  });
}

std::optional<CommittedDocumentUrl> committed_document_url(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) -> std::optional<CommittedDocumentUrl> {
    if (!live(state) || state.document->phase != DocumentPhase::Committed) return std::nullopt;
    return CommittedDocumentUrl{state.document->epoch, state.document->url};
  });
}

bool is_committed_document(ViewCell& cell, std::uint64_t epoch, std::string_view url) {
  return cell.locked([&](ViewCellState& state) {
    return live(state) && state.document->phase == DocumentPhase::Committed && state.document->epoch == epoch &&
           state.document->url == url;
  });
}

void record_committed_site(CommittedSiteRecord& record, std::string_view committed_url) {
  record.mark_a = 0;
  record.mark_b = 0;
  auto site = record.site.try_borrow_mut();
  if (!site) return;
  // An address that does not parse clears the site, so that of an earlier document does not
  // linger.
  const auto url = url::parse(committed_url);
  *site = url ? core::site_key_of_url(*url) : std::nullopt;
}

}  // namespace nomvel::engine
