#pragma once
// What clearing browsing data for some sites may name: host and origin texts and the rule for a host lying within a
// domain; and the one-shot completion that delivers the result of an engine clearing operation exactly once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/base/one_shot.hpp"

namespace nomvel::core {

inline constexpr std::size_t kMaxBrowsingDataHostBytes = 253;
inline constexpr std::size_t kMaxOriginTextBytes = 300;
inline constexpr std::size_t kMaxHostUrlBytes = 32768;

// 1 to 253 ASCII bytes: a bracketed IPv6 address, or letters, digits, ".", "-" and "_" without a leading or
// trailing "." or "-" and without "..".
bool is_valid_host_text(std::string_view host);
// The host is the domain or a name below it; leading and trailing dots and ASCII case do not matter. An empty
// domain matches nothing.
bool host_within_domain(std::string_view host, std::string_view domain);
// The origin of an http or https URL whose host lies within the domain.
std::optional<std::string> origin_if_within_domain(std::string_view url_text, std::string_view domain);
// The host of a text of at most 300 bytes that is exactly the serialization of an http or https origin.
std::optional<std::string> origin_host_of_url_text(std::string_view text);
// "https://" + host + "/" when that text is already a URL in its own serialization whose path is "/" and which
// carries no user name or password.
std::optional<std::string> https_url_for_host(std::string_view host);

// The slot that holds the callback waiting for one engine browsing-data operation. The first result delivered
// reaches the callback; later ones are dropped. When the last holder lets go of a completion that never delivered,
// the callback gets `no_result`, so a waiting caller is never left hanging.
template <class Result>
class BrowsingDataCompletion {
 public:
  using Callback = typename base::OneShotSlot<Result>::Receiver;

  static std::shared_ptr<BrowsingDataCompletion> arm(Callback callback, Result no_result) {
    return std::shared_ptr<BrowsingDataCompletion>(
        new BrowsingDataCompletion(std::move(callback), std::move(no_result)));
  }

  ~BrowsingDataCompletion() { slot_.deliver(std::move(no_result_)); }

  BrowsingDataCompletion(const BrowsingDataCompletion&) = delete;
  BrowsingDataCompletion& operator=(const BrowsingDataCompletion&) = delete;

  // True when this result reached the callback.
  bool complete(Result result) { return slot_.deliver(std::move(result)); }

 private:
  BrowsingDataCompletion(Callback callback, Result no_result)
      : slot_(std::move(callback)), no_result_(std::move(no_result)) {}

  base::OneShotSlot<Result> slot_;
  Result no_result_;
};

// Hands the result to the waiting callback if it is still there, then lets go of this holder's completion.
template <class Result>
bool complete_browsing_data(std::shared_ptr<BrowsingDataCompletion<Result>>&& completion, Result result) {
  auto held = std::move(completion);
  return held && held->complete(std::move(result));
}

}  // namespace nomvel::core
