#include "nomvel/engine/filter_registration.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_utilities.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

// Whether a filter change goes on slot by slot.
using GoOn = std::function<bool()>;

// A view that was closed, or whose browser ended, answers every call so: its filters and its handler went with it,
// and nothing of them is left to take off.
constexpr wv::Hr kClosedViewRefusal = wv::HRESULT_FROM_WIN32(wv::ERROR_INVALID_STATE);

// Whether a removal left nothing behind: it succeeded, or the view is closed.
bool gone(wv::Hr removed) { return removed.succeeded() || removed == kClosedViewRefusal; }

void log_with_error(std::string_view prefix, wv::Hr error) {
  base::write_engine_diagnostic(std::string(prefix) + wv::hr_text(error));
}

void tell_observer(FilterRegistrationBook& book, FilterStatus status) {
  if (book.published == status) return;
  book.published = status;
  if (!book.observer || book.publishing) return;
  book.publishing = true;
  const auto observer = book.observer;  // the observer may replace itself
  observer(status);
  book.publishing = false;
}

void strand_slot(FilterRegistrationBook& book, std::size_t slot) {
  book.stranded.push_back(slot);
  tell_observer(book, FilterStatus{book.stranded.size(), book.published.incomplete});
}

// Takes the installed slots off from the highest down while `go_on` holds. A slot that will not come off still
// counts as installed, unless its registration retired: then nobody would ever take it off but the book.
wv::Hr remove_filters_on_pause(FilterPauseControl& control, const GoOn& go_on) {
  std::size_t& installed = *control.installed;
  while (installed > 0 && go_on()) {
    --installed;
    if (const wv::Hr removed = remove_protection_filter(*control.filters, installed); !gone(removed)) {
      if (*control.retired) {
        log_with_error(kRetiredViewFilterStaysPrefix, removed);
        strand_slot(*control.book, installed);
      } else {
        ++installed;
      }
      return removed;
    }
  }
  return wv::S_OK;
}

// Adds the missing slots from the lowest while `go_on` holds; the first refusal is answered. A slot added while its
// registration retired comes off again at once.
wv::Hr add_missing_filters(FilterPauseControl& control, const GoOn& go_on) {
  std::size_t& installed = *control.installed;
  while (installed < kProtectionFilterSlots && go_on()) {
    if (const wv::Hr added = add_protection_filter(*control.filters, installed); added.failed()) return added;
    if (*control.retired) {
      if (const wv::Hr removed = remove_protection_filter(*control.filters, installed); !gone(removed)) {
        log_with_error(kFilterAddedWhileRetiringStaysPrefix, removed);
        strand_slot(*control.book, installed);
      }
      return wv::S_OK;
    }
    ++installed;
  }
  return wv::S_OK;
}

// On resume every slot or none, tried twice: a view left without them, or with only some that would not come off,
// is not filtered as it should be until its next resume, and the log says so, since nothing else shows that its
// page is no longer blocked.
void install_filters_on_resume(FilterPauseControl& control, const GoOn& go_on) {
  wv::Hr failed = add_missing_filters(control, go_on);
  if (failed.succeeded()) return;
  static_cast<void>(remove_filters_on_pause(control, go_on));
  if (!go_on()) return;
  failed = add_missing_filters(control, go_on);
  if (failed.succeeded()) return;
  if (const wv::Hr removal = remove_filters_on_pause(control, go_on); removal.failed()) failed = removal;
  if (*control.installed > 0) {
    base::write_engine_diagnostic(fmt::format("{}{} of {}) until its next resume: {}", kFiltersPartlyResumedPrefix,
                                              *control.installed, kProtectionFilterSlots, wv::hr_text(failed)));
    return;
  }
  log_with_error(kFiltersNotResumedPrefix, failed);
}

// The book's retry and status through this registration's control, while it lives.
void attach_book_callbacks(const std::shared_ptr<FilterPauseControl>& control) {
  control->book->retry = [weak = std::weak_ptr<FilterPauseControl>(control)] {
    if (const auto held = weak.lock()) retry_filter_registration(*held);
  };
  publish_filter_status(*control);
}

}  // namespace

void publish_filter_status(FilterPauseControl& control) {
  if (*control.retired || control.changing || !control.book) return;
  const bool incomplete = !control.paused->load() && *control.installed < kProtectionFilterSlots;
  tell_observer(*control.book, FilterStatus{control.book->stranded.size(), incomplete});
}

void apply_filter_pause(FilterPauseControl& control) {
  // A change that arrives while one is applied (a WebView2 call re-entering) is left to the running one, which
  // reads the flag again after each pass.
  if (*control.retired || control.changing) {
    publish_filter_status(control);
    return;
  }
  control.changing = true;
  bool settled = false;
  for (int pass = 0; pass < kPauseChangePasses && !settled; ++pass) {
    const bool paused = control.paused->load();
    const GoOn same = [&control, paused] { return !*control.retired && control.paused->load() == paused; };
    if (paused) {
      if (const wv::Hr removed = remove_filters_on_pause(control, same); removed.failed()) {
        log_with_error(kFilterRemovalOnPauseFailedPrefix, removed);
      }
    } else {
      install_filters_on_resume(control, same);
    }
    settled = *control.retired || control.paused->load() == paused;
  }
  // A pause that will not settle leaves the view filtered: blocking too much for a moment is the lesser fault.
  if (!settled) {
    base::write_engine_diagnostic(
        fmt::format("{}{}{}", kPauseKeptChangingPrefix, kProtectionFilterSlots, kPauseKeptChangingSuffix));
    const GoOn live = [&control] { return !*control.retired; };
    if (add_missing_filters(control, live).failed()) static_cast<void>(remove_filters_on_pause(control, live));
  }
  control.changing = false;
  publish_filter_status(control);
}

void notify_filter_pause(ViewFilterSet& set) {
  // A listener may retire (and so leave the list) while the others are told.
  const std::vector<ViewFilterSet::Listener> listeners = set.listeners;
  for (const auto& listener : listeners) {
    if (!listener.active || !*listener.active) continue;
    if (const auto control = listener.control.lock()) apply_filter_pause(*control);
  }
}

void retry_stranded_filters(FilterRegistrationBook& book, wv::WebView_22& filters) {
  std::vector<std::size_t> stranded = std::exchange(book.stranded, {});
  if (stranded.empty()) return;
  tell_observer(book, FilterStatus{0, book.published.incomplete});
  for (const std::size_t slot : stranded) {
    if (const wv::Hr removed = remove_protection_filter(filters, slot); !gone(removed)) {
      log_with_error(kStrandedFilterStaysPrefix, removed);
      strand_slot(book, slot);
    }
  }
}

void retry_filter_registration(FilterPauseControl& control) {
  if (*control.retired || control.changing) return;
  retry_stranded_filters(*control.book, *control.filters);
  apply_filter_pause(control);
}

void retry_view_filters(FilterRegistrationBook& book) {
  if (const auto retry = book.retry) retry();
}

std::expected<ContentFilterRegistration, FilterInstallFailure> install_filter_registration(
    const std::shared_ptr<wv::WebView>& view, ViewRequestHandler handler, const SharedViewFilterSet& set,
    const SharedFilterBook& book) {
  if (!view || !set || !book)
    return std::unexpected(FilterInstallFailure{FilterInstallLeft::NothingLeft, wv::E_POINTER});
  ContentFilterRegistration registration;
  registration.book = book;
  const auto filters = view->as_WebView_22();
  if (!handler) {
    // Nothing to filter: the registration only retries what earlier ones stranded, through the view when it can.
    wv::WebView_22* reachable = filters && *filters != nullptr ? *filters : nullptr;
    book->retry = [book = std::weak_ptr<FilterRegistrationBook>(book), view, reachable] {
      const auto held = book.lock();
      if (held && reachable != nullptr) retry_stranded_filters(*held, *reachable);
    };
    tell_observer(*book, FilterStatus{book->stranded.size(), false});
    return registration;
  }
  if (!filters || *filters == nullptr) {
    return std::unexpected(
        FilterInstallFailure{FilterInstallLeft::NothingLeft, filters ? wv::E_NOINTERFACE : filters.error()});
  }
  registration.view = view;
  registration.filters = *filters;
  const auto fail = [&registration](wv::Hr error) {
    const FilterRetirement left = remove_view_filters(registration);
    return std::unexpected(FilterInstallFailure{
        left == FilterRetirement::AllRemoved ? FilterInstallLeft::NothingLeft : FilterInstallLeft::SomeLeft, error});
  };
  if (!set->paused->load()) {
    for (std::size_t slot = 0; slot < kProtectionFilterSlots; ++slot) {
      if (const wv::Hr added = add_protection_filter(**filters, slot); added.failed()) return fail(added);
      *registration.installed = slot + 1;
    }
  }
  // Allocation-free per request: the set is locked and its short list read.
  auto token = view->add_WebResourceRequested(
      [handler = std::move(handler), weak = std::weak_ptr<ViewFilterSet>(set), mine = registration.retired](
          wv::WebView& sender, wv::WebResourceRequestedEventArgs& args) {
        const auto held = weak.lock();
        if (!held || held->handlers.empty() || held->handlers.back() != mine) return wv::S_OK;
        return handler(sender, args);
      });
  if (!token) return fail(token.error());
  registration.handler = *token;
  set->handlers.push_back(registration.retired);
  registration.control = std::make_shared<FilterPauseControl>(
      FilterPauseControl{view, *filters, registration.installed, registration.retired, set->paused, book});
  attach_book_callbacks(registration.control);
  registration.set = set;
  if (set->listeners.size() < kMaxFilterPauseListeners) {
    registration.listener_active = std::make_shared<bool>(true);
    set->listeners.push_back(ViewFilterSet::Listener{registration.listener_active, registration.control});
    apply_filter_pause(*registration.control);
  }
  return registration;
}

FilterRetirement remove_view_filters(ContentFilterRegistration& registration) {
  *registration.retired = true;
  if (registration.listener_active) {
    *registration.listener_active = false;
    if (const auto set = registration.set.lock()) {
      std::erase_if(set->listeners, [&](const ViewFilterSet::Listener& listener) {
        return listener.active == registration.listener_active;
      });
    }
  }
  registration.listener_active.reset();
  // The set is kept while the handler is on, so that a later retry still takes it off the set's handlers.
  const SharedViewFilterSet set = registration.set.lock();
  // What will not come off now is the book's to retry through a later registration.
  const SharedFilterBook book = std::exchange(registration.book, nullptr);
  std::size_t& installed = *registration.installed;
  if (!registration.view || registration.filters == nullptr) {
    return registration.handler || installed > 0 ? FilterRetirement::SomeRemain : FilterRetirement::AllRemoved;
  }
  if (registration.handler) {
    if (const wv::Hr removed = registration.view->remove_WebResourceRequested(*registration.handler); !gone(removed)) {
      log_with_error(kHandlerRemovalFailedPrefix, removed);
      return FilterRetirement::SomeRemain;
    }
    registration.handler.reset();
    // A handler that stays on keeps deciding: its slots still route the view's requests to it.
    if (set) std::erase(set->handlers, registration.retired);
  }
  registration.set.reset();
  // Every slot is tried: one that will not come off is stranded, since after this nothing but the book would ever
  // take it off again.
  bool remain = false;
  while (installed > 0) {
    if (const wv::Hr removed = remove_protection_filter(*registration.filters, installed - 1); !gone(removed)) {
      log_with_error(kFilterRemovalFailedPrefix, removed);
      remain = true;
      if (!book) return FilterRetirement::SomeRemain;
      strand_slot(*book, installed - 1);
    }
    --installed;
  }
  if (remain) return FilterRetirement::SomeRemain;
  registration.control.reset();
  registration.filters = nullptr;
  registration.view.reset();
  return FilterRetirement::AllRemoved;
}

}  // namespace nomvel::engine
