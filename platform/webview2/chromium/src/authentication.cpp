/*
 * Answers the browser's Fetch.authRequired events with Fetch.continueWithAuth, asking the
 * application's handlers in between. on_event either cancels at once or raises AuthArgs, whose
 * decision point later calls back with the refusal, the cancel flag and the credentials.
 * auth_answer turns these into the command's parameters, and the request id ties the answer to the
 * paused request. User name and password stay in SecretText between the handler's put and the
 * send.
 */
#include "authentication.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/json/writer.hpp"

#include "decisions.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// The credentials a handler put, in texts of their own that are wiped when the challenge's arguments go.
class Credentials final : public BasicAuthenticationResponse {
 public:
  Result<std::string> get_UserName() override { return user.str(); }
  Hr put_UserName(std::string_view user_name) override {
    user = SecretText::copy_of(user_name);
    return S_OK;
  }
  Result<std::string> get_Password() override { return password.str(); }
  Hr put_Password(std::string_view text) override {
    password = SecretText::copy_of(text);
    return S_OK;
  }
  SecretText user;
  SecretText password;
};

// The decision callback reads cancel_ and the credentials when the decision falls, not when the
// event is raised, so what a handler puts while it holds a deferral still counts.
class AuthArgs final : public BasicAuthenticationRequestedEventArgs {
 public:
  using Decided = std::function<void(bool refused, bool cancel, const Credentials&)>;
  AuthArgs(std::string uri, std::string challenge, Decided decided)
      : uri_(std::move(uri)), challenge_(std::move(challenge)), point_([this, decided = std::move(decided)](bool refused) {
          decided(refused, cancel_, *credentials_);
        }) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<std::string> get_Challenge() override { return challenge_; }
  // The same object at each call: whatever a handler puts into it is what the decision callback
  // reads.
  Result<std::shared_ptr<BasicAuthenticationResponse>> get_Response() override {
    return std::static_pointer_cast<BasicAuthenticationResponse>(credentials_);
  }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return point_.deferral(shared_from_this()); }
  DecisionPoint& point() { return point_; }

 private:
  std::string uri_;
  std::string challenge_;
  std::shared_ptr<Credentials> credentials_ = std::make_shared<Credentials>();
  bool cancel_ = false;
  // Declared last, so it is destroyed first: its callback reaches cancel_ and credentials_ through
  // `this`, and they must outlive it.
  DecisionPoint point_;
};

}  // namespace

std::string challenge_text(const Json& auth_challenge) {
  // The browser names the scheme in lower case; the header, and WebView2's challenge text, capitalise it.
  std::string text = auth_challenge.value("scheme", "");
  // Plain ASCII arithmetic, independent of the locale: "basic" becomes "Basic". An empty scheme or
  // one that already starts with a capital is left as it is.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  const std::string realm = auth_challenge.value("realm", "");
  if (realm.empty()) return text;
  std::string quoted;
  for (const char c : realm) {
    // The realm stands in a quoted string, so a quote or backslash inside it gets a backslash
    // before it; otherwise a quote in the realm would end the string early.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return text + " realm=\"" + quoted + "\"";
}

SecretText auth_answer(std::string_view request_id, bool cancel, std::string_view user, std::string_view password) {
  // Without a user name there is nothing to sign in with: the request goes on unsigned, and the page shows the 401.
  const bool provide = !cancel && !user.empty();
  // Escaping makes a byte at most six: reserved up front, the text never moves, so no freed block holds a copy.
  constexpr std::size_t kMostPerByte = 6;
  std::string text;
  // The fixed JSON pieces take 96 bytes with credentials, so 128 leaves room for them and the
  // quotes around the three values. An id of 10 bytes, a user of 4 and a password of 6 reserve 128
  // + 6 * 20 = 248.
  text.reserve(128 + kMostPerByte * (request_id.size() + (provide ? user.size() + password.size() : 0)));
  text += R"({"authChallengeResponse":{)";
  if (provide) {
    text += R"("password":)";
    json::append_escaped(text, password);
    text += R"(,"response":"ProvideCredentials","username":)";
    json::append_escaped(text, user);
  } else {
    text += R"("response":"CancelAuth")";
  }
  text += R"(},"requestId":)";
  json::append_escaped(text, request_id);
  text += '}';
  return SecretText(std::move(text));
}

void Authentication::on_event(std::string_view method, std::string_view params) {
  if (method != "Fetch.authRequired") return;
  // Parsing without exceptions: malformed text gives a discarded value, tested on the next line.
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const std::string request_id = event.value("requestId", "");
  const Json challenge = event.value("authChallenge", Json::object());
  const auto send = [this](const SecretText& answer) {
    connection_.send_secret(session_, "Fetch.continueWithAuth", answer.view(), [](cdp::Reply) {});
  };
  // A proxy's challenge is not the page's to answer.
  if (closed_ || sender_ == nullptr || requested.empty() || challenge.value("source", "Server") != "Server") {
    // Cancelling is still an answer, and one is needed: the browser holds the request until it
    // gets Fetch.continueWithAuth for this id.
    return send(auth_answer(request_id, true, {}, {}));
  }
  // A deferral can put the decision off until after the view has closed or this object has gone,
  // so the callback holds only a weak reference and sends nothing in either case.
  std::weak_ptr<Authentication> weak = weak_from_this();
  auto args = std::make_shared<AuthArgs>(
      event.value("request", Json::object()).value("url", ""), challenge_text(challenge),
      [weak, request_id](bool refused, bool cancel, const Credentials& given) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // A refusal or a cancel wins over credentials already put. A password without a user name
        // also ends as a cancel, through auth_answer.
        const SecretText answer = auth_answer(request_id, refused || cancel, given.user.view(), given.password.view());
        self->connection_.send_secret(self->session_, "Fetch.continueWithAuth", answer.view(), [](cdp::Reply) {});
      });
  requested.raise(*sender_, *args);
  // Only after raise has returned, so that each handler had its chance to put credentials or take
  // a deferral before the decision is made.
  args->point().handlers_done();
}

}  // namespace nomvel::platform::webview2::chromium
