/*
 * Reads and changes a profile's cookies over the browser's protocol, converting between Cookie and
 * the protocol's JSON. Changes return as soon as they are sent and are counted until their replies
 * arrive. Reads asked for meanwhile wait in a queue, so a read sees the changes made before it. A
 * refused change has no completion of its own: it is remembered and fails the next read sent.
 */
#include "cookies.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace nomvel::platform::webview2::chromium {

// None for an entry that is not an object or that carries a partition key; cookies_of_answer()
// then leaves that entry out.
std::optional<Cookie> cookie_of_protocol(const nlohmann::json& cookie) {
  if (!cookie.is_object() || cookie.contains("partitionKey")) return std::nullopt;
  Cookie out;
  out.name = cookie.value("name", "");
  out.value = cookie.value("value", "");
  out.domain = cookie.value("domain", "");
  out.path = cookie.value("path", "/");
  const bool session = cookie.value("session", false);
  // -1 marks a session cookie. The session flag wins over any expiry sent with it, and a missing
  // expiry also reads as -1.
  out.expires = session ? -1.0 : cookie.value("expires", -1.0);
  out.is_http_only = cookie.value("httpOnly", false);
  out.is_secure = cookie.value("secure", false);
  // A cookie stored without a SameSite attribute is treated as Lax by the browser.
  out.same_site = cookie.value("sameSite", "Lax");
  return out;
}

// None means the answer could not be understood, which the caller reports as E_FAIL; an empty list
// is a valid answer with no cookies.
std::optional<std::vector<Cookie>> cookies_of_answer(std::string_view result_json) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  const nlohmann::json answer = nlohmann::json::parse(result_json, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto listed = answer.find("cookies");
  if (listed == answer.end() || !listed->is_array()) return std::nullopt;
  std::vector<Cookie> cookies;
  cookies.reserve(listed->size());
  for (const nlohmann::json& entry : *listed) {
    if (auto cookie = cookie_of_protocol(entry)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

nlohmann::json set_cookie_params(const Cookie& cookie) {
  nlohmann::json params{{"name", cookie.name},         {"value", cookie.value},     {"path", cookie.path},
                        {"secure", cookie.is_secure}, {"httpOnly", cookie.is_http_only}, {"sameSite", cookie.same_site}};
  if (cookie.domain.starts_with('.')) {
    params["domain"] = cookie.domain;
  } else {
    params["url"] = std::string(cookie.is_secure ? "https://" : "http://") + cookie.domain + cookie.path;
  }
  // Leaving the expiry out is what makes the browser store a session cookie.
  if (!cookie.is_session()) params["expires"] = cookie.expires;
  return params;
}

Hr check_cookie(const Cookie& cookie) {
  if (cookie.name.empty() || cookie.domain.empty()) return E_INVALIDARG;
  for (const std::string* text : {&cookie.name, &cookie.value, &cookie.domain, &cookie.path}) {
    for (const char c : *text) {
      // The cast matters where char is signed: the UTF-8 byte 0xC3 would read as -61 and be
      // refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return E_INVALIDARG;
    }
  }
  if (cookie.same_site != "None" && cookie.same_site != "Lax" && cookie.same_site != "Strict") return E_INVALIDARG;
  // Browsers reject SameSite=None without Secure, so it is refused here, where the caller gets an
  // error at once.
  if (cookie.same_site == "None" && !cookie.is_secure) return E_INVALIDARG;
  // Apart from the session marker -1, an expiry must be finite and above zero; 0, -5, NaN and
  // infinity are all refused.
  if (cookie.expires != -1.0 && !(std::isfinite(cookie.expires) && cookie.expires > 0)) return E_INVALIDARG;
  if (!cookie.path.starts_with('/')) return E_INVALIDARG;
  return S_OK;
}

Result<Cookie> ProfileCookies::CreateCookie(std::string name, std::string value, std::string domain,
                                            std::string path) {
  Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  // The default is filled in before the check, which would refuse an empty path.
  cookie.path = path.empty() ? std::string("/") : std::move(path);
  if (const Hr hr = check_cookie(cookie); hr.failed()) return std::unexpected(hr);
  return cookie;
}

Result<Cookie> ProfileCookies::CopyCookie(const Cookie& cookie) { return cookie; }

// S_OK means the change was sent, not that the browser accepted it; a later refusal surfaces
// through GetCookies.
Hr ProfileCookies::AddOrUpdateCookie(Cookie cookie) {
  if (disposed_ || connection_.ended()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (const Hr hr = check_cookie(cookie); hr.failed()) return hr;
  write("Network.setCookie", set_cookie_params(cookie).dump());
  return S_OK;
}

Hr ProfileCookies::DeleteCookie(const Cookie& cookie) {
  if (disposed_ || connection_.ended()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Only what identifies the cookie is needed, so check_cookie's rules for value, expiry and
  // SameSite do not apply.
  if (cookie.name.empty() || cookie.domain.empty()) return E_INVALIDARG;
  write("Network.deleteCookies",
        nlohmann::json{{"name", cookie.name}, {"domain", cookie.domain}, {"path", cookie.path}}.dump());
  return S_OK;
}

Hr ProfileCookies::DeleteAllCookies() {
  if (disposed_ || connection_.ended()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  write("Network.clearBrowserCookies", "");
  return S_OK;
}

// Every change goes through here so that it is counted. With two changes out and a read waiting,
// the first reply lowers the count to 1 and the read stays; the second brings it to 0 and sends
// it.
void ProfileCookies::write(std::string_view method, std::string params) {
  ++writes_outstanding_;
  std::weak_ptr<ProfileCookies> weak = weak_from_this();
  connection_.send(session_, method, params, [weak](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self) return;
    --self->writes_outstanding_;
    if (!reply.ok) self->write_refused_ = true;
    // The count is tested again before each read, and a read leaves the queue before it is sent.
    while (self->writes_outstanding_ == 0 && !self->waiting_reads_.empty()) {
      Read read = std::move(self->waiting_reads_.front());
      self->waiting_reads_.pop_front();
      self->send_read(std::move(read));
    }
  });
}

Hr ProfileCookies::GetCookies(std::string uri, GetCookiesCompleted completed) {
  if (!completed) return E_POINTER;
  // A disposed profile is no error here, unlike for changes: send_read() answers it with an empty
  // list.
  if (!disposed_ && connection_.ended()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  Read read{std::move(uri), std::move(completed)};
  if (writes_outstanding_ > 0) {
    waiting_reads_.push_back(std::move(read));
  } else {
    send_read(std::move(read));
  }
  return S_OK;
}

void ProfileCookies::send_read(Read read) {
  if (disposed_) {
    // Answered on the loop, as every completion is: a session that no longer exists would fail the read.
    connection_.send("", "Browser.getVersion", "", [completed = std::move(read.completed)](cdp::Reply) mutable {
      completed(S_OK, {});
    });
    return;
  }
  // Taking the flag also clears it, so one refusal fails one read. If several reads were waiting,
  // the first fails and the others report what the browser answers.
  const bool refused = std::exchange(write_refused_, false);
  // An empty address asks for all cookies, any other for those that apply to that URL.
  const bool all = read.uri.empty();
  const std::string params = all ? std::string() : nlohmann::json{{"urls", {read.uri}}}.dump();
  connection_.send(session_, all ? "Network.getAllCookies" : "Network.getCookies", params,
                   [completed = std::move(read.completed), refused](cdp::Reply reply) mutable {
                     // A read that is to fail is still sent, so its completion arrives with a
                     // reply like any other and never from inside GetCookies.
                     if (!reply.ok || refused) return completed(E_FAIL, {});
                     auto cookies = cookies_of_answer(reply.result);
                     if (!cookies) return completed(E_FAIL, {});
                     completed(S_OK, std::move(*cookies));
                   });
}

}  // namespace nomvel::platform::webview2::chromium
