/*
 * Runs HTTP transfers on a libcurl multi handle driven by Asio and hands each answer to a waiting
 * coroutine through the transfer's channel. A send pins the host, prepares an easy handle on the
 * caller's side and posts it to the strand; from there socket and timer events enter curl, whose
 * callbacks queue the head, the body pieces and one closing event. The reader takes those events
 * and reports the bytes it took, which lets a paused transfer go on. Once a transfer has started,
 * its curl handle and queue counts are touched on the strand alone, so work from the reader's side
 * is posted there.
 */
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "client_core.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::http {

namespace {

// Makes an awaited operation return its error beside the result instead of throwing, so a
// cancelled wait can become a Failure.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// The static runs the set-up once even when several threads arrive together. A failed set-up is
// remembered too: later calls return false without another try.
bool init_transfer_library() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The curl list copies every line; lines of sensitive values are wiped before the list goes.
void free_fields(curl_slist* list) {
  // strlen reaches the end of each line because prepare refuses names and values that contain a
  // NUL.
  for (curl_slist* line = list; line != nullptr; line = line->next) platform::wipe_bytes(line->data, std::strlen(line->data));
  curl_slist_free_all(list);
}

// The scheme of a URL curl can parse, lower-cased; none for a text that is no URL.
std::optional<std::string> url_scheme(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> scheme;
  // Stays null when a step fails; curl_free accepts null, so one exit path frees everything in
  // both cases.
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    for (char& c : *scheme) c = ascii_lower(c);
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return scheme;
}

// A Location resolved against the URL it answered; empty when either is no URL.
std::string resolve_location(const std::string& base, const std::string& location) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string resolved;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(parsed);
  return resolved;
}

// A CR or LF inside a value would end the line and start a field of its own, as in "a", CR, LF,
// "X: b". A NUL would cut the text short where it is passed on as a C string.
bool header_text_ok(std::string_view text) {
  for (const char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Accepts bytes 33 to 126 without the colon, so blanks, control bytes and non-ASCII bytes are out;
// byte 0xE9, for one, is 233 and refused. Also used on the request method, where "GET /x" fails
// because of its blank.
bool field_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

Failure failure_of(CURLcode code, const Transfer& transfer) {
  // Looked at before curl's code, since curl reports a refused socket as an ordinary connection
  // failure. If one address was refused and another accepted, the code decides: an accepted
  // address that then timed out gives Timeout, not AddressRefused.
  if (transfer.address_refused && !transfer.address_accepted) return {FailureKind::AddressRefused};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {FailureKind::Timeout};
    case CURLE_UNSUPPORTED_PROTOCOL: return {FailureKind::SchemeRefused};
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT: return {FailureKind::InvalidRequest};
    default: return {FailureKind::Transport};
  }
}

}  // namespace

bool same_field_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::InvalidRequest: return "invalid request";
    case FailureKind::SchemeRefused: return "scheme refused";
    case FailureKind::AddressRefused: return "address refused";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Transport: return "transport";
    case FailureKind::Cancelled: return "cancelled";
  }
  return "transport";
}

// ---- Transfer ------------------------------------------------------------------------------------------------------

Transfer::~Transfer() {
  // The easy handle goes first because it still points into the lists freed after it. It must have
  // left the multi handle by now, which detach or the core's destructor sees to.
  if (easy != nullptr) curl_easy_cleanup(easy);
  free_fields(fields);
  curl_slist_free_all(connect_to);
  curl_slist_free_all(resolve);
}

// ---- ClientCore ----------------------------------------------------------------------------------------------------

ClientCore::ClientCore(asio::any_io_executor executor, ClientOptions given)
    : options(std::move(given)), strand(asio::make_strand(std::move(executor))), timer_(strand) {}

ClientCore::~ClientCore() {
  // Nothing runs on the strand any more (every handler holds the core while it runs): curl's callbacks are told to
  // stand still, the descriptors let go of curl's sockets without closing them, and curl closes them itself.
  closing_ = true;
  for (auto& [socket, watch] : watches_) {
    watch->gone = true;
    static_cast<void>(watch->descriptor.release());
  }
  watches_.clear();
  // Does the removal itself rather than through detach, which would erase from the map this loop
  // walks. Easy handles have to leave the multi handle before it is cleaned up.
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi, easy);
    transfer->active = false;
  }
  active_.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

int ClientCore::on_socket(CURL*, curl_socket_t socket, int what, void* core, void*) {
  auto& self = *static_cast<ClientCore*>(core);
  // During destruction curl may still report its sockets here, and by then the watches are already
  // let go.
  if (!self.closing_) self.watch_socket(socket, what);
  return 0;
}

int ClientCore::on_timer(CURLM*, long milliseconds, void* core) {
  auto& self = *static_cast<ClientCore*>(core);
  if (self.closing_) return 0;
  // A negative time is curl's way of saying that it needs no timer.
  if (milliseconds < 0) {
    self.timer_.cancel();
    return 0;
  }
  // Never acted on inside the callback: curl asks to be called again from outside it, on the strand.
  self.timer_.expires_after(std::chrono::milliseconds(milliseconds));
  // Setting a new expiry cancels the earlier wait, whose handler then returns on its error. The
  // weak reference keeps a pending timer from holding the core alive.
  self.timer_.async_wait([weak = self.weak_from_this()](asio::error_code error) {
    if (error) return;
    if (const auto core = weak.lock()) core->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Called for a socket curl has just begun to use, for a change in what it waits for, and for its
// removal. The wish is stored as a bit mask (in 1, out 2, both 3), which is why arm can test the
// two directions separately.
void ClientCore::watch_socket(curl_socket_t socket, int what) {
  auto found = watches_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (found == watches_.end()) return;
    // Released, not closed: the socket is curl's, and curl closes it right after this callback.
    found->second->gone = true;
    static_cast<void>(found->second->descriptor.release());
    watches_.erase(found);
    return;
  }
  if (found == watches_.end()) found = watches_.emplace(socket, std::make_shared<Watch>(strand, socket)).first;
  found->second->want = what;
  arm(found->second);
}

// An Asio wait fires once, so a watch is armed again after each event. The reading and writing
// flags allow one outstanding wait per direction; arm can therefore be called at any time and adds
// just what is missing.
void ClientCore::arm(const std::shared_ptr<Watch>& watch) {
  const auto on_ready = [weak = weak_from_this(), watch](int wanted, int event) {
    return [weak, watch, wanted, event](asio::error_code error) {
      (wanted == CURL_POLL_IN ? watch->reading : watch->writing) = false;
      // After a removal curl closes the socket and the system may give its number to another one.
      // A handler that was already queued must not pass that number to curl.
      if (error || watch->gone) return;
      const auto core = weak.lock();
      if (!core) return;
      // Curl may have lost interest in this direction while the wait was pending; then the event
      // is dropped. The call into curl can also remove this very socket, so the flag is read again
      // before arming.
      if ((watch->want & wanted) != 0) core->act(watch->fd, event);
      if (!watch->gone) core->arm(watch);
    };
  };
  if ((watch->want & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, on_ready(CURL_POLL_IN, CURL_CSELECT_IN));
  }
  if ((watch->want & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 on_ready(CURL_POLL_OUT, CURL_CSELECT_OUT));
  }
}

// Socket and timer events both enter curl here. Transfers that ended during the call are found
// through curl's message queue, so the count of running ones is not used.
void ClientCore::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi, socket, events, &running);
  take_messages();
}

void ClientCore::take_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = active_.find(message->easy_handle);
    if (found == active_.end()) continue;
    // A copy of the shared pointer, because finish erases the map entry it came from.
    const auto transfer = found->second;
    // Read out before finish, which removes the easy handle from the multi handle; after that the
    // message's memory is no longer valid.
    const CURLcode result = message->data.result;
    if (result == CURLE_OK) {
      finish(transfer, std::nullopt);
    } else {
      finish(transfer, failure_of(result, *transfer));
    }
  }
}

// Builds a transfer without starting it, so nothing is connected yet and no strand is needed: the
// multi handle does not know the easy handle before start. An early return frees what was built so
// far through the destructor of Transfer.
std::expected<std::shared_ptr<Transfer>, Failure> ClientCore::prepare(const Request& request,
                                                                      const std::string& pinned) {
  const auto scheme = url_scheme(request.url);
  if (!scheme) return std::unexpected(Failure{FailureKind::InvalidRequest});
  const bool plain_allowed = options.schemes == AllowedSchemes::HttpAndHttps;
  if (*scheme != "https" && !(plain_allowed && *scheme == "http")) return std::unexpected(Failure{FailureKind::SchemeRefused});
  if (request.method.empty() || !field_name_ok(request.method)) return std::unexpected(Failure{FailureKind::InvalidRequest});

  auto transfer = std::make_shared<Transfer>(strand, weak_from_this());
  transfer->owner = this;
  transfer->url = request.url;
  // Curl keeps a pointer to the body rather than a copy, so the bytes must live as long as the
  // transfer.
  transfer->body = request.body;
  CURL* e = curl_easy_init();
  if (e == nullptr) return std::unexpected(Failure{FailureKind::InvalidRequest});
  transfer->easy = e;

  for (const HeaderField& field : request.headers) {
    if (!field_name_ok(field.name) || !header_text_ok(field.value)) return std::unexpected(Failure{FailureKind::InvalidRequest});
    // "Name;" is curl's form of a field sent with an empty value ("Name:" would remove it). Written into one buffer
    // of its final size, so that the only copy of a sensitive value outside the list is the one wiped below.
    std::string line;
    line.reserve(field.name.size() + 2 + field.value.size());
    line.append(field.name);
    if (field.value.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(field.value);
    }
    // A failed append returns null and leaves the old list intact, so the list is replaced after
    // the check; assigning at once would lose the lines already in it.
    curl_slist* longer = curl_slist_append(transfer->fields, line.c_str());
    platform::wipe_text(line);
    if (longer == nullptr) return std::unexpected(Failure{FailureKind::InvalidRequest});
    transfer->fields = longer;
  }
  // A body is sent at once rather than after a wait for an interim 100 answer.
  if (curl_slist* longer = curl_slist_append(transfer->fields, "Expect:")) transfer->fields = longer;

  // One refused option fails the whole request, since a transfer without its scheme limit, its
  // callbacks or its time limits must not run. The callbacks receive the bare transfer pointer,
  // which stays valid because active_ holds the transfer while curl works on it. A request limit
  // of zero switches curl's overall limit off, and a limit on the request wins over the client's
  // even when it is zero.
  const bool ok =
      curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, plain_allowed ? "http,https" : "https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // No proxy from the environment: the requests carry keys and go where their URL says.
      curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(request.request_limit.value_or(options.request_limit).count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer->fields) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::on_header) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::on_body) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::on_open_socket) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, transfer.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
  if (!ok) return std::unexpected(Failure{FailureKind::InvalidRequest});
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.idle_connection_limit.count() == 0) {
    // curl compares whole idle seconds against its age limit, so a limit of 0 would still reuse a connection that
    // was idle for less than a second: the connection is closed after each transfer instead.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_limit.count()));
  }
  if (request.method == "GET") {
    if (!request.body.empty()) return std::unexpected(Failure{FailureKind::InvalidRequest});
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes just the verb on the wire. A PUT with a body is therefore sent by
    // curl's POST handling under the name PUT, while HEAD needs NOBODY so that curl does not wait
    // for a body.
    if (request.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An empty POST sets its fields as well: without them curl would try to read the body from its
    // read callback. The explicit size lets a body contain NUL bytes.
    if (request.method == "POST" || !transfer->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, transfer->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    }
  }

  // Curl refers to this list without copying it, so the transfer owns it until its easy handle is
  // gone.
  if (!pinned.empty()) {
    transfer->resolve = curl_slist_append(nullptr, pinned.c_str());
    if (transfer->resolve == nullptr || curl_easy_setopt(e, CURLOPT_RESOLVE, transfer->resolve) != CURLE_OK)
      return std::unexpected(Failure{FailureKind::InvalidRequest});
  }
  std::shared_ptr<const TestRouting> routing;
  {
    // The pointer is copied under the lock and used after it, so a change of routing meanwhile
    // does not affect the object in use here.
    std::lock_guard lock(routing_lock);
    routing = this->routing;
  }
  if (routing) {
    for (const std::string& entry : routing->connect_to)
      if (curl_slist* longer = curl_slist_append(transfer->connect_to, entry.c_str())) transfer->connect_to = longer;
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, transfer->connect_to);
    if (!routing->ca_pem.empty()) {
      // The copy flag makes curl keep its own bytes, so the blob does not depend on how long the
      // routing lives.
      curl_blob blob{const_cast<char*>(routing->ca_pem.data()), routing->ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  return transfer;
}

namespace {

struct HostAndPort {
  std::string host;
  std::string port;
};

std::optional<HostAndPort> url_host_and_port(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<HostAndPort> found;
  char* host = nullptr;
  char* port = nullptr;
  // The default-port flag fills in the scheme's port when the URL names none, so an https URL
  // without one gives 443. The parts are copied into strings before curl's own copies are freed.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    found = HostAndPort{host, port};
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return found;
}

bool is_address_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  asio::error_code error;
  (void)asio::ip::make_address_v4(std::string(host), error);
  return !error;
}

}  // namespace

asio::awaitable<std::expected<std::string, Failure>> ClientCore::pin_host(const std::string& url) {
  NameResolver resolver = options.name_resolver;
  {
    // The lock covers just the choice of resolver and is released before the co_await below, where
    // the coroutine may be suspended for long and go on in another thread.
    std::lock_guard lock(routing_lock);
    if (resolver && routing && routing->resolver) resolver = routing->resolver;
  }
  if (!resolver) co_return std::string();
  const auto target = url_host_and_port(url);
  // A URL that cannot be taken apart is not judged here; prepare looks at it next and gives the
  // failure.
  if (!target || target->host.empty() || is_address_literal(target->host)) co_return std::string();
  const auto addresses = co_await resolver(target->host);
  if (!addresses || addresses->empty()) co_return std::unexpected(Failure{FailureKind::AddressRefused});
  std::string entry = target->host + ":" + target->port + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    if (i > 0) entry += ',';
    const asio::ip::address& address = (*addresses)[i];
    entry += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  co_return entry;
}

void ClientCore::start(std::shared_ptr<Transfer> transfer) {
  // Counted before the post, so live_transfers includes the transfer as soon as start returns.
  // Each way a posted transfer leaves early takes the count back.
  ++live;
  asio::post(strand, [self = shared_from_this(), transfer = std::move(transfer)] {
    if (self->closing_) {
      --self->live;
      return;
    }
    if (curl_multi_add_handle(self->multi, transfer->easy) != CURLM_OK) {
      // The sender is already waiting on the channel or about to, so the failure has to arrive
      // there as an event.
      transfer->channel.try_send(asio::error_code{}, TransferEvent{Failure{FailureKind::InvalidRequest}});
      --self->live;
      return;
    }
    // From here active_ keeps the transfer alive for curl's bare pointers, and detach is what
    // undoes both steps.
    transfer->active = true;
    self->active_.emplace(transfer->easy, transfer);
    // The quiet time counts from the start, so a server that never sends a first byte is caught as
    // well.
    transfer->last_read = std::chrono::steady_clock::now();
    self->arm_gap(transfer);
  });
}

// Called by curl for each address it is about to try. A refusal makes curl go on to the next
// address of the host, and both outcomes are noted for failure_of, which runs when the transfer
// has ended.
curl_socket_t ClientCore::on_open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(data);
  const ClientCore& core = *transfer.owner;
  if (purpose == CURLSOCKTYPE_IPCXN && core.options.connect_address_check) {
    std::optional<asio::ip::tcp::endpoint> endpoint;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      // Copied out instead of cast: curl declares the field as a generic sockaddr, and the copy
      // avoids reading it through a pointer to another type.
      std::memcpy(&in, &address->addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      endpoint.emplace(asio::ip::address_v4(bytes), ntohs(in.sin_port));
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &address->addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      endpoint.emplace(asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    }
    std::shared_ptr<const TestRouting> routing;
    {
      std::lock_guard lock(core.routing_lock);
      routing = core.routing;
    }
    const bool exempt = endpoint && routing && routing->exempt && *routing->exempt == *endpoint;
    // An address of another family, or one too short for its family, leaves the endpoint empty and
    // is refused, since the check could not be asked about it.
    if (!endpoint || (!exempt && !core.options.connect_address_check(endpoint->address()))) {
      transfer.address_refused = true;
      return CURL_SOCKET_BAD;
    }
    transfer.address_accepted = true;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t ClientCore::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer.last_read = std::chrono::steady_clock::now();
  const std::string_view line(data, bytes);
  // The blank line is what ends a head; earlier lines merely refresh the quiet-time clock. With a
  // 103 followed by a 200, the first blank line is passed over because of its status and the
  // second delivers the head. Trailers after the body end with a blank line too, which head_sent
  // keeps from delivering a second head.
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer's head is not the response's.
  if ((status >= 200 || status == 0) && !transfer.head_sent) transfer.owner->deliver_head(transfer);
  return bytes;
}

bool ClientCore::queue_full(const Transfer& transfer) const {
  // Two bounds, because many tiny pieces could stay far below the byte limit. The test comes
  // before a piece is added, so the queue can pass the limit by one piece: with a limit of 1,024
  // and 1,000 bytes held, a piece of 16,384 still goes in and makes 17,384.
  return transfer.queued_bytes >= options.queued_body_limit || transfer.queued_chunks >= kMaxQueuedChunks;
}

std::size_t ClientCore::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  ClientCore& core = *transfer.owner;
  // The reader expects the head as its first event, so it must be in the channel before any bytes.
  if (!transfer.head_sent) core.deliver_head(transfer);
  if (core.queue_full(transfer)) {
    // curl keeps the bytes and hands them over again once the transfer goes on.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (bytes == 0) return 0;
  transfer.last_read = std::chrono::steady_clock::now();
  transfer.queued_bytes += bytes;
  ++transfer.queued_chunks;
  // Curl's buffer is valid during this call alone, hence the copy.
  transfer.channel.try_send(asio::error_code{}, TransferEvent{std::string(data, bytes)});
  return bytes;
}

void ClientCore::deliver_head(Transfer& transfer) {
  HeadEvent head;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  curl_header* previous = nullptr;
  // Taken from curl's parsed fields, not from the raw lines. The CURLH_HEADER mask leaves out
  // interim answers, trailers and proxy fields, and -1 selects the last request made on the
  // handle.
  while (curl_header* field = curl_easy_nextheader(transfer.easy, CURLH_HEADER, -1, previous)) {
    // The transfer library keeps a line that begins with its colon (": x") as a field with no name: no field at all.
    if (*field->name != '\0') head.fields.push_back({field->name, field->value});
    previous = field;
  }
  // The URL stays empty when there is no Location or it does not resolve; send then returns the
  // 3xx as an ordinary response.
  if (status >= 300 && status < 400) {
    curl_header* location = nullptr;
    if (curl_easy_header(transfer.easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK)
      head.redirect_url = resolve_location(transfer.url, location->value);
  }
  transfer.head_sent = true;
  transfer.channel.try_send(asio::error_code{}, TransferEvent{std::move(head)});
}

void ClientCore::finish(const std::shared_ptr<Transfer>& transfer, std::optional<Failure> failure) {
  if (!transfer->active) return;
  // Every head ends with a blank line, which delivers it. The transfer library counts an answer that broke off after
  // its status line (or after an interim answer) as done: without the blank line there is no response to hand over.
  if (!failure && !transfer->head_sent) failure = Failure{FailureKind::Transport};
  // Detached first, so that a second finish or a later drop finds the transfer inactive and does
  // nothing. The closing event queues behind the body pieces, and the reader still gets those
  // before it learns of the end.
  detach(transfer);
  transfer->channel.try_send(asio::error_code{},
                             failure ? TransferEvent{*failure} : TransferEvent{BodyEndEvent{}});
}

// The single place where an active transfer stops being one. The active flag makes it harmless to
// call twice, which happens when a finished response is dropped, and it keeps live from being
// lowered twice.
void ClientCore::detach(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer->active) return;
  transfer->active = false;
  transfer->gap.cancel();
  curl_multi_remove_handle(multi, transfer->easy);
  active_.erase(transfer->easy);
  --live;
}

// Called from the reader's side and posted, because on_body changes the same counts on the strand.
void ClientCore::consumed(const std::shared_ptr<Transfer>& transfer, std::size_t bytes) {
  asio::post(strand, [self = shared_from_this(), transfer, bytes] {
    transfer->queued_bytes -= bytes;
    --transfer->queued_chunks;
    if (!transfer->active || !transfer->paused || self->queue_full(*transfer)) return;
    // Cleared before curl goes on: curl_easy_pause may call on_body at once with the kept bytes,
    // and that call may fill the queue and set the flag again. Clearing it afterwards would lose
    // that pause and the transfer would stand still.
    transfer->paused = false;
    // The time spent paused was the reader's, so the quiet time starts over.
    transfer->last_read = std::chrono::steady_clock::now();
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    self->take_messages();
  });
}

void ClientCore::drop(std::shared_ptr<Transfer> transfer) {
  // Posted behind the start of the same transfer, and the strand keeps that order, so a drop right
  // after a start still finds the transfer to detach. The captured pointer keeps it alive until
  // then.
  asio::post(strand, [self = shared_from_this(), transfer = std::move(transfer)] {
    self->detach(transfer);
    transfer->channel.close();
  });
}

void ClientCore::arm_gap(const std::shared_ptr<Transfer>& transfer) {
  // One wait at a time: setting a new expiry would cancel the one pending. A limit of zero never
  // arms the timer.
  if (options.read_gap_limit.count() <= 0 || transfer->gap_armed) return;
  transfer->gap_armed = true;
  transfer->gap.expires_at(transfer->last_read + options.read_gap_limit);
  transfer->gap.async_wait([weak = weak_from_this(), transfer](asio::error_code error) {
    transfer->gap_armed = false;
    if (error) return;
    if (const auto core = weak.lock()) core->keep_gap(transfer);
  });
}

// The gap timer is set for the last read plus the limit; reads since then move the deadline on, and bytes the reader
// has not taken yet (the transfer perhaps paused for them) are a lagging reader, not a quiet server.
void ClientCore::keep_gap(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer->active) return;
  const auto now = std::chrono::steady_clock::now();
  if (transfer->paused || transfer->queued_chunks > 0) transfer->last_read = now;
  // With a limit of 2,000 ms, a start at 0 and a last read at 500, the timer fires at 2,000, finds
  // 1,500 ms of quiet and is armed again for 2,500. Moving the deadline here spares a timer reset
  // on each read.
  if (now - transfer->last_read < options.read_gap_limit) {
    arm_gap(transfer);
    return;
  }
  finish(transfer, Failure{FailureKind::Timeout});
}

ClientCore& ClientCore::of(HttpClient& client) { return *client.core_; }

void set_test_routing(HttpClient& client, std::shared_ptr<const TestRouting> routing) {
  // The object is swapped, not altered, so a transfer that copied the old pointer goes on with an
  // unchanged one.
  ClientCore& core = ClientCore::of(client);
  std::lock_guard lock(core.routing_lock);
  core.routing = std::move(routing);
}

// ---- HttpClient ----------------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

// Gives up one reference to the core. Responses and sends still in progress hold their own, so the
// core and its multi handle last until the final one is gone.
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient> HttpClient::create(asio::any_io_executor executor, ClientOptions options) {
  if (!init_transfer_library()) return nullptr;
  auto core = std::make_shared<ClientCore>(std::move(executor), std::move(options));
  core->multi = curl_multi_init();
  if (core->multi == nullptr) return nullptr;
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
  // Curl gets a bare pointer to the core. The core owns the multi handle and cleans it up in its
  // own destructor, so the handle cannot outlive that pointer.
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(core)));
}

const ClientOptions& HttpClient::options() const { return core_->options; }

std::size_t HttpClient::live_transfers() const { return core_->live.load(); }

namespace {

// The transfers whose sends wait in one execution context. A context destroyed while a send still waits there (a
// reader's context may end before the client's) ends those waits first, while its scheduler still runs: otherwise the
// client would later complete the wait into a context that no longer exists.
class ReaderContextTransfers final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ReaderContextTransfers(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(lock_);
    // Entries of ended transfers are swept at each add; without that, the list of a long-lived
    // context would grow with every send.
    std::erase_if(waiting_, [](const std::weak_ptr<Transfer>& entry) { return entry.expired(); });
    waiting_.push_back(transfer);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> waiting;
    {
      std::lock_guard lock(lock_);
      // Taken out under the lock and cancelled without it, so the cancel calls do not run while
      // the list is locked. An entry lasts as long as its transfer, which means waits for body
      // pieces are ended too, not just waits for a head.
      waiting.swap(waiting_);
    }
    for (const auto& entry : waiting) {
      if (const auto transfer = entry.lock()) transfer->channel.cancel();
    }
  }

  std::mutex lock_;
  std::vector<std::weak_ptr<Transfer>> waiting_;
};
asio::execution_context::id ReaderContextTransfers::id;

// Ends the transfer of a send that was given up (the coroutine dropped or cancelled) unless a response took it.
struct TransferGuard {
  std::shared_ptr<ClientCore> core;
  std::shared_ptr<Transfer> transfer;
  // Runs on each way out of a hop, also when a suspended send is destroyed. The pointer is empty
  // once a Response has taken the transfer over, and then nothing is dropped.
  ~TransferGuard() {
    if (transfer) core->drop(std::move(transfer));
  }
};

}  // namespace

asio::awaitable<std::expected<Response, Failure>> HttpClient::send(Request request) {
  // The coroutine uses this copy from here on instead of the client object, which may be destroyed
  // while the send waits.
  const auto core = core_;
  std::vector<std::string> visited;
  for (;;) {
    auto pinned = co_await core->pin_host(request.url);
    if (!pinned) {
      for (HeaderField& field : request.headers)
        if (field.sensitive) platform::wipe_text(field.value);
      co_return std::unexpected(pinned.error());
    }
    auto prepared = core->prepare(request, *pinned);
    if (!prepared) {
      for (HeaderField& field : request.headers)
        if (field.sensitive) platform::wipe_text(field.value);
      co_return std::unexpected(prepared.error());
    }
    TransferGuard guard{core, *prepared};
    // Registered with the context of the awaiting coroutine, which need not be the client's, and
    // before the start, so that the wait below is covered from its beginning.
    asio::use_service<ReaderContextTransfers>(asio::query(co_await asio::this_coro::executor, asio::execution::context))
        .add(guard.transfer);
    core->start(guard.transfer);
    auto [error, event] = co_await guard.transfer->channel.async_receive(kAwait);
    if (error) co_return std::unexpected(Failure{FailureKind::Cancelled});
    if (const Failure* failure = std::get_if<Failure>(&event)) co_return std::unexpected(*failure);
    // The first event is a head or a failure: on_body delivers the head before any bytes, and
    // finish turns an end without a head into a failure. The get therefore does not throw.
    auto& head = std::get<HeadEvent>(event);
    // Added before the policy is asked, so the list includes the URL just answered: at the first
    // redirect from a to b it sees {a} and b, at the next {a, b} and c.
    visited.push_back(request.url);
    if (head.status >= 300 && head.status < 400 && !head.redirect_url.empty() && request.redirects &&
        request.redirects(visited, head.redirect_url)) {
      // The next hop is a plain GET: no body, and no field whose value is a secret meant for the first host.
      Request next;
      next.url = std::move(head.redirect_url);
      for (HeaderField& field : request.headers) {
        if (field.sensitive) platform::wipe_text(field.value);
        else next.headers.push_back(std::move(field));
      }
      next.request_limit = request.request_limit;
      next.redirects = std::move(request.redirects);
      request = std::move(next);
      // Leaving this round destroys the guard, which drops the redirect's transfer together with
      // its unread body before the next hop begins.
      continue;
    }
    for (HeaderField& field : request.headers)
      if (field.sensitive) platform::wipe_text(field.value);
    // The exchange empties the guard, so its destructor leaves the transfer to the response.
    co_return Response(core, std::exchange(guard.transfer, nullptr), head.status, std::move(head.fields),
                       std::move(request.url));
  }
}

// ---- Response ------------------------------------------------------------------------------------------------------

Response::Response(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer, int status,
                   std::vector<ResponseField> headers, std::string final_url)
    : core_(std::move(core)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      final_url_(std::move(final_url)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Must come before core_ is replaced, since the old transfer has to be dropped through the
    // core it belongs to.
    release();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    final_url_ = std::move(other.final_url_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  // A response that was moved from has no transfer left, so its destructor does nothing here.
  if (transfer_) core_->drop(std::move(transfer_));
  transfer_.reset();
}

// The views point into the stored fields and are valid just as long as those are.
std::vector<std::string_view> Response::field_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const ResponseField& field : headers_)
    if (same_field_name(field.name, name)) values.push_back(field.value);
  return values;
}

asio::awaitable<std::expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  if (ended_) co_return *ended_;
  // The case of a response that was moved from.
  if (!transfer_) co_return std::unexpected(Failure{FailureKind::Cancelled});
  auto [error, event] = co_await transfer_->channel.async_receive(kAwait);
  if (error) co_return std::unexpected(Failure{FailureKind::Cancelled});
  if (auto* bytes = std::get_if<std::string>(&event)) {
    // Reported as soon as the piece is taken, not when the caller is done with it; this is what
    // lets a paused transfer go on.
    core_->consumed(transfer_, bytes->size());
    co_return std::optional<std::string>(std::move(*bytes));
  }
  if (const Failure* failure = std::get_if<Failure>(&event)) {
    ended_ = std::unexpected(*failure);
  } else {
    // An empty optional is the regular end. It is kept, as a failure is, because no further event
    // will come through the channel and another wait would not return.
    ended_ = std::optional<std::string>();
  }
  co_return *ended_;
}

asio::awaitable<std::expected<std::string, BodyFault>> read_body_within(Response& response, std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(BodyFault{false, chunk.error()});
    if (!*chunk) co_return body;
    // The buffer never holds more than the limit, so the subtraction cannot wrap. With a limit of
    // 7 and 4 bytes held, a piece of 3 still fits and one of 4 is too long.
    if ((*chunk)->size() > limit - body.size()) co_return std::unexpected(BodyFault{true, {}});
    body += **chunk;
  }
}

// ---- The process's executor ----------------------------------------------------------------------------------------

namespace {

// The transfer library (and the TLS library beneath it) is set up before the thread starts: its own clean-up at exit
// then runs after this thread was joined, so the TLS library still frees the thread's state as the thread ends.
struct ProcessHttpThread {
  ProcessHttpThread()
      : library_ready(init_transfer_library()),
        work(asio::make_work_guard(context)),
        thread([this] { context.run(); }) {}
  ~ProcessHttpThread() {
    // Pending handlers are not waited for: the stop makes run return after the handler it is in.
    // The join has to finish before the context is destroyed, as the thread uses it.
    work.reset();
    context.stop();
    thread.join();
  }
  // Members are set up in the order declared here, so the thread stays last: it runs the context
  // at once and needs the work guard in place, or run would return for lack of work.
  bool library_ready;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

}  // namespace

asio::any_io_executor process_http_executor() {
  // Built by the first caller, with concurrent callers waiting for it, and taken down at process
  // exit.
  static ProcessHttpThread process;
  return process.context.get_executor();
}

}  // namespace nomvel::http
