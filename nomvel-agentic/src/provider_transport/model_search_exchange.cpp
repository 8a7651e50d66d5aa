#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/agentic/provider_transport/public_search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

void add_search_header(http::Request& request, std::string_view name, std::string_view value,
                       bool sensitive = false) {
  request.headers.push_back({std::string(name), std::string(value), sensitive});
}

bool readable_search_head(const http::Response& response) {
  const auto& headers = response.headers();
  return response.status() == 200 && response_headers_within_limit(headers) && identity_encoding(headers) &&
         is_json_content_type(headers) && content_length_within(headers, kMaxPublicSearchAnswerBytes);
}

}  // namespace

asio::awaitable<ModelSearchExchange> post_model_search_request(std::shared_ptr<AgentProviderTransport> transport,
                                                               SharedProviderKey key, std::string body,
                                                               agent_protocol::ModelRoute route,
                                                               std::shared_ptr<const ModelSearchHelpers> reader) {
  ModelSearchExchange exchange;
  const std::size_t body_length = body.size();
  http::Request request;
  {
    // The formatted value lives in a wiped buffer for this block only; the client wipes its own copies.
    if (!key) co_return exchange;
    auto auth = agent_auth_value(false, key->view());
    if (!auth) co_return exchange;
    request.method = "POST";
    request.url = std::string(transport->responses.href());
    add_search_header(request, "content-type", "application/json");
    add_search_header(request, "accept", "application/json");
    add_search_header(request, "accept-encoding", "identity");
    add_search_header(request, "cache-control", "no-store");
    add_search_header(request, "authorization", auth->view(), /*sensitive=*/true);
  }
  key.reset();
  request.body = std::move(body);
  exchange.sent = true;
  auto sent = co_await transport->client->send(std::move(request));
  if (!sent) co_return exchange;
  http::Response& response = *sent;
  exchange.responded = true;
  exchange.status = response.status();
  if (!readable_search_head(response)) co_return exchange;
  std::string answer;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    // A transfer that breaks off hands on what came: the strict reading refuses an incomplete answer.
    if (!chunk || !*chunk) break;
    if ((*chunk)->size() > kMaxPublicSearchAnswerBytes - answer.size()) {
      exchange.answer_bytes = answer.size() + (*chunk)->size();
      co_return exchange;
    }
    answer += **chunk;
  }
  exchange.answer_bytes = answer.size();
  if (!check_responses_output_items(answer)) {
    exchange.reading = ModelSearchInvalid{};
  } else {
    if (!reader) reader = model_search_helpers();
    exchange.reading = reader->read_model_search_answer(answer, route, body_length);
  }
  co_return exchange;
}

std::expected<std::string, WorkRefusal> ResponsesModelSearchHelpers::build_search_user_text(
    std::string_view query, std::span<const SearchContextItem> context) const {
  return provider_transport::build_search_user_text(query, context);
}

std::expected<std::string, WorkRefusal> ResponsesModelSearchHelpers::run_model_web_search(
    const agent_protocol::ModelRoute& route, std::string_view query,
    std::span<const SearchContextItem> context) const {
  return provider_transport::run_model_web_search(route, query, context);
}

std::expected<ModelSearchEstimate, WorkRefusal> ResponsesModelSearchHelpers::estimate_model_search_cost(
    const agent_protocol::ModelRoute& route, std::size_t body_length) const {
  return provider_transport::estimate_model_search_cost(route, body_length);
}

ModelSearchReading ResponsesModelSearchHelpers::read_model_search_answer(std::string_view answer,
                                                                         const agent_protocol::ModelRoute& route,
                                                                         std::size_t body_length) const {
  return provider_transport::read_model_search_answer(answer, route, body_length);
}

void ResponsesModelSearchHelpers::strip_citation_tracking_parameters(std::string& text,
                                                                     std::vector<AnswerCitation>& citations) const {
  provider_transport::strip_citation_tracking_parameters(text, citations);
}

std::shared_ptr<const ModelSearchHelpers> model_search_helpers() {
  static const std::shared_ptr<const ModelSearchHelpers> helpers = std::make_shared<ResponsesModelSearchHelpers>();
  return helpers;
}

}  // namespace nomvel::agentic::provider_transport
