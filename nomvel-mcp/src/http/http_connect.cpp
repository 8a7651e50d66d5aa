// Connecting to a remote MCP server: the address rule, the bearer token or the OAuth road (discovery, the issuer
// rule, the token and its refresh), the handshake and, when it fails, the probe that tells a missing sign-in from an
// unreachable server.
//
// Discovery follows RFC 9728 (protected-resource metadata, https://www.rfc-editor.org/rfc/rfc9728), RFC 8414
// (authorization-server metadata, https://www.rfc-editor.org/rfc/rfc8414) with OpenID Connect discovery beside it,
// and the MCP authorization text's fallbacks; the refresh grant is RFC 6749 section 6 with the resource indicator of
// RFC 8707 (https://www.rfc-editor.org/rfc/rfc8707).

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

#include "http/http_transport.hpp"
#include "mcp_within.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"
#include "nomvel/url/url.hpp"
#include "oauth/answers.hpp"

namespace nomvel::mcp {

namespace {

constexpr std::string_view kConnectWellKnownResource = "oauth-protected-resource";
// A longer metadata document leaves `ConnectFetched::body` empty and is then treated like one that
// cannot be read.
constexpr std::size_t kConnectMaxMetadataBytes = 262'144;
constexpr std::size_t kConnectMaxTokenBytes = 65'536;
// What a log line quotes of a server's text.
constexpr std::size_t kConnectMaxLoggedChars = 512;

// A server's text as a log line may quote it: cleaned, on one line, cut.
std::string connect_quoted(std::string_view text) {
  // Cleaned and cut first; the line feeds and tabs that may be left then become spaces, so a
  // server's text cannot start a log line of its own.
  std::string cleaned = clean_peer_text(text, kConnectMaxLoggedChars);
  std::ranges::replace(cleaned, '\n', ' ');
  std::ranges::replace(cleaned, '\t', ' ');
  return cleaned;
}

// "/v1/mcp/" gives "v1/mcp", while "/" and an empty path both give "". The candidate lists rely on
// that to tell a server at the root from one below a path.
std::string_view connect_trim_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// True for the name "localhost" and for loopback literals. No name is resolved here, so any other
// host name counts as not on loopback, whatever it points to.
bool connect_host_is_loopback(const url::Url& url) {
  const std::string_view host = url.host();
  if (host == "localhost") return true;
  std::string bare(host);
  // A URL writes an IPv6 host in brackets, which `make_address` does not take: "[::1]" becomes
  // "::1".
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  asio::error_code error;
  const auto address = asio::ip::make_address(bare, error);
  return !error && address.is_loopback();
}

// The URL with its path replaced and its query and fragment dropped.
std::string connect_with_path(const url::Url& base, std::string_view path) {
  return base.origin() + std::string(path);
}

// The OAuth side of one connect: its own client, the discovered endpoints, the record's client and the scopes the
// server's challenge named.
struct ConnectOAuth {
  // `connect_oauth_of` fills these members by position, so a change of their order must be made
  // there as well.
  std::unique_ptr<http::HttpClient> client;
  url::Url server;
  // Taken from the MCP server's URL and handed to the address rule: only a server on loopback
  // itself may lead the OAuth requests to loopback addresses.
  bool server_on_loopback = false;
  std::function<void(std::string_view)> log;
  // The metadata addresses already asked, which `connect_resource_metadata` skips when they turn
  // up again among the candidates.
  std::vector<std::string> tried;
  OAuthServerMetadata metadata;
};

// What discovery keeps of one answer. The challenges are collected for every status, but the
// callers read them only on a 401.
struct ConnectFetched {
  int status = 0;
  std::vector<std::string> challenges;
  std::optional<std::string> body;  // of a 200 within its bound
};

// One discovery GET: no credentials, the discovery protocol header. None on a transport failure.
asio::awaitable<std::optional<ConnectFetched>> connect_fetch(ConnectOAuth& oauth, const std::string& target) {
  http::Request request;
  request.url = target;
  request.headers.push_back({"MCP-Protocol-Version", std::string(kMcpDiscoveryProtocolVersion)});
  auto response = co_await oauth.client->send(std::move(request));
  if (!response) {
    // A refusal by the client's address check gets a line of its own; other transport failures
    // return none without one. The host is logged where the URL can be parsed, otherwise the whole
    // target.
    if (response.error().kind == http::FailureKind::AddressRefused) {
      const auto parsed = url::parse(target);
      oauth.log("rejecting every resolved address of `" + connect_quoted(parsed ? parsed->host() : target) +
                "` for OAuth requests");
    }
    co_return std::nullopt;
  }
  ConnectFetched fetched;
  fetched.status = response->status();
  for (const auto value : response->field_values("www-authenticate")) fetched.challenges.emplace_back(value);
  if (fetched.status == 200) {
    // Only a 200 has its body read. If that read fails or overruns the bound, the status stays 200
    // and `body` stays empty, so callers test both.
    auto body = co_await http::read_body_within(*response, kConnectMaxMetadataBytes);
    if (body) fetched.body = std::move(*body);
  }
  co_return fetched;
}

// One parameter of a challenge ("name=token" or "name=\"quoted\""); none when the challenge does not carry it.
std::optional<std::string> connect_challenge_parameter(std::string_view challenge, std::string_view name) {
  // Looks for the name without regard to case and goes on behind each false hit. In `Bearer
  // scope="files read"`, "scope" is found at 7 after a space, "=" stands at 12, and the value is
  // "files read".
  std::size_t at = 0;
  while (at < challenge.size()) {
    const auto found = std::search(challenge.begin() + static_cast<std::ptrdiff_t>(at), challenge.end(), name.begin(),
                                   name.end(), [](char a, char b) {
                                     // The casts are needed: `std::tolower` is undefined for a
                                     // negative `char`, which a byte above 127 can be.
                                     return std::tolower(static_cast<unsigned char>(a)) ==
                                            std::tolower(static_cast<unsigned char>(b));
                                   });
    if (found == challenge.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(found - challenge.begin());
    at = index + name.size();
    // The hit must begin a parameter, so the "scope" inside "x_scope=a" is passed over because "_"
    // stands before it.
    const bool starts = index == 0 || challenge[index - 1] == ' ' || challenge[index - 1] == ',';
    if (!starts || at >= challenge.size() || challenge[at] != '=') continue;
    ++at;
    std::string value;
    if (at < challenge.size() && challenge[at] == '"') {
      for (++at; at < challenge.size() && challenge[at] != '"'; ++at) {
        // A backslash in a quoted value is dropped and the character behind it taken as it is, so
        // \" adds a quote instead of ending the value.
        if (challenge[at] == '\\' && at + 1 < challenge.size()) ++at;
        value += challenge[at];
      }
    } else {
      while (at < challenge.size() && challenge[at] != ',' && challenge[at] != ' ') value += challenge[at++];
    }
    return value;
  }
  return std::nullopt;
}

// The pointer a 401's challenge gives, when it may be followed; the challenge's scope is taken on the way.
std::optional<std::string> connect_read_challenge(ConnectOAuth& oauth, const ConnectFetched& fetched) {
  // Goes through the challenges in order and returns at the first pointer that passes all checks;
  // a refused pointer is logged and the next challenge tried. Scopes are stored even when no
  // pointer can be used.
  for (const std::string& challenge : fetched.challenges) {
    if (const auto scope = connect_challenge_parameter(challenge, "scope"); scope && !scope->empty()) {
      oauth.log("WWW-Authenticate challenge contains scope: " + connect_quoted(*scope));
      // Each challenge with a scope replaces the scopes of the one before, it does not add to
      // them.
      oauth.metadata.challenge_scopes.clear();
      std::string_view rest = *scope;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        // Skips the empty parts that doubled spaces leave: "a  b" gives "a" and "b".
        if (const auto part = rest.substr(0, space); !part.empty()) oauth.metadata.challenge_scopes.emplace_back(part);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
    const auto pointer = connect_challenge_parameter(challenge, "resource_metadata");
    if (!pointer) continue;
    if (pointer->empty()) {
      oauth.log("ignoring empty resource_metadata value");
      continue;
    }
    const auto parsed = url::parse(*pointer);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
      oauth.log("failed to parse resource metadata value `" + connect_quoted(*pointer) + "` as URL: " +
                (parsed ? "not an http or https URL" : "invalid URL"));
      continue;
    }
    const std::string server(oauth.server.href());
    // Tested before the origin so that a step down from https is logged as such; the origin
    // comparison below also covers the scheme.
    if (oauth.server.scheme() == "https" && parsed->scheme() != "https") {
      oauth.log("rejecting resource metadata URL `" + connect_quoted(parsed->href()) + "`: downgrades `" +
                connect_quoted(server) + "` from https");
      continue;
    }
    // Only the server's own origin may say where its metadata is: a pointer elsewhere could aim the OAuth client's
    // requests at any host the challenge names.
    if (parsed->origin() != oauth.server.origin()) {
      oauth.log("rejecting resource metadata URL `" + connect_quoted(parsed->href()) + "`: not same-origin with `" +
                connect_quoted(server) + "` and not an allowed metadata host");
      continue;
    }
    return std::string(parsed->href());
  }
  return std::nullopt;
}

// The protected-resource metadata at `target` (followed once from a pointer), or none.
// The servers a protected-resource metadata document names, and where it was found.
using ConnectResource = std::pair<std::vector<std::string>, std::string>;

asio::awaitable<std::optional<ConnectResource>> connect_pointed_metadata(ConnectOAuth& oauth,
                                                                         const std::string& target) {
  // Fetches one pointed address and goes no further: a 401 here is logged like any other status
  // that is not 200, and its challenge is not read, so pointers cannot form a chain.
  oauth.log("resource metadata discovery url: " + connect_quoted(target));
  // Recorded before the request, so the candidate loop does not ask for the same address again,
  // even when this attempt fails.
  oauth.tried.push_back(target);
  const auto fetched = co_await connect_fetch(oauth, target);
  if (!fetched) co_return std::nullopt;
  if (fetched->status != 200) {
    oauth.log("resource metadata request returned non-200: " + std::to_string(fetched->status));
    co_return std::nullopt;
  }
  if (!fetched->body) co_return std::nullopt;
  if (auto servers = detail::read_resource_metadata_servers(*fetched->body)) {
    co_return ConnectResource{std::move(*servers), target};
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ConnectResource>> connect_resource_metadata(ConnectOAuth& oauth) {
  const std::string server(oauth.server.href());
  // Asks the MCP endpoint itself first, without credentials, because a 401 may say where the
  // metadata is. A transport failure or a pointer that leads nowhere still leaves the well-known
  // candidates below.
  const auto probed = co_await connect_fetch(oauth, server);
  if (probed && probed->status == 401) {
    if (const auto pointer = connect_read_challenge(oauth, *probed)) {
      if (auto found = co_await connect_pointed_metadata(oauth, *pointer)) co_return found;
    }
  } else if (probed) {
    oauth.log("resource endpoint probe returned " + std::to_string(probed->status) +
              ", no WWW-Authenticate pointer to follow");
  }
  for (const std::string& path : protected_resource_candidates(oauth.server.path())) {
    const std::string candidate = connect_with_path(oauth.server, path);
    if (std::ranges::find(oauth.tried, candidate) != oauth.tried.end()) continue;
    oauth.tried.push_back(candidate);
    const auto fetched = co_await connect_fetch(oauth, candidate);
    if (!fetched) continue;
    if (fetched->status == 200) {
      auto servers = fetched->body ? detail::read_resource_metadata_servers(*fetched->body) : std::nullopt;
      if (servers) co_return ConnectResource{std::move(*servers), candidate};
    } else if (fetched->status == 401) {
      // A candidate may answer 401 with a pointer of its own, which is followed under the same
      // rules as the endpoint's.
      if (const auto pointer = connect_read_challenge(oauth, *fetched)) {
        if (auto found = co_await connect_pointed_metadata(oauth, *pointer)) co_return found;
      }
    } else {
      oauth.log("resource metadata probe returned unexpected status: " + std::to_string(fetched->status));
    }
  }
  co_return std::nullopt;
}

bool connect_same_issuer(std::string_view found, std::string_view expected) {
  if (found == expected) return true;
  const auto parsed = url::parse(expected);
  // Only an issuer without a path is the same with or without its trailing "/".
  if (!parsed || (parsed->path() != "/" && !parsed->path().empty())) return false;
  const auto strip = [](std::string_view text) { return text.ends_with('/') ? text.substr(0, text.size() - 1) : text; };
  return strip(found) == strip(expected);
}

// Only `Skipped` lets the search go on to another document. `Mismatch` (the document names another
// issuer) and `Broken` (the request got no answer) end the whole discovery in `connect_discover`.
enum class ConnectDocumentOutcome : std::uint8_t { Accepted, Skipped, Mismatch, Broken };

// One authorization-server metadata document, accepted when its issuer is absent or the one looked up for.
asio::awaitable<ConnectDocumentOutcome> connect_try_document(ConnectOAuth& oauth, const std::string& target,
                                                            const std::string& issuer) {
  oauth.log("discovery url: " + connect_quoted(target));
  const auto fetched = co_await connect_fetch(oauth, target);
  if (!fetched) co_return ConnectDocumentOutcome::Broken;
  if (fetched->status != 200) {
    oauth.log("discovery returned non-200: " + std::to_string(fetched->status));
    co_return ConnectDocumentOutcome::Skipped;
  }
  // An unreadable, oversized or malformed document is skipped rather than treated as broken, so
  // the next candidate gets its turn.
  auto document = fetched->body ? detail::read_authorization_server_document(*fetched->body) : std::nullopt;
  if (!document) {
    oauth.log("Failed to parse metadata for " + connect_quoted(target) + ": not a JSON object");
    co_return ConnectDocumentOutcome::Skipped;
  }
  // The issuer is compared before anything is copied, so a document for another issuer leaves no
  // endpoint behind in `oauth.metadata`.
  if (document->issuer && !connect_same_issuer(*document->issuer, issuer)) co_return ConnectDocumentOutcome::Mismatch;
  oauth.metadata.issuer = std::move(document->issuer);
  oauth.metadata.authorization_endpoint = std::move(document->authorization_endpoint);
  oauth.metadata.token_endpoint = std::move(document->token_endpoint);
  oauth.metadata.registration_endpoint = std::move(document->registration_endpoint);
  oauth.metadata.iss_parameter_supported = document->iss_parameter_supported;
  co_return ConnectDocumentOutcome::Accepted;
}

asio::awaitable<ConnectDocumentOutcome> connect_try_issuer(ConnectOAuth& oauth, const url::Url& issuer) {
  // Tries the candidates in their order of preference and stops at the first that is accepted or
  // that ends discovery. Each document is checked against the issuer's own URL, not against the
  // address it was fetched from.
  for (const std::string& path : authorization_server_candidates(issuer.path())) {
    const auto outcome = co_await connect_try_document(oauth, connect_with_path(issuer, path), std::string(issuer.href()));
    if (outcome != ConnectDocumentOutcome::Skipped) co_return outcome;
  }
  co_return ConnectDocumentOutcome::Skipped;
}

// Whether the OAuth client may send to this URL as written; a host name is checked again at each resolved address.
bool connect_oauth_url_allowed(const ConnectOAuth& oauth, const url::Url& target) {
  // Decides by the text of the URL alone. Literal addresses go through `is_oauth_address_allowed`
  // here; other host names pass and are judged by the client's `connect_address_check` when it
  // connects.
  if (target.scheme() != "https" && target.scheme() != "http") return false;
  if (target.host() == "localhost") return oauth.server_on_loopback;
  if (target.host_kind() != url::HostKind::Ipv4 && target.host_kind() != url::HostKind::Ipv6) return true;
  std::string bare(target.host());
  // The host's first and last characters are the brackets of an IPv6 literal; "[2001:db8::1]"
  // becomes "2001:db8::1".
  if (target.host_kind() == url::HostKind::Ipv6) bare = bare.substr(1, bare.size() - 2);
  asio::error_code error;
  const auto address = asio::ip::make_address(bare, error);
  return !error && is_oauth_address_allowed(address, oauth.server_on_loopback);
}

// The whole discovery; false when it ended with an error (the call then needs a sign-in).
asio::awaitable<bool> connect_discover(ConnectOAuth& oauth) {
  // Searches in three steps, each reached only when the one before found nothing: the servers
  // named by the resource metadata, the MCP server's own origin as issuer, and at last fixed paths
  // at that origin.
  const auto resource = co_await connect_resource_metadata(oauth);
  if (resource) {
    const auto& [servers, where] = *resource;
    const auto base = url::parse(where);
    for (const std::string& server : servers) {
      // A relative server address is resolved against the address the metadata was found at.
      const auto resolved = base ? url::parse(server, &*base) : std::nullopt;
      if (!resolved) {
        oauth.log("Failed to resolve authorization server URL `" + connect_quoted(server) + "`: invalid URL");
        continue;
      }
      if (!connect_oauth_url_allowed(oauth, *resolved)) {
        oauth.log("rejecting authorization server metadata URL `" + connect_quoted(resolved->href()) + "`");
        continue;
      }
      ConnectDocumentOutcome outcome;
      const std::string_view path = resolved->path();
      if (const auto known = path.find("/.well-known/"); known != std::string_view::npos) {
        const std::string issuer = resolved->origin() + std::string(path.substr(0, known));
        outcome = co_await connect_try_document(oauth, std::string(resolved->href_without_fragment()), issuer);
      } else {
        outcome = co_await connect_try_issuer(oauth, *resolved);
      }
      if (outcome == ConnectDocumentOutcome::Accepted) co_return true;
      if (outcome != ConnectDocumentOutcome::Skipped) co_return false;
    }
    oauth.log("protected resource metadata at " + connect_quoted(where) + " names no authorization server");
  }
  const auto base = url::parse(oauth.server.origin());
  if (base) {
    const auto outcome = co_await connect_try_issuer(oauth, *base);
    if (outcome == ConnectDocumentOutcome::Accepted) co_return true;
    if (outcome != ConnectDocumentOutcome::Skipped) co_return false;
  }
  oauth.log("falling back to legacy OAuth endpoints derived from the base URL");
  // No document vouched for an issuer on this road, so none is recorded, and the issuer comparison
  // in `connect_http_mcp_server` has nothing to compare.
  oauth.metadata.issuer.reset();
  // These paths are not probed here; discovery succeeds, and a wrong guess shows only when an
  // endpoint is used.
  oauth.metadata.authorization_endpoint = connect_with_path(oauth.server, "/authorize");
  oauth.metadata.token_endpoint = connect_with_path(oauth.server, "/token");
  oauth.metadata.registration_endpoint = connect_with_path(oauth.server, "/register");
  oauth.metadata.iss_parameter_supported = false;
  co_return true;
}

// The refresh-token grant (RFC 6749 section 6) with the resource indicator (RFC 8707).
asio::awaitable<std::optional<OAuthTokenRecord>> connect_refresh_grant(ConnectOAuth& oauth,
                                                                      const McpServerCredentials& record) {
  // Without an endpoint or a refresh token nothing is sent. None stands for every way this can end
  // without a new token, and the caller does not tell them apart.
  if (!oauth.metadata.token_endpoint || !record.token_response || !record.token_response->refresh_token) {
    co_return std::nullopt;
  }
  const auto endpoint = url::parse(*oauth.metadata.token_endpoint);
  // The endpoint comes from a server's document, so it goes through the same URL check as the
  // authorization server's address before the refresh token is sent to it.
  if (!endpoint || !connect_oauth_url_allowed(oauth, *endpoint)) co_return std::nullopt;
  http::Request request;
  request.method = "POST";
  request.url = std::string(endpoint->href());
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"accept", "application/json"});
  std::string body = "grant_type=refresh_token&refresh_token=";
  // Each value is form-encoded, since a token or URL may hold "&", "=" or "+", which would
  // otherwise change the form's fields.
  body += url::form_urlencode(record.token_response->refresh_token->view());
  body += "&client_id=" + url::form_urlencode(record.client_id);
  body += "&resource=" + url::form_urlencode(oauth.server.href_without_fragment());
  request.body = std::move(body);
  auto response = co_await oauth.client->send(std::move(request));
  if (!response) co_return std::nullopt;
  if (response->status() != 200) co_return std::nullopt;
  auto text = co_await http::read_body_within(*response, kConnectMaxTokenBytes);
  if (!text) co_return std::nullopt;
  // The raw answer holds tokens, so it is moved into a `SecretText` before it is read.
  const platform::SecretText answer(std::move(*text));
  auto token = read_oauth_token_response(answer.view());
  // A server that keeps the refresh token the same need not send it again (RFC 6749 section 6).
  if (token && !token->refresh_token) token->refresh_token = record.token_response->refresh_token;
  co_return token;
}

// What getting a token needs, kept for as long as the session. The transport's token source shares
// ownership of it, so it outlives the connect that made it.
struct ConnectTokenState {
  ConnectOAuth oauth;
  OAuthCredentialStore store;
  // The client this session was opened for; set from the record before the first token is asked
  // for, because a refresh goes on only for the same client.
  std::string client_id;
  platform::Clock* clock = nullptr;
};

// A usable access token for the next request, refreshed first when it is close to expiry.
asio::awaitable<std::optional<platform::SecretText>> connect_access_token(ConnectTokenState& state) {
  // The store is read at each call, so a token renewed by another connection is picked up without
  // any message between them.
  auto loaded = co_await state.store.load();
  if (!loaded || !*loaded || !(*loaded)->token_response) co_return std::nullopt;
  const std::int64_t now = platform::now_unix_seconds(*state.clock);
  const auto life = token_remaining_life(**loaded, now);
  // A token whose remaining life is unknown is used as it is. Only a known life at or below the
  // margin leads to a refresh.
  if (!life || *life > kTokenRefreshMarginSeconds) co_return (*loaded)->token_response->access_token;
  state.oauth.log("Access token expired or nearly expired, refreshing.");
  // Held to the end of the function, through the grant and the save. A server may accept a refresh
  // token only once, so two connections must not spend the same one.
  const OAuthRefreshGuard guard = co_await OAuthCredentialStore::lock();
  auto current = co_await state.store.load();
  // The record is read again under the lock, because it may have been removed or replaced by one
  // for another client during the wait; a token for another client is not used.
  if (!current || !*current || (*current)->client_id != state.client_id || !(*current)->token_response) {
    co_return std::nullopt;
  }
  McpServerCredentials& record = **current;
  // Another connection refreshed it while this one waited for the lock.
  const auto fresh = token_remaining_life(record, platform::now_unix_seconds(*state.clock));
  if (fresh && *fresh > kTokenRefreshMarginSeconds) co_return record.token_response->access_token;
  auto token = co_await connect_refresh_grant(state.oauth, record);
  if (!token) {
    co_await state.store.refresh_rejected();
    co_return std::nullopt;
  }
  McpServerCredentials renewed;
  renewed.client_id = record.client_id;
  // The answer's own scopes come first, then those the server's challenge named, then the ones the
  // old record already had.
  renewed.granted_scopes =
      token->scope ? *token->scope : (state.oauth.metadata.challenge_scopes.empty() ? record.granted_scopes : state.oauth.metadata.challenge_scopes);
  renewed.token_received_at = static_cast<std::uint64_t>(platform::now_unix_seconds(*state.clock));
  renewed.issuer = state.oauth.metadata.issuer;
  // Copied before the token is moved into the record on the next line.
  platform::SecretText access = token->access_token;
  renewed.token_response = std::move(*token);
  // Saved before the token is handed out. If the server replaced the refresh token, an unsaved
  // record would leave the next refresh with the spent one, so a failed save yields no token.
  if (!co_await state.store.save(renewed)) co_return std::nullopt;
  co_return access;
}

// The probe after a failed handshake: a 401 says a sign-in is wanted; anything else, or nothing, is unreachable.
asio::awaitable<HttpConnectFailure> connect_probe(http::HttpClient& client, const McpHttpConnect& input) {
  // Sends a plain request outside any session, because `start_mcp_session` reports only that the
  // handshake failed and not with which status. A bearer token is sent along, so a 401 then means
  // that this token was not accepted.
  http::Request request;
  request.method = "POST";
  request.url = input.url;
  request.headers.push_back({"accept", std::string(kMcpAccept)});
  request.headers.push_back({"content-type", "application/json"});
  if (const auto* bearer = std::get_if<McpBearerToken>(&input.auth)) {
    request.headers.push_back({"authorization", "Bearer " + bearer->token, true});
  }
  request.body = std::string(kMcpProbeBody);
  request.request_limit = input.probe_limit;
  auto probing = [](http::HttpClient& client, http::Request request) -> asio::awaitable<int> {
    auto response = co_await client.send(std::move(request));
    // 0 stands for a request that got no answer; no HTTP status has that value.
    co_return response ? response->status() : 0;
  };
  const auto status = co_await detail::run_within(probing(client, std::move(request)), input.probe_limit);
  co_return status && *status == 401 ? HttpConnectFailure::NeedsSignIn : HttpConnectFailure::Unreachable;
}

// The returned function outlives `input`, so the caller's log is copied and not referred to.
std::function<void(std::string_view)> connect_log_of(const McpHttpConnect& input) {
  if (input.log) return input.log;
  return [](std::string_view line) { base::write_log_line("mcp: " + std::string(line)); };
}

// The OAuth side's state for the server: none when the URL cannot serve as the resource or no client can be made.
std::optional<ConnectOAuth> connect_oauth_of(const McpHttpConnect& input, const asio::any_io_executor& executor) {
  const auto server = url::parse(input.url);
  if (!server) return std::nullopt;
  auto client = oauth_http_client(input, executor);
  if (!client) return std::nullopt;
  return ConnectOAuth{std::move(client), *server, connect_host_is_loopback(*server), connect_log_of(input), {}, {}};
}

}  // namespace

// The client for discovery and the token endpoint, apart from the one that talks to the MCP
// server. It is null when the URL cannot be parsed or the client cannot be made.
std::unique_ptr<http::HttpClient> oauth_http_client(const McpHttpConnect& input, const asio::any_io_executor& executor) {
  const auto server = url::parse(input.url);
  if (!server) return nullptr;
  const bool on_loopback = connect_host_is_loopback(*server);
  http::ClientOptions options;
  options.connect_limit = kMcpHttpConnectLimit;
  options.schemes = http::AllowedSchemes::HttpAndHttps;
  options.idle_connection_limit = std::chrono::seconds(0);
  // Runs on the resolved address, so a harmless-looking host name that leads to a private address
  // is still refused. The flag is captured by value because the check outlives this call.
  options.connect_address_check = [on_loopback](const asio::ip::address& address) {
    return is_oauth_address_allowed(address, on_loopback);
  };
  auto client = http::HttpClient::create(executor, std::move(options));
  // The `true` marks this client as the OAuth side's; the clients for the MCP endpoint are offered
  // with `false`.
  if (client && input.prepare_client) input.prepare_client(*client, true);
  return client;
}

// Discovery alone, without a stored record or a token. None means a refused URL, no client, or a
// discovery that ended with an error.
asio::awaitable<std::optional<OAuthServerMetadata>> discover_oauth_metadata(McpHttpConnect input) {
  if (!is_allowed_mcp_url(input.url)) co_return std::nullopt;
  auto oauth = connect_oauth_of(input, co_await asio::this_coro::executor);
  if (!oauth || !co_await connect_discover(*oauth)) co_return std::nullopt;
  co_return std::move(oauth->metadata);
}

McpFailureKind mcp_failure_of(HttpConnectFailure failure) {
  switch (failure) {
    case HttpConnectFailure::TimedOut: return McpFailureKind::TimedOut;
    case HttpConnectFailure::NeedsSignIn: return McpFailureKind::NeedsSignIn;
    case HttpConnectFailure::OAuthUnavailable: return McpFailureKind::OAuthUnavailable;
    case HttpConnectFailure::Unreachable: break;
  }
  return McpFailureKind::Unreachable;
}

// The client for the MCP endpoint itself. It carries the program's user agent and sets no address
// check; that rule is for addresses the OAuth servers name, not for the one the launch gives.
std::unique_ptr<http::HttpClient> mcp_http_client(const asio::any_io_executor& executor) {
  http::ClientOptions options;
  options.user_agent = std::string(kMcpUserAgent);
  options.connect_limit = kMcpHttpConnectLimit;
  options.schemes = http::AllowedSchemes::HttpAndHttps;
  // A session's requests are few and short-lived; nothing is kept open after them.
  options.idle_connection_limit = std::chrono::seconds(0);
  return http::HttpClient::create(executor, std::move(options));
}

// A server on loopback opens only loopback, not the private ranges, which are refused in either
// case.
bool is_oauth_address_allowed(const asio::ip::address& address, bool server_on_loopback) {
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_loopback()) return server_on_loopback;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    if (bytes[0] == 10 || bytes[0] == 0 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) ||
        (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254) ||
        (bytes[0] == 100 && (bytes[1] & 0xC0) == 64)) {
      return false;
    }
    return true;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return is_oauth_address_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), server_on_loopback);
  }
  const auto bytes = v6.to_bytes();
  // Link-local fe80::/10 and unique-local fc00::/7.
  return !v6.is_link_local() && (bytes[0] & 0xFE) != 0xFC && !v6.is_site_local();
}

// For "/v1/mcp" the order is "/.well-known/oauth-protected-resource/v1/mcp",
// "/v1/mcp/.well-known/oauth-protected-resource" and "/.well-known/oauth-protected-resource". The
// most specific comes first because the search ends at the first usable document.
std::vector<std::string> protected_resource_candidates(std::string_view server_path) {
  const std::string name = "/.well-known/" + std::string(kConnectWellKnownResource);
  const std::string_view p = connect_trim_slashes(server_path);
  if (p.empty()) return {name};
  return {name + "/" + std::string(p), "/" + std::string(p) + name, name};
}

// For "/t" the well-known part is first put before the path for both document kinds, then behind
// it for OpenID Connect, and last comes the OAuth document at the root. An issuer at the root has
// just the two plain addresses.
std::vector<std::string> authorization_server_candidates(std::string_view issuer_path) {
  const std::string_view q = connect_trim_slashes(issuer_path);
  if (q.empty()) return {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"};
  const std::string path(q);
  return {"/.well-known/oauth-authorization-server/" + path, "/.well-known/openid-configuration/" + path,
          "/" + path + "/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"};
}

asio::awaitable<std::expected<McpServerSummary, HttpConnectFailure>> connect_http_mcp_server(McpHttpConnect input) {
  // Checked before any client is made, so a refused URL causes no traffic.
  if (!is_allowed_mcp_url(input.url)) co_return std::unexpected(HttpConnectFailure::Unreachable);
  const auto executor = co_await asio::this_coro::executor;
  auto client = mcp_http_client(executor);
  if (!client) co_return std::unexpected(HttpConnectFailure::Unreachable);
  if (input.prepare_client) input.prepare_client(*client, false);
  // A null `slot` means the launch uses a bearer token or no sign-in at all. That differs from an
  // empty `shared_ptr`, which is an OAuth launch without its store and is refused further down.
  const auto* slot = std::get_if<std::shared_ptr<OAuthSecretSlot>>(&input.auth);
  if (slot == nullptr) {
    // Stays empty when the launch gave no token.
    detail::McpTokenSource token;
    if (const auto* bearer = std::get_if<McpBearerToken>(&input.auth)) {
      token = [secret = platform::SecretText::copy_of(bearer->token)]()
          -> asio::awaitable<std::optional<platform::SecretText>> { co_return secret; };
    }
    // The probe needs its own client: the transport's goes with the failed session.
    auto transport = std::make_unique<detail::HttpMcpTransport>(std::move(client), input.url, std::move(token),
                                                                kMaxMcpHttpBodyBytes);
    auto summary = co_await detail::run_within(start_mcp_session(std::move(transport)), input.timeout);
    // A timeout is final and is not probed; only a handshake that failed by itself is worth asking
    // about.
    if (!summary) co_return std::unexpected(HttpConnectFailure::TimedOut);
    if (*summary) co_return std::move(**summary);
    auto probe_client = mcp_http_client(executor);
    if (!probe_client) co_return std::unexpected(HttpConnectFailure::Unreachable);
    if (input.prepare_client) input.prepare_client(*probe_client, false);
    co_return std::unexpected(co_await connect_probe(*probe_client, input));
  }

  // 1. The OAuth client's state: its own client, no user agent of the program, the address-safety rule.
  auto oauth = connect_oauth_of(input, executor);
  if (!oauth || !*slot || !input.blocking) co_return std::unexpected(HttpConnectFailure::OAuthUnavailable);
  auto state = std::make_shared<ConnectTokenState>(
      ConnectTokenState{std::move(*oauth), OAuthCredentialStore(*slot, input.blocking), {}, input.clock});

  // 2. The record: without one nothing is sent.
  auto loaded = co_await state->store.load();
  // A store that cannot be read and a store without a record end the same way, as a missing
  // sign-in.
  if (!loaded || !*loaded) co_return std::unexpected(HttpConnectFailure::NeedsSignIn);
  McpServerCredentials record = std::move(**loaded);

  // 3. Discovery, then the issuer rule.
  if (!co_await connect_discover(state->oauth)) co_return std::unexpected(HttpConnectFailure::NeedsSignIn);
  const auto& found_issuer = state->oauth.metadata.issuer;
  // The rule applies only when both sides name an issuer. The texts are compared exactly; a
  // refresh stores the issuer just as the document gave it. On a change the old tokens must not be
  // used, as they belong to another authorization server.
  if (record.issuer && found_issuer && *record.issuer != *found_issuer) {
    if (is_portable_client_id(record.client_id)) {
      state->oauth.log("authorization server issuer changed; discarding tokens but keeping portable CIMD client ID");
      McpServerCredentials kept;
      // The new record has no token, so the next connect still asks for a sign-in, but it already
      // carries the new issuer and does not come through here again.
      kept.client_id = record.client_id;
      kept.issuer = found_issuer;
      static_cast<void>(co_await state->store.save(kept));
    } else {
      state->oauth.log("authorization server issuer changed; clearing stored credentials bound to the previous issuer");
      co_await state->store.clear();
    }
    co_return std::unexpected(HttpConnectFailure::NeedsSignIn);
  }

  // 4. A public client with the record's id, and a usable token before anything reaches the MCP endpoint.
  state->client_id = record.client_id;
  // The result is only tested, not kept: the transport asks for a token itself. A refresh that is
  // due happens here, and its failure is reported before the MCP client sends anything.
  if (!co_await connect_access_token(*state)) co_return std::unexpected(HttpConnectFailure::NeedsSignIn);
  // The captured pointer keeps the state alive for as long as the transport holds this source,
  // which `connect_access_token` needs because it works on a reference.
  detail::McpTokenSource token = [state]() { return connect_access_token(*state); };
  auto transport = std::make_unique<detail::HttpMcpTransport>(std::move(client), input.url, std::move(token),
                                                              kMaxMcpHttpBodyBytes);
  auto summary = co_await detail::run_within(start_mcp_session(std::move(transport)), input.timeout);
  if (!summary) co_return std::unexpected(HttpConnectFailure::TimedOut);
  // On the OAuth road a failed handshake is reported as a missing sign-in straight away, without
  // the probe used above.
  if (!*summary) co_return std::unexpected(HttpConnectFailure::NeedsSignIn);
  co_return std::move(**summary);
}

// Puts one limit over the whole connect: discovery, refresh, handshake and probe. The limit used
// inside covers the handshake alone.
asio::awaitable<std::expected<McpServerSummary, HttpConnectFailure>> connect_http_with_limit(McpHttpConnect input) {
  // Copied first, because `input` is moved in the same call that takes the limit, and the order in
  // which arguments are evaluated is not fixed.
  const auto limit = input.timeout;
  auto connected = co_await detail::run_within(connect_http_mcp_server(std::move(input)), limit);
  if (!connected) co_return std::unexpected(HttpConnectFailure::TimedOut);
  co_return std::move(*connected);
}

}  // namespace nomvel::mcp
