/*
 * Decides whether the assistant can work with a tab by running the same facts through
 * page_assist_fault twice. The first pass takes the model for granted and leaves loading out, so a
 * page that is ruled out anyway is answered without the awaited question. The second pass uses the
 * real model answer and the real loading state.
 */
#include "nomvel/page_assist/availability.hpp"

#include "nomvel/core/registrable_domain.hpp"

namespace nomvel::page_assist {

using ipc::page_assist::PageAssistAvailabilityV1;

namespace availability_rules {
namespace {

// The facts before the model is asked, with `has_model` still true.
PageAssistPageFacts gather_page_facts(PageAvailabilitySources& sources, const PageAssistTabFacts& tab) {
  const std::optional<std::string> site = tab.address ? core::registrable_site_of_url(*tab.address) : std::nullopt;
  PageAssistPageFacts facts;
  facts.url = tab.address;
  facts.ai_on = sources.ai_enabled_for_page(tab);
  facts.private_window = tab.private_window;
  // A missing address and one without a registrable site both count as internal. Sensitive is then
  // false, as there is no site to look up.
  facts.internal = !site || tab.not_web;
  facts.sensitive = site && sources.is_sensitive_site_host(*site);
  facts.loading = tab.loading;
  facts.has_model = true;
  facts.can_read_pages = sources.page_reading_supported();
  return facts;
}

}  // namespace
}  // namespace availability_rules

asio::awaitable<PageAssistAvailabilityV1> page_assist_availability(PageAvailabilitySources& sources,
                                                                   std::optional<PageAssistTabFacts> tab) {
  if (!tab) co_return PageAssistAvailabilityV1::Unavailable;
  PageAssistPageFacts facts = availability_rules::gather_page_facts(sources, *tab);
  // Loading comes after a missing model in the order, so it cannot spare the question.
  PageAssistPageFacts before_model = facts;
  // Cleared in the copy alone: a loading page without a model must still report the missing model.
  before_model.loading = false;
  if (const auto reason = page_assist_fault(before_model); reason != PageAssistAvailabilityV1::Ready) {
    co_return reason;
  }
  facts.has_model = co_await sources.model_for_reply(*tab) == PageModelAnswer::Model;
  co_return page_assist_fault(facts);
}

}  // namespace nomvel::page_assist
