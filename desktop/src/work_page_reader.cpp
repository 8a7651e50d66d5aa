#include "nomvel/desktop/work_page_reader.hpp"

#include <asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace wr = app::work_runtime;

constexpr std::string_view kWorkPageUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Nomvel Work";

bool work_page_redirect_rule(std::span<const std::string> visited, std::string_view next) {
  return visited.size() <= kWorkPageRedirects && next.starts_with("https://");
}

// The scheme, host and port of an address; none for one that does not parse.
std::optional<std::string> work_page_origin(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->has_opaque_origin()) return std::nullopt;
  return parsed->origin();
}

// A page on this computer was allowed by its host, for what its address names: a redirect elsewhere, even to another
// port of the same host, goes where the person was not asked about.
bool local_page_redirect_rule(std::span<const std::string> visited, std::string_view next) {
  if (visited.empty() || visited.size() > kWorkPageRedirects) return false;
  const auto from = work_page_origin(visited.front());
  return from && from == work_page_origin(next);
}

// Only this computer's own addresses: a name of it that resolves elsewhere is not reached through this client.
bool local_connect_address(const asio::ip::address& address) {
  return address.is_v4() ? address.to_v4().is_loopback() : address.to_v6() == asio::ip::address_v6::loopback();
}

enum class WorkPageKind : std::uint8_t { Html, Text, Other };

// By the answer's declared type; an answer that declares none is read as HTML.
WorkPageKind work_page_kind(const http::Response& response) {
  const auto values = response.field_values("Content-Type");
  if (values.empty()) return WorkPageKind::Html;
  const std::string type = core::utf8::ascii_lower(core::utf8::trim_white_space(values.back()));
  if (type.starts_with("text/html") || type.starts_with("application/xhtml")) return WorkPageKind::Html;
  if (type.starts_with("text/")) return WorkPageKind::Text;
  return WorkPageKind::Other;
}

wr::WorkPageFault work_page_failure(http::FailureKind kind) {
  switch (kind) {
    case http::FailureKind::SchemeRefused:
    case http::FailureKind::AddressRefused:
    case http::FailureKind::InvalidRequest: return wr::WorkPageFault::NotPublic;
    case http::FailureKind::Timeout: return wr::WorkPageFault::TimedOut;
    case http::FailureKind::Transport:
    case http::FailureKind::Cancelled: break;
  }
  return wr::WorkPageFault::Unreachable;
}

asio::awaitable<std::expected<wr::WorkPageText, wr::WorkPageFault>> read_work_page(http::HttpClient& client,
                                                                                   std::string address,
                                                                                   http::RedirectPolicy redirects) {
  http::Request request;
  request.url = std::move(address);
  request.headers = {{"Accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.1", false},
                     {"Accept-Language", "en;q=0.9", false}};
  request.redirects = std::move(redirects);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(work_page_failure(response.error().kind));
  // A redirect the rule did not follow (off https, elsewhere from this computer, or one too many) is no page of its
  // own.
  // A page for the site's signed-in people is a need of the person's, which the Work keeps; this reader never signs in.
  if (response->status() == 401) co_return std::unexpected(wr::WorkPageFault::SignInAsked);
  if (response->status() < 200 || response->status() >= 300) co_return std::unexpected(wr::WorkPageFault::Refused);
  const WorkPageKind kind = work_page_kind(*response);
  if (kind == WorkPageKind::Other) co_return std::unexpected(wr::WorkPageFault::NotAPage);
  std::string body;
  while (body.size() < wr::kWorkPageBytes) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(work_page_failure(chunk.error().kind));
    if (!*chunk) break;
    body.append(**chunk, 0, wr::kWorkPageBytes - body.size());
  }
  const std::string text = core::utf8::to_valid_lossy(body);
  const std::string& final_url = response->final_url();
  co_return kind == WorkPageKind::Html ? wr::html_page_text(text, final_url) : wr::plain_page_text(text, final_url);
}

class HttpWorkPageReader final : public wr::WorkPageReader {
 public:
  HttpWorkPageReader(std::unique_ptr<http::HttpClient> client, std::unique_ptr<http::HttpClient> local)
      : client_(std::move(client)), local_(std::move(local)) {}

  asio::awaitable<std::expected<wr::WorkPageText, wr::WorkPageFault>> read_page(std::string address) override {
    if (!address.starts_with("https://")) co_return std::unexpected(wr::WorkPageFault::NotPublic);
    co_return co_await read_work_page(*client_, std::move(address), work_page_redirect_rule);
  }

  // The caller has the person's word for the host; this reader holds the address to this computer itself.
  asio::awaitable<std::expected<wr::WorkPageText, wr::WorkPageFault>> read_local_page(std::string address) override {
    if (!wr::loopback_page_host(address)) co_return std::unexpected(wr::WorkPageFault::NotPublic);
    co_return co_await read_work_page(*local_, std::move(address), local_page_redirect_rule);
  }

 private:
  std::unique_ptr<http::HttpClient> client_;
  std::unique_ptr<http::HttpClient> local_;
};

}  // namespace

std::shared_ptr<wr::WorkPageReader> make_work_page_reader(const WorkPageClientSetUp& set_up) {
  http::ClientOptions options;
  options.user_agent = std::string(kWorkPageUserAgent);
  options.connect_limit = kWorkPageConnectLimit;
  options.request_limit = kWorkPageRequestLimit;
  options.read_gap_limit = kWorkPageQuietLimit;
  options.schemes = http::AllowedSchemes::HttpsOnly;
  // A page a model names must never reach the person's own network: every address, on every hop, is checked before
  // its connection opens.
  options.connect_address_check = agentic::is_public_connect_address;
  http::ClientOptions local_options = options;
  auto client = http::HttpClient::create(http::process_http_executor(), std::move(options));
  if (!client) return nullptr;
  if (set_up) set_up(*client);
  // Pages of this computer have no certificate to show: they are read over http too, from its own addresses alone.
  local_options.schemes = http::AllowedSchemes::HttpAndHttps;
  local_options.connect_address_check = local_connect_address;
  auto local = http::HttpClient::create(http::process_http_executor(), std::move(local_options));
  if (!local) return nullptr;
  return std::make_shared<HttpWorkPageReader>(std::move(client), std::move(local));
}

}  // namespace nomvel::desktop
