#pragma once
// The subscription job of a page's content styles and the host's record of the sites a view styled. After an
// inspection has learnt the page's token and current subscription fingerprint, the job (on the "blocker-styles"
// thread) builds the one script that gives the page its cosmetic resources, or tells it to keep the ones it holds,
// and applies the person's own styles and the page styles in the same call. Every refusal is silent: the request is
// finished and dropped, which gives back its share of the style script budget, and the next inspection starts anew.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/release_guards.hpp"
#include "nomvel/engine/style_jobs.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::core::blocker {
struct CompiledCosmetics;
}

namespace nomvel::engine {

// What the page helper reported about itself when it was inspected.
struct StyleInspection {
  std::string token;
  std::string url;
  std::optional<std::string> subscription;  // 64 hexadecimal digits, as the page wrote them
};

// One style request on its way through the job. Dropping it finishes it: its in-flight mark is cleared and its
// budget charge given back.
struct SubscriptionStyleRequest {
  ViewKey view;
  SharedViewCell cell;
  std::uint64_t document_epoch = 0;
  std::string url;
  StyleInspection inspection;
  bool fresh_subscription = false;  // the page must receive the resources again
  std::uint64_t generation = 0;
  std::string personal_styles;
  std::string page_styles;
  std::shared_ptr<const core::blocker::CompiledCosmetics> blocker;
  // The request's in-flight mark, cleared when the request ends.
  std::shared_ptr<std::atomic<bool>> in_flight;

  // Written by the job.
  std::string fingerprint;
  std::array<std::uint8_t, 32> fingerprint_digest{};  // the same, as bytes
  std::optional<std::string> previous_fingerprint;
  bool reuse = false;
  bool has_rules = false;
  std::optional<StyleScriptCharge> charge;

  SubscriptionStyleRequest() = default;
  SubscriptionStyleRequest(SubscriptionStyleRequest&&) = default;
  SubscriptionStyleRequest& operator=(SubscriptionStyleRequest&&) = delete;
  ~SubscriptionStyleRequest();
};

// What the job hands on to the apply step: the request and its script.
struct SubscriptionScript {
  std::unique_ptr<SubscriptionStyleRequest> request;
  std::string script;
};

// The job's body; none when the request was finished and dropped.
std::optional<SubscriptionScript> build_subscription_job(std::unique_ptr<SubscriptionStyleRequest> request);

struct ContentStyleHost;
struct StyleAnswerContext;

// The running host's subscription job of a good inspection report. The request is gathered on the UI thread as the
// view stands now: the profile's compiled cosmetic side (none while blocking is paused on the site), the site's
// personal style sheet, the host's page styles, and whether the page must take its resources afresh. On the worker
// the job builds the script (`build_subscription_job`) and hands it back to the host as a content-style call of the
// view (`run_content_style_call_task`), whose answer the subscription step reads. A request that never reaches the
// page finishes the view's inspection, so that the next one starts anew.
StyleJob content_style_subscription_job(ContentStyleHost& host, const StyleAnswerContext& context,
                                        const StyleInspection& inspection);

// Adds the URL's host, ASCII letters lower-cased, to the view's set of content-style hosts; nothing when the token
// is cleared, the view is not in the table, or the URL does not parse or has no host.
void record_style_host_task(ContentStyleHost& host, ViewKey view, const ViewLiveFlag& liveness, std::string_view url);

}  // namespace nomvel::engine
