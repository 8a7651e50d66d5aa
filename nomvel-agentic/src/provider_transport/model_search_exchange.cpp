/*
 * Sends one search request and reports how far it got. post_model_search_request fills an exchange
 * step by step, from sent through responded and status to the byte count and reading, so an early
 * return still shows the last stage reached. The ResponsesModelSearchHelpers methods forward to
 * the namespace's free functions, and model_search_helpers supplies a shared instance when the
 * caller passes no reader.
 */
#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/agentic/provider_transport/public_search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Judges the response by its head alone, so that a wrong status, type, encoding or declared length
// is turned away before any body is read.
bool readable_search_head(const http::Response& response) {
  const auto& headers = response.headers();
  return response.status() == 200 && response_headers_within_limit(headers) && identity_encoding(headers) &&
         is_json_content_type(headers) && content_length_within(headers, kMaxPublicSearchAnswerBytes);
}

}  // namespace

// Parameters are taken by value because the coroutine suspends, and references to a caller's
// objects could dangle by the time it resumes.
asio::awaitable<ModelSearchExchange> post_model_search_request(std::shared_ptr<AgentProviderTransport> transport,
                                                               SharedProviderKey key, std::string body,
                                                               agent_protocol::ModelRoute route,
                                                               std::shared_ptr<const ModelSearchHelpers> reader) {
  ModelSearchExchange exchange;
  // Must be taken before the body is moved into the request; the reader later uses it to bound the
  // input tokens.
  const std::size_t body_length = body.size();
  if (!key) co_return exchange;
  auto request = bearer_json_post(transport->responses, key->view(), std::move(body));
  // Gives up this coroutine's hold on the key before the network waits begin.
  key.reset();
  if (!request) co_return exchange;
  // Set before the send is awaited, so a send that fails still counts as sent: the provider may
  // already have received the request.
  exchange.sent = true;
  auto sent = co_await transport->client->send(std::move(*request));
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
    // The answer never grows past the limit, so the subtraction cannot wrap. On excess the count
    // includes the chunk that crossed the limit, that chunk is not stored, and the reading keeps
    // its initial value.
    if ((*chunk)->size() > kMaxPublicSearchAnswerBytes - answer.size()) {
      exchange.answer_bytes = answer.size() + (*chunk)->size();
      co_return exchange;
    }
    answer += **chunk;
  }
  exchange.answer_bytes = answer.size();
  // The output items are checked on the raw text first, and a failure here skips the full reading.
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
  // The namespace qualifier is essential in these forwarders: without it the name would find the
  // member itself and recurse.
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
  // Created on the first call; C++ guarantees that concurrent first calls still initialize it
  // once.
  static const std::shared_ptr<const ModelSearchHelpers> helpers = std::make_shared<ResponsesModelSearchHelpers>();
  return helpers;
}

}  // namespace nomvel::agentic::provider_transport
