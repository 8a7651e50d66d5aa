#pragma once
// Cosmetic filtering on a content view. The engine's platform layer installs the page helper
// `__nomvel_content_style_v1__` in every document; this side asks it what the page holds (inspection), decides when a
// view's style sheets must be renewed, and pulls the class and id tokens the helper collects for generic rules. The
// answers come back as host tasks, which first check that they still belong to the page (`style_result_is_current`).
// The host keeps each profile's per-site style sets. UI thread only; a view's style state is also read by the tasks
// that handle its answers, under its own mutex, never held across a script call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/site_styles.hpp"
#include "nomvel/engine/style_jobs.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform {
class UiLoop;
}

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::core::blocker {
struct CompiledCosmetics;
}

namespace nomvel::engine {

inline constexpr std::size_t kStyleChannelCapacity = 32;

// The page helper's calls; p is the JSON array of the arguments.
inline constexpr std::string_view kInspectStylesCall =
    "(()=>{const a=globalThis.__nomvel_content_style_v1__;return a&&a.version===1?a.inspectEncoded():null})()";
inline constexpr std::string_view kPullGenericHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return a?a.pullGeneric(p[0],p[1],p[2]):null;})(";
inline constexpr std::string_view kApplyGenericHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return "
    "!!a&&a.applyGeneric(p[0],p[1],p[2],p[3],p[4]);})(";
inline constexpr std::string_view kApplySheetsHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;if(!a)return false;const s=";
inline constexpr std::string_view kApplySheetsTail =
    ";const u=a.apply('personal',p[0],p[1],p[2],p[7],p[8]);const v=a.apply('page-style',p[0],p[1],p[2],p[9],p[10]);"
    "return s===true&&u===true&&v===true;})(";
inline constexpr std::string_view kSubscriptionSheet = "a.subscription(p[0],p[1],p[2],p[3],p[4],p[5],p[6])";
inline constexpr std::string_view kReusedSubscriptionSheet = "a.reuseSubscription(p[0],p[1],p[2],p[3])";

// The call texts with their arguments.
std::string pull_generic_call(std::string_view arguments_json);
std::string apply_generic_call(std::string_view arguments_json);
std::string apply_sheets_call(bool reuse_subscription, std::string_view arguments_json);

using StyleFingerprint = std::array<std::uint8_t, 32>;

// The site's part of a style request: whether blocking is paused there, and its sheet's fingerprint.
struct SiteStyleEntry {
  bool paused = false;
  StyleFingerprint fingerprint{};
  friend bool operator==(const SiteStyleEntry&, const SiteStyleEntry&) = default;
};

// What a view's styles depend on.
struct StyleRequest {
  std::string document_url;
  bool generic_provider = false;
  std::optional<SiteStyleEntry> site;
  Stylesheet host_styles;  // the same set, not an equal one
  // The committed document the request is for: a new document at the same address (a reload) is a new page helper
  // holding nothing yet, so its request never equals its predecessor's.
  std::uint64_t document_epoch = 0;
  friend bool operator==(const StyleRequest&, const StyleRequest&) = default;
};

// What the page last reported about itself.
struct PageStyleIdentity {
  std::string token;
  std::string url;
  std::optional<StyleFingerprint> subscription;
  std::optional<StyleFingerprint> page_styles;
  std::string generation;
  bool generic_off = false;
};

struct ContentStyleState {
  std::uint64_t serial = 0;  // the largest value stops further inspections
  bool inspection_requested = false;
  std::uint64_t requested_serial = 0;
  std::optional<StyleRequest> last_request;
  std::optional<PageStyleIdentity> page;
  bool stale = false;  // the answer in flight is for an older request: inspect again once it is in
  bool subscription_stale = false;  // the page refused its fresh subscription data
  bool generic_wanted = false;
  std::uint64_t generic_generation = 0;  // saturating
  bool pull_in_flight = false;
  bool generic_subscription_live = false;
  std::uint64_t inspections = 0;
};
struct SharedStyleState {
  std::mutex mutex;
  ContentStyleState state;
};

// The profile's generic-style provider.
class GenericStyleProvider {
 public:
  virtual ~GenericStyleProvider() = default;
  // Whether a generic-style subscription lists the view.
  virtual bool lists_view(ViewKey view) const = 0;
  // The fingerprint of the subscription a document at `url` gets now; none when it cannot be told.
  virtual std::optional<StyleFingerprint> subscription_fingerprint(std::string_view url) const = 0;
};

struct ProfileStyleSettings {
  SharedSiteSettings sites;  // the profile's site map
  std::shared_ptr<const GenericStyleProvider> generic;
};

// The content-style layer's session that a view's calls belong to: the generation it is on (the inspection the
// call answers), and whether the next call should give way to a fresh inspection of its view.
struct ContentStyleSession {
  std::uint64_t generation = 0;
  bool reinspect = false;
};
using SharedStyleSession = std::shared_ptr<base::PoisonableLock<ContentStyleSession>>;

class ContentStyleWorld;

struct StyleView {
  ViewKey profile;
  SharedViewCell cell;
  std::shared_ptr<platform::webview2::WebView> web_view;
  // The isolated world the view's helper calls run in; without one they run in the page's own world, where only
  // the page's answers, which are never trusted, can differ.
  std::shared_ptr<ContentStyleWorld> world;
  std::shared_ptr<SharedStyleState> style = std::make_shared<SharedStyleState>();
  // Moved on by each inspection started, so that a call made for an older one is dropped.
  SharedStyleSession session = std::make_shared<base::PoisonableLock<ContentStyleSession>>();
  std::unordered_set<std::string> style_hosts;  // the sites styled in the view, lower-cased; UI thread only
};

// The channel and thread of the "blocker-styles" worker.
// The sender goes first (members end in reverse order): the closed channel ends the loop the thread then joins.
struct StyleWorker {
  base::Thread thread;
  base::Sender<StyleJob> jobs;
};
std::expected<StyleWorker, base::ThreadStartError> start_style_worker(std::shared_ptr<StyleResultSink> sink);

// What a helper call's completion carries back to the host: the view, its page as the call found it, and the
// request it served.
struct StyleAnswerContext {
  ViewKey view;
  SharedViewCell cell;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::uint64_t document_epoch = 0;
  std::string document_url;
  StyleRequest request;
  std::uint64_t serial = 0;
  // A generic pull's: the page token and fingerprint it was made with, and the generic flag's epoch then.
  std::string page_token;
  std::string subscription;
  std::uint64_t generic_epoch = 0;
};
enum class StyleAnswerKind : std::uint8_t { Inspection, GenericPull };
struct StyleAnswer {
  StyleAnswerKind kind = StyleAnswerKind::Inspection;
  StyleAnswerContext context;
  bool succeeded = false;
  std::string result_json;
};

struct ContentStyleHost;
struct StyleInspection;
class GenericCosmeticIndex;
using StyleTask = std::move_only_function<void(ContentStyleHost&)>;

struct ContentStyleHost {
  ViewKeyMap<SiteStyleTable> site_styles;  // per profile
  ViewKeyMap<ProfileStyleSettings> profiles;
  ViewKeyMap<StyleView> views;
  // The two hold-back sets (views not inspected now), the views deferred meanwhile, and the profiles whose generic
  // styles are held back.
  ViewKeySet held_back;
  ViewKeySet held_back_presentation;
  ViewKeySet deferred;
  ViewKeySet generic_held_back;
  std::optional<StyleWorker> worker;
  std::shared_ptr<StyleResultSink> worker_sink = std::make_shared<StyleResultSink>();
  // Starts the worker; `start_style_worker` unless a test makes it fail.
  std::function<std::expected<StyleWorker, base::ThreadStartError>(std::shared_ptr<StyleResultSink>)> start_worker =
      start_style_worker;
  // Queues the handling of an answer as a host task; false when it cannot be queued. Called from the worker too.
  std::function<bool(StyleTask)> post;
  // The UI loop the running host's `post` goes through from other threads.
  platform::UiLoop* post_loop = nullptr;
  // The answer handlers (the host task bodies).
  std::function<void(ContentStyleHost&, StyleAnswer)> handle_answer;
  // Whether a browser window presents the view now (a window's stage shows its content); only the generic pulls of
  // such views go on. None: no window presents any.
  std::function<bool(ViewKey)> presented;
  // Each profile's generic cosmetic index, asked on the worker.
  ViewKeyMap<std::shared_ptr<const GenericCosmeticIndex>> generic_indexes;
  // Each profile's compiled cosmetic side, which the subscription job asks for a document's resources.
  ViewKeyMap<std::shared_ptr<const core::blocker::CompiledCosmetics>> cosmetics;
  // The subscription job of a good inspection report; none finishes the inspection unsent.
  std::function<StyleJob(ContentStyleHost&, const StyleAnswerContext&, const StyleInspection&)> subscription_job;
};

// Runs one of the helper's call texts in the view's page (its world when it has one), answered as ExecuteScript.
platform::webview2::Hr run_style_script(
    const StyleView& view, std::string script,
    std::move_only_function<void(platform::webview2::Hr, std::string result_json)> completed);

// The style set of the URL's host in the view's profile, or none.
Stylesheet host_style_set(const ContentStyleHost& host, ViewKey view, std::string_view url);
void inspect_content_styles(ContentStyleHost& host, ViewKey view);
// Inspects a deferred view that is no longer held back.
void inspect_content_styles_if_due(ContentStyleHost& host, ViewKey view);
void inspect_matching_views(ContentStyleHost& host, ViewKey profile);
// The profile's views take their styles afresh (its lists, site settings or site styles changed): no view's last
// request stands for its page any more, and each is inspected again.
void reapply_profile_styles(ContentStyleHost& host, ViewKey profile);
void pull_generic_styles(ContentStyleHost& host, ViewKey view);
bool style_result_is_current(const StyleAnswerContext& context, const ContentStyleHost& host);
// A generic request still matches its view: the same page record and reference, the same committed document, and
// the generic flag's epoch unchanged since the pull.
bool style_request_current(const StyleAnswerContext& context, const ContentStyleHost& host);
bool view_has_generic_subscription(const ContentStyleHost& host, ViewKey view);
// Sets the flag; a change advances the generation. Answers the generation.
std::uint64_t set_generic_wanted(SharedStyleState& style, bool wanted);
void clear_generic_pull(SharedStyleState& style);
// Waiting on this request (an inspection requested), with byte-equal site fingerprint bytes.
bool style_request_matches(const ContentStyleState& state, const StyleRequest& request,
                           std::span<const std::uint8_t> fingerprint);

}  // namespace nomvel::engine
