/*
 * Writes the progress of a navigation task as one JSON object, leaving out optional facts that are
 * not known.
 */
#include "nomvel/agentic/agent_protocol/navigation_hops.hpp"

#include "nomvel/json/writer.hpp"

namespace nomvel::agentic::agent_protocol {

std::optional<std::string> write_navigation_hops(const NavigationHops& hops) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("completed_hops");
  writer.unsigned_integer(hops.completed_hops);
  writer.key("total_hops");
  writer.unsigned_integer(hops.total_hops);
  // This key is present even without a target, as null, unlike the optional keys below, which are
  // dropped entirely.
  writer.key("next_navigation_target");
  if (hops.next_navigation_target) {
    writer.string(*hops.next_navigation_target);
  } else {
    writer.null();
  }
  if (hops.current_document_url) {
    writer.key("current_document_url");
    writer.string(*hops.current_document_url);
  }
  if (hops.requested_document_url) {
    writer.key("requested_document_url");
    writer.string(*hops.requested_document_url);
  }
  // Written only when true, so a reader has to take a missing key as false.
  if (hops.requested_not_opened) {
    writer.key("requested_not_opened");
    writer.boolean(true);
  }
  // A list that is present but empty still gives an empty array, which differs from no list.
  if (hops.prior_document_urls) {
    writer.key("prior_document_urls");
    writer.begin_array();
    for (const std::string& url : *hops.prior_document_urls) writer.string(url);
    writer.end_array();
  }
  if (hops.current_document_epoch) {
    writer.key("current_document_epoch");
    writer.unsigned_integer(*hops.current_document_epoch);
  }
  writer.end_object();
  // Failure is checked once, after the last write, and the partial text is then discarded.
  if (writer.failure()) return std::nullopt;
  return out;
}

}  // namespace nomvel::agentic::agent_protocol
