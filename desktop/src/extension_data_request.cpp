// An extension's request for the browser's own data, run against the store. The address forms are the store's
// extension history requests, numbered as the store numbers them; their arguments and answers travel as JSON
// objects, in the store's own field names. The recording of an address reaches the store through the visit buffer
// before the request is made, so here it only becomes the change its subscribers hear of.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/hub/extension_history.hpp"

namespace nomvel::desktop {

namespace extension_history_body {

namespace asked = store::extension_history_request;
namespace reply = store::extension_history_reply;
using Json = nlohmann::json;

// The forms that remove history: their requests must say so, for the shell erases what discarded tabs would
// restore of the removed pages only for a request that does.
constexpr std::uint8_t kFirstRemovalForm = 5;
constexpr std::uint8_t kAddressForms = 8;

std::optional<std::string> text_field(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::int64_t> time_field(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

std::optional<std::uint32_t> count_field(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The store's request of the form with the body's arguments; none for a form or body it could not be.
std::optional<store::ExtensionHistoryRequest> history_request(const app::ExtensionAddressRequest& request) {
  if (request.form >= kAddressForms || request.changes_data != (request.form >= kFirstRemovalForm)) return std::nullopt;
  const Json body = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto url = text_field(body, "url");
  const auto start = time_field(body, "start");
  const auto end = time_field(body, "end");
  const auto max_results = count_field(body, "maxResults");
  switch (request.form) {
    case 0: {
      const auto text = text_field(body, "text");
      if (!text || !start || !end || !max_results) return std::nullopt;
      return asked::Search{*text, *start, *end, *max_results};
    }
    case 1:
      if (!url) return std::nullopt;
      return asked::Visits{*url};
    case 2:
      if (!url) return std::nullopt;
      return asked::UrlEntry{*url};
    case 3:
      if (!max_results) return std::nullopt;
      return asked::TopSites{*max_results};
    case 4:
      return asked::Unserved{};
    case 5:
      if (!url) return std::nullopt;
      return asked::DeleteUrl{*url};
    case 6:
      if (!start || !end) return std::nullopt;
      return asked::DeleteRange{*start, *end};
    default:
      return asked::DeleteAll{};
  }
}

struct BodyOf {
  Json operator()(const reply::Entries& answer) const {
    Json entries = Json::array();
    for (const auto& entry : answer.entries) {
      entries.push_back({{"first", entry.first},
                         {"url", entry.url},
                         {"title", entry.title},
                         {"latest", entry.latest},
                         {"visits", entry.visits}});
    }
    return {{"entries", std::move(entries)}};
  }
  Json operator()(const reply::Visits& answer) const {
    Json visits = Json::array();
    for (const auto& visit : answer.visits) {
      visits.push_back({{"id", visit.id}, {"first", visit.first}, {"visitedAt", visit.visited_at}});
    }
    return {{"visits", std::move(visits)}};
  }
  Json operator()(const reply::TopSites& answer) const {
    Json sites = Json::array();
    for (const auto& site : answer.sites) sites.push_back({{"url", site.url}, {"title", site.title}});
    return {{"sites", std::move(sites)}};
  }
  Json operator()(const reply::Removed& answer) const {
    return {{"urls", answer.urls}, {"count", answer.count}, {"more", answer.more}};
  }
  Json operator()(const reply::Unavailable&) const { return nullptr; }
};

// Titles come from pages and may hold bytes that are not UTF-8: they are replaced rather than let the answer throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

app::ExtensionStoreResult history_result(store::ExtensionHistoryReply answer, bool report_change) {
  if (std::holds_alternative<reply::Unavailable>(answer)) return {};
  app::ExtensionStoreResult result{true, compact(std::visit(BodyOf{}, answer)), std::nullopt};
  if (report_change && std::holds_alternative<reply::Removed>(answer)) {
    result.change = app::ExtensionDataChange{app::ExtensionChangeKind::address, result.body};
  }
  return result;
}

// The visit buffer drops an address that is not public web, so its subscribers hear of none.
app::ExtensionStoreResult recorded_address(const app::ExtensionAddressRecord& record, bool report_change) {
  app::ExtensionStoreResult result{true, {}, std::nullopt};
  if (report_change && core::is_public_web_url_text(record.url)) {
    const Json recorded{{"url", record.url}, {"title", core::page_title_or_untitled(record.title)}};
    result.change = app::ExtensionDataChange{app::ExtensionChangeKind::address, compact(recorded)};
  }
  return result;
}

}  // namespace extension_history_body

app::ExtensionStoreResult StoreClientPort::run_extension_data_request(core::ids::ProfileId profile,
                                                                      std::uint64_t request_id,
                                                                      const app::ExtensionStoreRequest& request,
                                                                      bool report_change) {
  static_cast<void>(request_id);  // the answer goes back to the shell with it; the store does not need it
  if (const auto* record = std::get_if<app::ExtensionAddressRecord>(&request)) {
    return extension_history_body::recorded_address(*record, report_change);
  }
  const auto* address = std::get_if<app::ExtensionAddressRequest>(&request);
  if (address == nullptr) return {};  // the store has no operation for the worker forms
  auto asked = extension_history_body::history_request(*address);
  if (!asked) return {};
  return extension_history_body::history_result(store::run_extension_history_request(*client_, profile, *asked),
                                                report_change);
}

}  // namespace nomvel::desktop
