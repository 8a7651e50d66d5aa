#include "nomvel/desktop/work_page_reader.hpp"

#include <asio/ip/address.hpp>

#include <span>
#include <string>
#include <utility>

#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::desktop {

namespace {

namespace wr = app::work_runtime;

constexpr std::string_view kWorkPageUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Nomvel Work";

bool work_page_redirect_rule(std::span<const std::string> visited, std::string_view next) {
  return visited.size() <= kWorkPageRedirects && next.starts_with("https://");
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

class HttpWorkPageReader final : public wr::WorkPageReader {
 public:
  explicit HttpWorkPageReader(std::unique_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<wr::WorkPageText, wr::WorkPageFault>> read_page(std::string address) override {
    if (!address.starts_with("https://")) co_return std::unexpected(wr::WorkPageFault::NotPublic);
    http::Request request;
    request.url = std::move(address);
    request.headers = {{"Accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.1", false},
                       {"Accept-Language", "en;q=0.9", false}};
    request.redirects = work_page_redirect_rule;
    auto response = co_await client_->send(std::move(request));
    if (!response) co_return std::unexpected(work_page_failure(response.error().kind));
    // A redirect the rule did not follow (off https, or one too many) is no page of its own.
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

 private:
  std::unique_ptr<http::HttpClient> client_;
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
  auto client = http::HttpClient::create(http::process_http_executor(), std::move(options));
  if (!client) return nullptr;
  if (set_up) set_up(*client);
  return std::make_shared<HttpWorkPageReader>(std::move(client));
}

}  // namespace nomvel::desktop
