#include "nomvel/engine/basic_auth.hpp"

#include <sodium.h>

#include <limits>
#include <string>
#include <utility>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace basic_auth {

namespace wv = platform::webview2;
using Kind = EngineEventKind;
using SecretBuffer = std::pmr::string;

// Growing to the capacity never reallocates, so the zeros reach bytes past the end that once held text too.
template <class Text>
void wipe(Text& text) {
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// The URI as the layer gives it, when it is valid text of at most `kBasicAuthUriBound` UTF-16 units.
std::optional<std::string> bounded_uri(std::string uri) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < uri.size()) {
    const auto c = core::utf8::next(uri, pos);
    if (!c) return std::nullopt;
    units += *c >= 0x10000 ? 2 : 1;
    if (units > kBasicAuthUriBound) return std::nullopt;
  }
  return uri;
}

ViewReport report_of(ViewKey view, std::uint32_t id) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.number = id;
  return report;
}

bool sink_live(const ViewEventSink& sink) { return sink.router && flag_reads_live(sink.live_flag); }

// Sets the credentials on the response from buffers of our own, wiped before they go back to `buffers`.
wv::Hr put_credentials(wv::BasicAuthenticationRequestedEventArgs& args, const core::SignInCredentials& credentials,
                       std::pmr::memory_resource* buffers) {
  SecretBuffer user(credentials.user_name, buffers);
  SecretBuffer password(credentials.password, buffers);
  const auto hr = [&]() -> wv::Hr {
    auto response = args.get_Response();
    if (!response) return response.error();
    if (!*response) return wv::E_POINTER;
    if (const auto put = (*response)->put_UserName(std::string_view(user)); put.failed()) return put;
    if (const auto put = (*response)->put_Password(std::string_view(password)); put.failed()) return put;
    return args.put_Cancel(false);
  }();
  wipe(user);
  wipe(password);
  return hr;
}

void answer_empty(PendingBasicAuth& handle) { answer_basic_auth(handle, nullptr); }

void withdraw(const BasicAuthPrompts& target, std::optional<OpenAuthPrompt> prompt, std::uint32_t id) {
  if (!prompt) return;
  answer_empty(prompt->answer);
  withdraw_auth_prompt(target, id);
}

}  // namespace basic_auth

PendingBasicAuth::PendingBasicAuth(std::shared_ptr<platform::webview2::BasicAuthenticationRequestedEventArgs> args,
                                   std::shared_ptr<platform::webview2::Deferral> deferral)
    : args_(std::move(args)), deferral_(std::move(deferral)) {}
PendingBasicAuth::PendingBasicAuth(PendingBasicAuth&&) noexcept = default;
PendingBasicAuth& PendingBasicAuth::operator=(PendingBasicAuth&& other) noexcept {
  if (this != &other) {
    answer_basic_auth(*this, nullptr);
    args_ = std::move(other.args_);
    deferral_ = std::move(other.deferral_);
  }
  return *this;
}
PendingBasicAuth::~PendingBasicAuth() { answer_basic_auth(*this, nullptr); }

void answer_basic_auth(PendingBasicAuth& handle, core::SignInCredentials* credentials,
                       std::pmr::memory_resource* buffers) {
  auto args = std::move(handle.args_);
  auto deferral = std::move(handle.deferral_);
  if (args && deferral) {
    const bool given = credentials && basic_auth::put_credentials(*args, *credentials, buffers).succeeded();
    if (!given) static_cast<void>(args->put_Cancel(true));
    static_cast<void>(deferral->Complete());
  }
  if (credentials) {
    basic_auth::wipe(credentials->user_name);
    basic_auth::wipe(credentials->password);
  }
}

BasicAuthPrompts::BasicAuthPrompts(ViewEventSink events) : events_(std::move(events)) {}

void BasicAuthPrompts::set_pending_site(std::optional<core::SiteKey> site) {
  if (auto accepted = accepted_.try_borrow_mut()) accepted->second = std::move(site);
}
void BasicAuthPrompts::set_committed_site(std::optional<core::SiteKey> site) {
  if (auto accepted = accepted_.try_borrow_mut()) accepted->first = std::move(site);
}

std::optional<std::uint32_t> BasicAuthPrompts::clear_auth_prompts() {
  auto slot = slot_.try_borrow_mut();
  if (!slot) return std::nullopt;
  const auto id = slot->current_prompt_id;
  auto taken = engine::clear_auth_prompts(*slot);
  slot.release();
  if (!taken) return std::nullopt;
  basic_auth::answer_empty(taken->answer);
  return id;
}

std::optional<core::SiteKey> auth_origin_of_url(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  return core::site_key_of_url(*parsed);
}

std::optional<OpenAuthPrompt> clear_auth_prompts(AuthPromptSlot& slot) {
  slot.last_prompted.reset();
  slot.attempts = 0;
  if (slot.prompt_timer) cancel_native_timer(*std::exchange(slot.prompt_timer, std::nullopt));
  return std::exchange(slot.pending, std::nullopt);
}

std::optional<OpenAuthPrompt> take_prompt_for_answer(AuthPromptSlot& slot, std::uint32_t id, bool with_credentials) {
  if (!slot.pending || slot.current_prompt_id != id) return std::nullopt;
  auto prompt = std::exchange(slot.pending, std::nullopt);
  if (slot.prompt_timer) cancel_native_timer(*std::exchange(slot.prompt_timer, std::nullopt));
  if (with_credentials) {
    const bool same = slot.last_prompted == prompt->origin;
    slot.last_prompted = prompt->origin;
    slot.attempts = !same                                                        ? 1
                    : slot.attempts == std::numeric_limits<std::uint32_t>::max() ? slot.attempts
                                                                                 : slot.attempts + 1;
  }
  return prompt;
}

void prompt_basic_auth(const std::weak_ptr<BasicAuthPrompts>& weak_target, std::string_view uri,
                       PendingBasicAuth handle) {
  using namespace basic_auth;
  const auto target = weak_target.lock();
  const auto origin = auth_origin_of_url(uri);
  if (!target || !origin || !sink_live(target->events())) return answer_empty(handle);
  auto slot = target->slot().try_borrow_mut();
  if (!slot) return answer_empty(handle);
  auto accepted = target->accepted().try_borrow();
  if (!accepted) {
    slot.release();
    return answer_empty(handle);
  }
  const PromptedAuthOrigin request{*origin, false};
  const bool insecure = origin->scheme != "https";

  // The open prompt is superseded whatever this request comes to.
  const auto superseded_id = slot->current_prompt_id;
  auto superseded = std::exchange(slot->pending, std::nullopt);
  bool admitted =
      (accepted->first && *accepted->first == *origin) || (accepted->second && *accepted->second == *origin);
  const std::uint32_t attempts = slot->last_prompted == request ? slot->attempts : 0;
  if (attempts > kBasicAuthMaxAttempts) admitted = false;

  std::optional<AuthPromptDescription> description;
  if (admitted) {
    const auto id = slot->next_prompt_id;
    slot->next_prompt_id = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
    slot->pending = OpenAuthPrompt{std::move(handle), request};
    slot->current_prompt_id = id;
    description = AuthPromptDescription{core::site_key_text(*origin), id, insecure, attempts != 0};
    auto timer = arm_native_timeout(NativeTimerPool::General, kBasicAuthPromptTimeout,
                                    [weak_target, id] { expire_basic_auth_prompt(weak_target, id); });
    if (timer) {
      if (slot->prompt_timer) cancel_native_timer(*slot->prompt_timer);
      slot->prompt_timer = timer;
    } else {
      // No prompt is shown without its expiry.
      if (slot->pending && slot->current_prompt_id == id) {
        auto taken = std::exchange(slot->pending, std::nullopt);
        answer_empty(taken->answer);
      }
      description.reset();
    }
  }
  slot.release();
  withdraw(*target, std::move(superseded), superseded_id);
  if (description) {
    const auto read = target->slot().try_borrow();
    if (read && read->pending && read->current_prompt_id == description->id) {
      auto report = report_of(target->view(), description->id);
      report.record = EngineRecord::of(std::move(*description));
      target->events().emit(EngineEvent::of<Kind::HttpAuthRequested>(std::move(report)));
    }
  } else if (!admitted) {
    answer_empty(handle);
  }
  accepted.release();
}

void answer_auth_prompt(BasicAuthPrompts& target, core::SignInCredentials* credentials, std::uint32_t id,
                        const ViewLiveFlag& live) {
  std::optional<OpenAuthPrompt> taken;
  if (flag_reads_live(live)) {
    if (auto slot = target.slot().try_borrow_mut()) taken = take_prompt_for_answer(*slot, id, credentials != nullptr);
  }
  if (taken) {
    answer_basic_auth(taken->answer, credentials);
  } else if (credentials) {
    basic_auth::wipe(credentials->user_name);
    basic_auth::wipe(credentials->password);
  }
}

void expire_basic_auth_prompt(std::weak_ptr<BasicAuthPrompts> target, std::uint32_t id) {
  static_cast<void>(
      post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [target = std::move(target), id](EngineHost&) {
        const auto prompts = target.lock();
        if (!prompts) return;
        std::optional<OpenAuthPrompt> taken;
        if (auto slot = prompts->slot().try_borrow_mut()) {
          taken = take_prompt_for_answer(*slot, id, false);
        }
        if (taken) basic_auth::answer_empty(taken->answer);
      }));
}

void withdraw_auth_prompt(const BasicAuthPrompts& target, std::uint32_t id) {
  if (!basic_auth::sink_live(target.events())) return;
  target.events().emit(EngineEvent::of<EngineEventKind::HttpAuthEnded>(basic_auth::report_of(target.view(), id)));
}

platform::webview2::Hr on_basic_auth_requested(const std::weak_ptr<BasicAuthPrompts>& target,
                                               platform::webview2::BasicAuthenticationRequestedEventArgs& args) {
  if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
  auto uri = args.get_Uri();
  if (!uri) return platform::webview2::S_OK;
  auto bounded = basic_auth::bounded_uri(std::move(*uri));
  if (!bounded) return platform::webview2::S_OK;
  auto deferral = args.GetDeferral();
  if (!deferral || !*deferral) return platform::webview2::S_OK;
  prompt_basic_auth(target, *bounded, PendingBasicAuth(args.shared_from_this(), std::move(*deferral)));
  return platform::webview2::S_OK;
}

platform::webview2::Hr observe_basic_auth(BasicAuthObservation& record, platform::webview2::WebView_10& web_view,
                                          std::weak_ptr<BasicAuthPrompts> target) {
  auto token = web_view.add_BasicAuthenticationRequested(
      [target = std::move(target)](platform::webview2::WebView&,
                                   platform::webview2::BasicAuthenticationRequestedEventArgs& args) {
        // A refused cancellation is the handler's own failure; WebView2 is never failed towards otherwise.
        return on_basic_auth_requested(target, args);
      });
  if (!token) return token.error();
  if (const auto previous = std::exchange(record.token, *token)) {
    static_cast<void>(web_view.remove_BasicAuthenticationRequested(*previous));
  }
  return platform::webview2::S_OK;
}

}  // namespace nomvel::engine
