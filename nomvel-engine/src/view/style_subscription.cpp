/*
 * Builds the script that brings a committed page its list, personal and page styles, and notes
 * style hosts per view. The job hashes the blocker's answer and compares it with the fingerprint
 * from the page's inspection; on a match the list sheet stays out of the script. The finished
 * script must obtain a charge for its size, which then travels in the request.
 */
#include "nomvel/engine/style_subscription.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

constexpr std::string_view kNoGenericRules = "[]";
// Generation 10 becomes 000000000000000a in the script's arguments.
constexpr std::size_t kStyleGenerationDigits = 16;

}  // namespace

// The flag is cleared on a failed build too, because the request is destroyed with it.
SubscriptionStyleRequest::~SubscriptionStyleRequest() {
  if (in_flight) in_flight->store(false, std::memory_order_release);
}

std::optional<SubscriptionScript> build_subscription_job(std::unique_ptr<SubscriptionStyleRequest> request) {
  if (!request || !request->cell || !is_committed_document(*request->cell, request->document_epoch, request->url)) {
    return std::nullopt;
  }
  // Without a blocker the empty payload is still hashed, so a page that reports the fingerprint of
  // earlier rules does not count as reuse.
  core::blocker::CosmeticPayload resources = core::blocker::empty_cosmetic_payload();
  if (request->blocker) {
    auto answered = core::blocker::cosmetic_payload_for_document(*request->blocker, request->url);
    if (!answered) return std::nullopt;
    resources = std::move(*answered);
  }
  SubscriptionStyleRequest& r = *request;
  r.fingerprint_digest = core::blocker::hash_document_identity(resources);
  r.fingerprint = core::blocker::digest_hex(r.fingerprint_digest);
  r.has_rules = resources.generic_data != kNoGenericRules;
  r.previous_fingerprint = r.inspection.subscription;
  r.reuse = !r.fresh_subscription && r.previous_fingerprint && *r.previous_fingerprint == r.fingerprint;

  const auto arguments = nlohmann::json::array({
      r.inspection.token,
      r.inspection.url,
      core::fixed_hex_lower(r.generation, kStyleGenerationDigits),
      r.fingerprint,
      r.reuse ? std::string() : std::move(resources.style_sheet),
      !r.reuse && r.has_rules,
      std::string(),
      core::work::sha256_hex(r.personal_styles),
      r.personal_styles,
      core::work::sha256_hex(r.page_styles),
      r.page_styles,
  });
  // A text that is not UTF-8 reaches the page with replacement characters rather than failing the job.
  std::string script =
      apply_sheets_call(r.reuse, arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Charged by the size of the finished script; a refused charge drops both the script and the
  // request.
  r.charge = StyleScriptCharge::take(script.size());
  if (!r.charge) return std::nullopt;
  return SubscriptionScript{std::move(request), std::move(script)};
}

void record_style_host_task(ContentStyleHost& host, ViewKey view, const ViewLiveFlag& liveness, std::string_view url) {
  if (!flag_reads_live(liveness)) return;
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return;
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return;
  // Lower-cased so that the set keeps one entry per host, however its address was written.
  entry->second.style_hosts.insert(core::utf8::ascii_lower(parsed->host()));
}

}  // namespace nomvel::engine
