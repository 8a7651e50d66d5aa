/*
 * Settles per site and kind what the browser is told about a permission, from the profile's kept
 * settings or the host's handlers. A main-frame commit goes through on_event() to decide(), which
 * looks in kept() first, raises the handlers for the rest and sends each result with give(). A
 * page's own call that would still prompt is held by the injected script, reaches ask() through
 * the binding, and is let go by answer(). Settings the browser refuses wait in the profile, and
 * give_waiting() sends them again ahead of newer answers, so the newer ones win.
 */
#include "permissions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "nomvel/platform/webview2/factories.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// The names view string literals, so permission_name_of() can hand them out without anyone owning
// a copy.
struct KindName {
  PermissionKind kind;
  std::string_view name;
};
// The browser's names of the kinds decided ahead (kPermissionKindsDecidedAhead).
constexpr KindName kKindNames[] = {
    {PermissionKind::MICROPHONE, "audioCapture"},
    {PermissionKind::CAMERA, "videoCapture"},
    {PermissionKind::GEOLOCATION, "geolocation"},
    {PermissionKind::NOTIFICATIONS, "notifications"},
    {PermissionKind::OTHER_SENSORS, "sensors"},
    {PermissionKind::CLIPBOARD_READ, "clipboardReadWrite"},
    {PermissionKind::LOCAL_FONTS, "localFonts"},
    {PermissionKind::MIDI_SYSTEM_EXCLUSIVE_MESSAGES, "midiSysex"},
    {PermissionKind::WINDOW_MANAGEMENT, "windowManagement"},
};

// The largest kind and state number a kept setting may carry.
constexpr int kLastKind = static_cast<int>(PermissionKind::WINDOW_MANAGEMENT);
// Bounds the state both in put_State() and in a file read back: a state numbered above DENY is
// refused in either place.
constexpr int kLastState = static_cast<int>(PermissionState::DENY);
// A profile keeps at most this many settings; more are refused rather than grow the file without end.
constexpr std::size_t kMaxSettings = 10'000;
// At most this many refused settings wait, the oldest given up first: every commit of the profile's pages sends them
// all again, and a private profile's context is never one the browser takes them for.
constexpr std::size_t kMaxWaitingSettings = 64;

// What a permission request carries and how its answer is set, for the browser's own questions and the page's.
class RequestArgs : public PermissionRequestedEventArgs {
 public:
  RequestArgs(std::string uri, PermissionKind kind) : uri_(std::move(uri)), kind_(kind) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<PermissionKind> get_PermissionKind() override { return kind_; }
  Result<bool> get_IsUserInitiated() override { return false; }
  Result<PermissionState> get_State() override { return state_; }
  Hr put_State(PermissionState state) override {
    if (static_cast<int>(state) > kLastState) return E_INVALIDARG;
    state_ = state;
    return S_OK;
  }
  // The browser never keeps these answers: they are given again at every commit.
  Result<bool> get_SavesInProfile() override { return false; }
  // Accepted without effect, so a handler that asks for saving goes on as usual; what is kept
  // comes from the file and SetPermissionState().
  Hr put_SavesInProfile(bool) override { return S_OK; }
  PermissionState state() const { return state_; }

 private:
  std::string uri_;
  PermissionKind kind_;
  PermissionState state_ = PermissionState::DEFAULT;
};

// The question decide() puts to the handlers at a commit. It offers no deferral because decide()
// reads state() as soon as the raise returns: an answer given later would reach nobody.
class PermissionArgs final : public RequestArgs {
 public:
  using RequestArgs::RequestArgs;
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return std::unexpected(E_NOTIMPL); }
};

// A request from the page, answered once through its deferral; a deferral never completed answers as it stands.
class PageRequestArgs final : public RequestArgs {
 public:
  using Settle = std::function<void(PermissionState)>;
  PageRequestArgs(std::string uri, PermissionKind kind, Settle settle)
      : RequestArgs(std::move(uri), kind), settle_(std::make_shared<Settle>(std::move(settle))) {}
  // The base part, which holds the state, is still alive while this destructor runs, so an
  // unsettled request is answered with the state last put, or DEFAULT when no handler put one.
  ~PageRequestArgs() override { settle(); }
  Result<std::shared_ptr<Deferral>> GetDeferral() override;
  // After the handlers ran: settles now unless a handler took the deferral.
  void raised() {
    if (!deferred_) settle();
  }
  void settle() {
    if (!settle_ || !*settle_) return;
    // The callback is taken out before it runs, so whichever of raised(), the deferral and the
    // destructor comes first gives the answer and the others find nothing left to call.
    auto settle = std::exchange(*settle_, nullptr);
    settle(state());
  }

 private:
  std::shared_ptr<Settle> settle_;
  bool deferred_ = false;
};

class PageRequestDeferral final : public Deferral {
 public:
  explicit PageRequestDeferral(std::weak_ptr<PermissionRequestedEventArgs> args) : args_(std::move(args)) {}
  Hr Complete() override {
    if (done_) return E_UNEXPECTED;
    done_ = true;
    if (auto args = args_.lock()) static_cast<PageRequestArgs&>(*args).settle();
    return S_OK;
  }

 private:
  std::weak_ptr<PermissionRequestedEventArgs> args_;
  bool done_ = false;
};

Result<std::shared_ptr<Deferral>> PageRequestArgs::GetDeferral() {
  if (deferred_) return std::unexpected(E_UNEXPECTED);
  deferred_ = true;
  return std::make_shared<PageRequestDeferral>(weak_from_this());
}

}  // namespace

// Wraps geolocation and getUserMedia so that a call still at 'prompt' is held under an id until
// the host calls __nomvelPermissionAnswer with it; any other state goes straight to the browser.
// The binding is taken off the global object first, so a second run finds none and wraps nothing
// twice. A request for video and audio asks for the camera, then for the microphone only if the
// camera was not refused. watchPosition must return at once, so it hands out ids of its own:
// clearing one before the answer comes keeps the real watch from starting.
const std::string_view kPermissionShim = R"JS((() => {
  const ask = globalThis.__nomvelPermission;
  if (typeof ask !== 'function') return;
  delete globalThis.__nomvelPermission;
  const waiting = new Map();
  let last = 0;
  Object.defineProperty(globalThis, '__nomvelPermissionAnswer', {
    value: (id, refused) => { const go = waiting.get(id); waiting.delete(id); if (go) go(refused === true); },
  });
  // Resolves true when the call is to fail as denied: the browser was not told of the denial.
  const asked = (name) => new Promise((go) => {
    if (!navigator.permissions) return go(false);
    navigator.permissions.query({ name }).then((status) => {
      if (status.state !== 'prompt') return go(false);
      const id = ++last;
      waiting.set(id, go);
      ask(JSON.stringify({ name, id }));
    }, () => go(false));
  });
  const geo = navigator.geolocation;
  if (geo) {
    const current = geo.getCurrentPosition.bind(geo);
    const watch = geo.watchPosition.bind(geo);
    const clear = geo.clearWatch.bind(geo);
    const watches = new Map();
    let lastWatch = 0;
    const denied = (fail) => {
      if (typeof fail === 'function') {
        fail({ code: 1, message: 'User denied Geolocation', PERMISSION_DENIED: 1, POSITION_UNAVAILABLE: 2, TIMEOUT: 3 });
      }
    };
    geo.getCurrentPosition = function getCurrentPosition(...args) {
      asked('geolocation').then((refused) => (refused ? denied(args[1]) : current(...args)));
    };
    geo.watchPosition = function watchPosition(...args) {
      const id = ++lastWatch;
      watches.set(id, undefined);
      asked('geolocation').then((refused) => {
        if (!watches.has(id)) return;
        if (refused) return denied(args[1]);
        watches.set(id, watch(...args));
      });
      return id;
    };
    geo.clearWatch = function clearWatch(id) {
      const real = watches.get(id);
      watches.delete(id);
      if (real !== undefined) clear(real);
    };
  }
  const media = navigator.mediaDevices;
  if (media && media.getUserMedia) {
    const get = media.getUserMedia.bind(media);
    media.getUserMedia = function getUserMedia(constraints) {
      const refuse = (refused) => {
        if (refused) throw new DOMException('Permission denied', 'NotAllowedError');
      };
      let before = Promise.resolve();
      if (constraints && constraints.video) before = before.then(() => asked('camera')).then(refuse);
      if (constraints && constraints.audio) before = before.then(() => asked('microphone')).then(refuse);
      return before.then(() => get(constraints));
    };
  }
})();)JS";

// The payload comes from the page, so size, shape and types are checked before a value is read.
// {"name":"camera","id":3} gives CAMERA and 3; an id of -1 or 1.5 is no unsigned number and gives
// nullopt, as does a name other than the three the script uses.
std::optional<PageRequest> page_request_of(std::string_view payload) {
  // A request is a short object; a page that sends more gets nothing.
  constexpr std::size_t kMaxPayload = 256;
  if (payload.size() > kMaxPayload) return std::nullopt;
  // Parsing with exceptions off turns bad text into a discarded value, which is no object and so
  // fails the next test.
  const Json parsed = Json::parse(payload, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto name = parsed.find("name");
  const auto id = parsed.find("id");
  if (name == parsed.end() || !name->is_string() || id == parsed.end() || !id->is_number_unsigned()) {
    return std::nullopt;
  }
  const std::string& text = name->get_ref<const std::string&>();
  PermissionKind kind = PermissionKind::UNKNOWN_PERMISSION;
  if (text == "geolocation") kind = PermissionKind::GEOLOCATION;
  else if (text == "camera") kind = PermissionKind::CAMERA;
  else if (text == "microphone") kind = PermissionKind::MICROPHONE;
  else return std::nullopt;
  return PageRequest{kind, id->get<std::uint64_t>()};
}

// An empty name marks a kind the browser is not told about through Browser.setPermission; the
// callers that walk kept settings test for it before give(). A kind added to those decided ahead
// needs its entry in the table too, since decide() sends without that test.
std::string_view permission_name_of(PermissionKind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return {};
}

// DEFAULT becomes "prompt", which is how a setting given earlier is taken back: the browser has to
// be told, as leaving the message out would keep the old answer in force.
std::string_view permission_setting_of(PermissionState state) {
  switch (state) {
    case PermissionState::ALLOW:
      return "granted";
    case PermissionState::DENY:
      return "denied";
    default:
      return "prompt";
  }
}

// ALLOW for GEOLOCATION gives permission {"name":"geolocation"}, setting "granted" and the origin.
// An empty context leaves browserContextId out, and the browser then applies the setting to its
// default context.
Json set_permission_params(PermissionKind kind, std::string_view origin, PermissionState state,
                           const std::string& browser_context) {
  Json params{{"permission", {{"name", permission_name_of(kind)}}},
              {"setting", permission_setting_of(state)},
              {"origin", origin}};
  if (!browser_context.empty()) params["browserContextId"] = browser_context;
  return params;
}

// All or nothing: one bad entry rejects the whole text, so a caller never works with half a
// profile. A missing kind or state reads as -1 and fails the range test. State 0 is refused as
// well, since only settings that differ from the default are kept.
std::optional<std::vector<PermissionSetting>> permission_settings_of(std::string_view text) {
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array() || parsed.size() > kMaxSettings) return std::nullopt;
  std::vector<PermissionSetting> settings;
  for (const Json& entry : parsed) {
    if (!entry.is_object()) return std::nullopt;
    const int kind = entry.value("kind", -1);
    const int state = entry.value("state", -1);
    // Brought to the canonical form here, because kept() and SetPermissionState() compare origins
    // as plain strings.
    const auto origin = permission_origin_of(entry.value("origin", ""));
    if (kind < 0 || kind > kLastKind || state <= 0 || state > kLastState || !origin) return std::nullopt;
    settings.push_back({static_cast<PermissionKind>(kind), *origin, static_cast<PermissionState>(state)});
  }
  return settings;
}

std::string permission_settings_text(const std::vector<PermissionSetting>& settings) {
  Json out = Json::array();
  for (const PermissionSetting& setting : settings) {
    out.push_back({{"kind", static_cast<int>(setting.kind)},
                   {"origin", setting.origin},
                   {"state", static_cast<int>(setting.state)}});
  }
  return out.dump();
}

// The switch holds for the whole browser, not for one site, so the settings of all sites fold into
// one answer and a single DENY wins whatever the order: ALLOW for one site and DENY for another
// gives document-user-activation-required. Without an ALLOW or DENY for AUTOPLAY there is no
// switch.
std::optional<std::string> autoplay_switch_of(const std::vector<PermissionSetting>& settings) {
  bool allowed = false;
  for (const PermissionSetting& setting : settings) {
    if (setting.kind != PermissionKind::AUTOPLAY) continue;
    if (setting.state == PermissionState::DENY) return "--autoplay-policy=document-user-activation-required";
    allowed |= setting.state == PermissionState::ALLOW;
  }
  if (allowed) return "--autoplay-policy=no-user-gesture-required";
  return std::nullopt;
}

// Merges the settings of every profile file it reads, as the switch is chosen before any one
// profile applies. A folder that cannot be opened sets the error, the loop does not run and the
// result is nullopt. A file that does not parse adds nothing and the walk goes on.
std::optional<std::string> kept_autoplay_switch(const std::filesystem::path& folder) {
  // One file per profile; a folder holding more than this is not ours to read at every start.
  constexpr int kMaxProfileFiles = 1'000;
  std::vector<PermissionSetting> all;
  std::error_code error;
  int seen = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (++seen > kMaxProfileFiles) break;
    // The extension test also passes over a ".part" file that an interrupted save() left behind.
    if (it->path().extension() != ".json" || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (auto kept = permission_settings_of(text.str())) all.insert(all.end(), kept->begin(), kept->end());
  }
  return autoplay_switch_of(all);
}

// With an empty path the settings live in memory only: nothing is read here and save() returns at
// once.
ProfilePermissions::ProfilePermissions(UiLoop& loop, cdp::Connection& connection, std::filesystem::path file)
    : loop_(loop), connection_(connection), file_(std::move(file)) {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that is missing or not ours keeps nothing: the browser's defaults apply.
  if (auto read = permission_settings_of(text.str())) settings_ = std::move(*read);
}

// Writes the whole list to a file beside the real one and renames it into place, so a reader finds
// either the old settings or the new ones, never a part of them. Failures are not reported: the
// settings in memory stay in force.
void ProfilePermissions::save() const {
  if (file_.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  const std::filesystem::path part = file_.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << permission_settings_text(settings_);
    // A failed open or write ends here, before the rename, so the last good file stays. The
    // enclosing block closes the stream before the file gets its mode and its final name.
    if (!out.flush()) return;
  }
  ::chmod(part.c_str(), 0600);
  std::filesystem::rename(part, file_, ignored);
}

// Replaces what was kept for the same kind and origin; DEFAULT only removes it. The browser is
// told at once when its context is known, otherwise context_started() sends the setting later. The
// completion is posted to the loop, so it runs after this call has returned, and it does not wait
// for the browser's reply.
Hr ProfilePermissions::SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                                          SetPermissionStateCompleted completed) {
  if (!completed) return E_POINTER;
  const auto canonical = permission_origin_of(origin);
  if (!canonical || static_cast<int>(kind) > kLastKind || kind == PermissionKind::UNKNOWN_PERMISSION ||
      static_cast<int>(state) > kLastState) {
    return E_INVALIDARG;
  }
  const auto same = [&](const PermissionSetting& s) { return s.kind == kind && s.origin == *canonical; };
  std::erase_if(settings_, same);
  if (state != PermissionState::DEFAULT) {
    // Reached with a full list only when nothing was replaced: at 10000 settings, changing an
    // existing one first brings the count to 9999 and goes through, while a new one is refused
    // with the list unchanged.
    if (settings_.size() >= kMaxSettings) return E_OUTOFMEMORY;
    settings_.push_back({kind, *canonical, state});
  }
  save();
  // A kind without a name, such as AUTOPLAY, is saved but not sent; it takes effect through the
  // switch read from the files.
  if (context_known_ && !permission_name_of(kind).empty()) give(kind, *canonical, state);
  loop_.post([completed = std::move(completed)]() mutable { completed(S_OK); });
  return S_OK;
}

Hr ProfilePermissions::GetNonDefaultPermissionSettings(GetNonDefaultPermissionSettingsCompleted completed) {
  if (!completed) return E_POINTER;
  // The list is copied at the time of the call, so changes made before the completion runs do not
  // show in it.
  loop_.post([completed = std::move(completed), settings = settings_]() mutable { completed(S_OK, std::move(settings)); });
  return S_OK;
}

// Sends every kept setting the browser has a name for to the new context. The waiting ones are
// dropped first: they were refused by the context before, and what is kept goes out again just
// below.
void ProfilePermissions::context_started(const std::string& browser_context) {
  context_ = browser_context;
  context_known_ = true;
  waiting_.clear();
  for (const PermissionSetting& setting : settings_) {
    if (!permission_name_of(setting.kind).empty()) give(setting.kind, setting.origin, setting.state);
  }
}

// Sends one setting and calls `then` with whether the browser took it. The reply may come after
// the profile is gone, hence the weak pointer; `then` still runs in that case, so a page's call
// held by answer() is not left hanging.
void ProfilePermissions::give(PermissionKind kind, const std::string& origin, PermissionState state,
                              std::function<void(bool)> then) {
  const std::string params = set_permission_params(kind, origin, state, context_).dump();
  // The browser answers in the order it was asked, so the last answer for a site's kind decides what waits.
  auto settled = [weak = weak_from_this(), kind, origin, state, then = std::move(then)](bool given) {
    if (auto self = weak.lock()) {
      // Removed on success and on refusal alike, so a kind and origin wait at most once, with the
      // state of the latest refusal.
      std::erase_if(self->waiting_, [&](const PermissionSetting& s) { return s.kind == kind && s.origin == origin; });
      if (!given) {
        if (self->waiting_.size() >= kMaxWaitingSettings) self->waiting_.erase(self->waiting_.begin());
        self->waiting_.push_back({kind, origin, state});
      }
      if (!given && !std::exchange(self->refusal_logged_, true)) {
        std::fprintf(stderr, "permissions: the browser cannot take a profile's site settings yet; they wait\n");
      }
    }
    if (then) then(given);
  };
  connection_.send("", "Browser.setPermission", params,
                   [settled = std::move(settled)](cdp::Reply reply) mutable { settled(reply.ok); });
}

void ProfilePermissions::give_waiting() {
  if (!context_known_) return;
  // The list is taken out before the walk, as give() puts a setting that is refused again back
  // into waiting_ and must not change the vector being iterated.
  for (const PermissionSetting& setting : std::exchange(waiting_, {}))
    give(setting.kind, setting.origin, setting.state);
}

// Empties the list and the file, then sets each site the browser was told about back to "prompt".
// The old list is kept aside for that, since it alone says which sites need resetting.
void ProfilePermissions::clear_settings() {
  const std::vector<PermissionSetting> cleared = std::exchange(settings_, {});
  save();
  if (!context_known_) return;
  for (const PermissionSetting& setting : cleared) {
    if (!permission_name_of(setting.kind).empty()) give(setting.kind, setting.origin, PermissionState::DEFAULT);
  }
}

// An absent value means the person or host has settled nothing, and decide() then turns to the
// handlers; a kept value ends the matter without raising them.
std::optional<PermissionState> ProfilePermissions::kept(PermissionKind kind, std::string_view origin) const {
  for (const PermissionSetting& setting : settings_) {
    if (setting.kind == kind && setting.origin == origin) return setting.state;
  }
  return std::nullopt;
}

// The binding goes first because the script gives up when it finds no binding on the global
// object. runImmediately covers the document already open, and later documents get the script
// before their own code runs.
void ViewPermissions::start() {
  connection_.send(session_, "Runtime.addBinding", Json{{"name", kPermissionBinding}}.dump(), [](cdp::Reply) {});
  connection_.send(session_, "Page.addScriptToEvaluateOnNewDocument",
                   Json{{"source", kPermissionShim}, {"runImmediately", true}}.dump(), [](cdp::Reply) {});
}

void ViewPermissions::ask(std::string_view params) {
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded() || event.value("name", "") != kPermissionBinding) return;
  // Refused settings are sent ahead of this request's answer, so for the same site and kind the
  // new answer arrives last and holds.
  profile_->give_waiting();
  const auto request = page_request_of(event.value("payload", ""));
  const std::int64_t context = event.value("executionContextId", std::int64_t{0});
  const auto origin = permission_origin_of(committed_);
  if (!request || !origin) return;
  if (sender_ == nullptr || requested.empty() || waiting_ >= kMaxWaitingPageRequests) {
    return answer(request->kind, *origin, PermissionState::DENY, context, request->id);
  }
  // Counted before the raise, because a handler that takes no deferral has the request settled,
  // and the count lowered again, before ask() returns.
  ++waiting_;
  auto args = std::make_shared<PageRequestArgs>(
      committed_, request->kind,
      [weak = weak_from_this(), kind = request->kind, origin = *origin, context, id = request->id](
          PermissionState state) {
        auto self = weak.lock();
        if (!self) return;
        // Lowered even for a closed view, which gets no answer sent; the count follows open
        // requests, not answers.
        --self->waiting_;
        if (!self->closed_) self->answer(kind, origin, state, context, id);
      });
  requested.raise(*sender_, *args);
  args->raised();
}

// Tells the browser first and lets the page's call go on only once the reply is in, so the call
// meets the new setting. If the browser refuses an ALLOW, the call still goes on and meets the
// browser's own handling; if it refuses a DENY, the script fails the call itself.
void ViewPermissions::answer(PermissionKind kind, const std::string& origin, PermissionState state,
                             std::int64_t context, std::uint64_t id) {
  // `refused`: the page's call fails as a denied one would, since the browser could not be told of the denial.
  auto let_go = [&connection = connection_, session = session_, context, id](bool refused) {
    // Id 7 gives __nomvelPermissionAnswer(7), or (7, true) when refused. The id is the only thing
    // in the expression that came from the page, and it was parsed as an unsigned number.
    Json go{{"expression", "globalThis.__nomvelPermissionAnswer(" + std::to_string(id) + (refused ? ", true)" : ")")}};
    // Names the frame's context that asked, since each one has its own map of waiting calls;
    // without it the expression would run in the page's default context.
    if (context != 0) go["contextId"] = context;
    connection.send(session, "Runtime.evaluate", go.dump(), [](cdp::Reply) {});
  };
  // DEFAULT leaves the browser's own prompt to the page's call.
  if (state == PermissionState::DEFAULT) return let_go(false);
  profile_->give(kind, origin, state,
                 [let_go = std::move(let_go), state](bool given) { let_go(!given && state == PermissionState::DENY); });
}

void ViewPermissions::on_event(std::string_view method, std::string_view params) {
  if (closed_) return;
  if (method == "Runtime.bindingCalled") return ask(params);
  if (method != "Page.frameNavigated") return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const Json frame = event.value("frame", Json::object());
  if (frame.contains("parentId")) return;  // the main frame's commits only
  decide(frame.value("url", ""));
}

// Runs at each main-frame commit and sends an answer for every kind decided ahead, before the page
// has to ask. A kept setting wins over the handlers, which are raised synchronously, one kind at a
// time.
void ViewPermissions::decide(const std::string& url) {
  // Stored before the origin test, so after a commit to an address without an origin ask() does
  // not answer for the site shown before.
  committed_ = url;
  const auto origin = permission_origin_of(url);
  if (!origin || sender_ == nullptr) return;
  profile_->give_waiting();
  for (const PermissionKind kind : kPermissionKindsDecidedAhead) {
    // Stays DEFAULT when the handlers put no state, and is sent all the same: "prompt" then
    // replaces what an earlier commit gave this site.
    PermissionState state = PermissionState::DEFAULT;
    if (const auto kept = profile_->kept(kind, *origin)) {
      state = *kept;
    } else if (!requested.empty()) {
      auto args = std::make_shared<PermissionArgs>(url, kind);
      requested.raise(*sender_, *args);
      state = args->state();
    } else {
      continue;  // nobody decides: the browser's own prompt, as it stands
    }
    profile_->give(kind, *origin, state);
  }
}

}  // namespace nomvel::platform::webview2::chromium
