#pragma once
// A profile's cookie store. Every call goes to a page of the profile (its hidden bootstrap page), whose network
// methods reach that page's own store, the same way for every profile: the browser session's Storage methods, which
// name the store by browser context, failed here to list the default profile's cookies once another profile was
// open.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// A cookie of the protocol's Network.Cookie form; none for a partitioned cookie (a site's cookie kept apart under
// another top-level site), which the layer does not show.
std::optional<Cookie> cookie_of_protocol(const nlohmann::json& cookie);
// The "cookies" list of a Network.getCookies or Network.getAllCookies answer; nullopt when the answer is not one.
std::optional<std::vector<Cookie>> cookies_of_answer(std::string_view result_json);
// Network.setCookie's parameters. A domain without a leading dot makes a cookie of that host alone, which the browser
// takes from an address only (a `domain` parameter always makes a cookie of the domain and its subdomains).
nlohmann::json set_cookie_params(const Cookie& cookie);
// E_INVALIDARG for a cookie the browser would refuse to store: no name or domain, a control character, SameSite
// other than "None", "Lax" or "Strict", SameSite None without Secure, or an expiry that is neither -1 nor a positive
// finite time.
Hr check_cookie(const Cookie& cookie);

class ProfileCookies final : public CookieManager, public std::enable_shared_from_this<ProfileCookies> {
 public:
  ProfileCookies(cdp::Connection& connection, std::string page_session)
      : connection_(connection), session_(std::move(page_session)) {}

  Result<Cookie> CreateCookie(std::string name, std::string value, std::string domain, std::string path) override;
  Result<Cookie> CopyCookie(const Cookie& cookie) override;
  // Sent at once; the browser answers later, and a GetCookies on this manager waits for every write still
  // outstanding. A write the browser refused fails the next GetCookies (E_FAIL), so that a reader never takes the
  // store for what was written.
  Hr AddOrUpdateCookie(Cookie cookie) override;
  Hr DeleteCookie(const Cookie& cookie) override;
  Hr DeleteAllCookies() override;
  Hr GetCookies(std::string uri, GetCookiesCompleted completed) override;

  // The profile's folder was deleted with its browser: nothing is stored, reads list nothing and writes answer
  // ERROR_INVALID_STATE.
  void dispose() { disposed_ = true; }
  bool disposed() const { return disposed_; }
  // Every cookie of the profile (for the clearing of its sites' data), after the writes outstanding.
  void list_all(GetCookiesCompleted completed) { (void)GetCookies({}, std::move(completed)); }

 private:
  struct Read {
    std::string uri;
    GetCookiesCompleted completed;
  };
  void write(std::string_view method, std::string params);
  void send_read(Read read);

  cdp::Connection& connection_;
  std::string session_;
  std::size_t writes_outstanding_ = 0;
  bool write_refused_ = false;
  bool disposed_ = false;
  std::deque<Read> waiting_reads_;
};

}  // namespace nomvel::platform::webview2::chromium
