#pragma once
// Small observers a content view carries on its WebView2 objects, and the small operations engine tasks run on it:
// - find status: the find object's two change events become one status handed to the find observer;
// - audio: whether the document plays sound becomes a view event, and the view is held to the mute state the engine
//   wants, even against a page that unmutes itself;
// - document requests: a record of the first about:blank navigation, the first web navigation and the URL of the
//   last top-level web document requested with a method other than GET;
// - the page icon, fetched as PNG whenever it changes; and waking a suspended view.
//
// Every WebView2 failure inside a handler is absorbed (the handlers never fail towards WebView2): a failed read
// reports its default or nothing. The handlers reach the view's versioned interfaces through the event's sender, so a
// registration never keeps its own view alive. UI thread only, but for the `NavigationRecord`, which its owner may
// read from elsewhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class EmptyEventArgs;
class Find;
class NavigationStartingEventArgs;
class WebResourceRequestedEventArgs;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- Find status -------------------------------------------------------------------------------------------------

// What a find search shows: its matches (never negative), whether one is active and its 1-based number (0: none).
struct FindStatus {
  std::uint32_t match_count = 0;
  bool has_active = false;
  std::uint32_t active_number = 0;
  friend bool operator==(const FindStatus&, const FindStatus&) = default;
};

// Reads MatchCount (default 0) and ActiveMatchIndex (default -1); a failed read leaves its default.
FindStatus read_find_status(platform::webview2::Find& find);

// Who hears of the search's status changes, with the search text.
class FindObserver {
 public:
  virtual ~FindObserver() = default;
  virtual void report(std::string_view text, const FindStatus& status) = 0;
};

// The text of the running search: one cell of the UI thread, changed by the task that starts a search.
using FindTextCell = BorrowCell<std::string>;

struct FindHandlerState {
  std::shared_ptr<FindObserver> observer;
  std::shared_ptr<FindTextCell> text;
};

// Both change handlers of the find object: reads the status, clones the search text under a shared borrow (a search
// text exclusively borrowed here is a programming error and stops the program) and reports both to the observer.
platform::webview2::Hr on_find_active_match_changed(const FindHandlerState& state, platform::webview2::Find& sender,
                                                    platform::webview2::EmptyEventArgs& args);
platform::webview2::Hr on_find_match_count_changed(const FindHandlerState& state, platform::webview2::Find& sender,
                                                   platform::webview2::EmptyEventArgs& args);

// The two handlers registered on one find object; dropping it removes them (failures dropped).
class FindHandlerRegistration {
 public:
  FindHandlerRegistration(std::shared_ptr<platform::webview2::Find> find, platform::webview2::EventToken count,
                          platform::webview2::EventToken active)
      : find_(std::move(find)), count_(count), active_(active) {}
  FindHandlerRegistration(FindHandlerRegistration&& other) noexcept : find_(std::move(other.find_)),
                                                                      count_(other.count_), active_(other.active_) {}
  FindHandlerRegistration& operator=(FindHandlerRegistration&&) = delete;
  ~FindHandlerRegistration();

 private:
  std::shared_ptr<platform::webview2::Find> find_;
  platform::webview2::EventToken count_;
  platform::webview2::EventToken active_;
};

// Registers both handlers with `state`; a refused registration removes what was registered and gives its failure.
std::expected<FindHandlerRegistration, platform::webview2::Hr> register_find_handlers(
    std::shared_ptr<platform::webview2::Find> find, FindHandlerState state);

// ---- Audio -------------------------------------------------------------------------------------------------------

// What the engine wants of the view's sound: forced muting wins over the wanted state. Shared by the view's
// IsMutedChanged handler and the engine tasks that change it (UI thread only).
struct MuteWish {
  bool forced = false;
  bool wanted = false;
};
using SharedMuteWish = std::shared_ptr<MuteWish>;

// A view's sound observers: the view (its ICoreWebView2_8 group), the mute wish and the two registration tokens.
struct AudioRegistration {
  std::shared_ptr<platform::webview2::WebView> web_view;
  SharedMuteWish wish;
  platform::webview2::EventToken playing_audio_token;
  platform::webview2::EventToken muted_token;
};

// None on a runtime without ICoreWebView2_8 (the route is dropped), or when a registration is refused (the first is
// then removed again). Otherwise a fresh wish (both flags clear) and both handlers registered: IsMutedChanged first,
// IsDocumentPlayingAudioChanged second.
std::optional<AudioRegistration> observe_audio_state(const HostViewEntry& view, ViewEventSink route);
// Removes both handlers of the registration (failures dropped).
void remove_audio_observers(AudioRegistration& registration);

// The view's playing-sound state as event 30, while the view's target is live; a failed read sends nothing.
platform::webview2::Hr on_playing_audio_changed(const ViewEventSink& route, platform::webview2::WebView& sender,
                                                platform::webview2::EmptyEventArgs& args);
platform::webview2::Hr on_muted_changed(const SharedMuteWish& wish, platform::webview2::WebView& sender,
                                        platform::webview2::EmptyEventArgs& args);
// Puts IsMuted to what the wish wants (muted when forced, else the wanted flag) unless it already reads so; also
// when the read fails. A failed write waits for the next event. Engine tasks call it after changing the wish.
void enforce_view_mute(platform::webview2::WebView& web_view, const MuteWish& wish);

// ---- Document requests -------------------------------------------------------------------------------------------

// The filter under which top-level documents are seen.
inline constexpr std::string_view kDocumentRequestFilter = "http*://*";
// Longer URIs and methods are not noted.
inline constexpr std::size_t kDocumentUriBound = 8'192;
inline constexpr std::size_t kDocumentMethodBound = 32;

// Starts with "http://" or "https://".
bool is_web_url(std::string_view text);

struct NavigationNotes {
  bool blank_seen = false;
  std::uint64_t blank_navigation_id = 0;
  bool web_seen = false;
  std::uint64_t web_navigation_id = 0;
  // The last non-GET top-level web document request made while web_seen is set.
  std::optional<std::string> posted_url;
  bool started = false;  // a navigation start or a document request was handled
  bool stopped = false;  // set when the registration is torn down: nothing more is noted
  friend bool operator==(const NavigationNotes&, const NavigationNotes&) = default;
};
// Behind a lock: the view's owner may read it from another thread. A lock whose holder failed notes nothing more.
using NavigationRecord = base::PoisonableLock<NavigationNotes>;

struct DocumentNoteState {
  std::shared_ptr<NavigationRecord> record;
  bool blank_aware = false;
};

platform::webview2::Hr on_navigation_starting_note(const DocumentNoteState& state,
                                                   platform::webview2::NavigationStartingEventArgs& args);
platform::webview2::Hr on_document_request(const DocumentNoteState& state,
                                           platform::webview2::WebResourceRequestedEventArgs& args);

struct DocumentRequestRegistration {
  std::optional<platform::webview2::EventToken> navigation_starting_token;
  platform::webview2::EventToken resource_requested_token;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<NavigationRecord> record;
};

// Creates the record, registers the WebResourceRequested handler, then the NavigationStarting one, then the document
// filter "http*://*". When the second registration or the filter is refused, what was registered is dropped again and
// the failure returned.
std::expected<DocumentRequestRegistration, platform::webview2::Hr> observe_document_requests(
    std::shared_ptr<platform::webview2::WebView> web_view, bool blank_aware);
// Stops the record, removes both handlers by their tokens (failures dropped), releases the view and the record.
void drop_document_request_registration(DocumentRequestRegistration& registration);

// ---- Page icon and resume ----------------------------------------------------------------------------------------

// What becomes of a fetched icon: the fetch's result, the PNG bytes, the committed document (its epoch and URL) the
// icon belongs to, and the view's route.
using FaviconCompletion = std::function<void(platform::webview2::Hr hr, std::string png, CommittedDocumentUrl committed,
                                             const ViewEventSink&)>;

// The view's FaviconChanged handler; dropping it removes the handler (failures dropped).
class FaviconRegistration {
 public:
  FaviconRegistration(std::shared_ptr<platform::webview2::WebView> web_view, platform::webview2::EventToken token)
      : web_view_(std::move(web_view)), token_(token) {}
  FaviconRegistration(FaviconRegistration&& other) noexcept
      : web_view_(std::move(other.web_view_)), token_(other.token_) {}
  FaviconRegistration& operator=(FaviconRegistration&&) = delete;
  ~FaviconRegistration();

 private:
  std::shared_ptr<platform::webview2::WebView> web_view_;
  platform::webview2::EventToken token_;
};

struct FaviconHandlerState {
  std::shared_ptr<const void> owner;  // kept alive as long as the handler
  SharedViewCell cell;
  ViewEventSink route;
  FaviconCompletion completion;
};

// None on a runtime without ICoreWebView2_15 (the owner and the route are dropped) or when the registration fails.
std::optional<FaviconRegistration> observe_favicon(const HostViewEntry& view, std::shared_ptr<const void> owner,
                                                   ViewEventSink route, FaviconCompletion completion);
// With a committed document and a non-empty icon address, fetches the icon as PNG; every failure is dropped.
platform::webview2::Hr on_favicon_changed(const FaviconHandlerState& state, platform::webview2::WebView& sender,
                                          platform::webview2::EmptyEventArgs& args);

// Wakes a suspended view through its controller's web view (ICoreWebView2_3); every failure is dropped.
void resume_view(const HostViewEntry& view);

}  // namespace nomvel::engine
