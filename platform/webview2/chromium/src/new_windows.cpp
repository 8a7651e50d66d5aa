/*
 * Carries a page's request for a new window to one decision. The args object runs its callback
 * from handlers_done(), or later from the deferral a handler took; both go through decide().
 * PopupAddresses joins a request and its popup by opener in either order: the first to come is
 * stored, the second takes it out. The script makes links opened aside arrive as ordinary
 * window.open requests.
 */
#include "new_windows.hpp"

#include <algorithm>

namespace nomvel::platform::webview2::chromium {
namespace {

class NewWindowDeferral final : public Deferral {
 public:
  explicit NewWindowDeferral(std::function<void()> complete) : complete_(std::move(complete)) {}
  Hr Complete() override {
    if (!complete_) return E_UNEXPECTED;
    // Moved out and emptied before the call, since a moved-from function has no defined content: a
    // second Complete(), even one made from within the callback, gets E_UNEXPECTED.
    auto complete = std::move(complete_);
    complete_ = nullptr;
    complete();
    return S_OK;
  }

 private:
  std::function<void()> complete_;
};

}  // namespace

Result<std::shared_ptr<Deferral>> NewWindowArgs::GetDeferral() {
  if (deferred_) return std::unexpected(E_UNEXPECTED);
  deferred_ = true;
  // The deferral's callback owns the args, so they stay alive after the raise until it is
  // completed or dropped.
  auto self = std::static_pointer_cast<NewWindowArgs>(shared_from_this());
  return std::make_shared<NewWindowDeferral>([self] { self->decide(); });
}

void NewWindowArgs::handlers_done() {
  if (!deferred_) decide();
}

void NewWindowArgs::decide() {
  if (decided_once_) return;
  decided_once_ = true;
  decided_(*this);
}

std::string_view link_aside_world_script() {
  // On the window as the event bubbles, after the page's own handlers: a page that prevented the default keeps the
  // click. The click is the person's, so the window it asks for carries their activation.
  return R"script((() => {
  const aside = (event) => {
    if (!event.isTrusted || event.defaultPrevented) return;
    const middle = event.type === 'auxclick' && event.button === 1;
    const modified = event.type === 'click' && event.button === 0 && (event.ctrlKey || event.shiftKey || event.metaKey);
    if (!middle && !modified) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!link || link.hasAttribute('download') || !/^https?:$/.test(link.protocol)) return;
    event.preventDefault();
    window.open(link.href, '_blank', 'noopener');
  };
  addEventListener('click', aside);
  addEventListener('auxclick', aside);
})();)script";
}

std::optional<std::string> PopupAddresses::asked(const std::string& opener, Request request, Clock::time_point now) {
  // Finds the oldest waiting popup of this opener: with p1 and then p2 waiting, the first request
  // gets p1 and the next one p2.
  const auto waiting = std::ranges::find(waiting_, opener, &std::pair<std::string, std::string>::first);
  if (waiting == waiting_.end()) {
    asked_.insert_or_assign(opener, Asked{std::move(request), now});
    return std::nullopt;
  }
  std::string popup = std::move(waiting->second);
  waiting_.erase(waiting);
  return popup;
}

std::optional<PopupAddresses::Request> PopupAddresses::attached(const std::string& opener, const std::string& popup,
                                                                Clock::time_point now) {
  const auto found = asked_.find(opener);
  if (found != asked_.end()) {
    Asked asked = std::move(found->second);
    asked_.erase(found);
    // The boundary still counts as fresh: with a limit of 2000 ms, a request 2000 ms old is paired
    // and one of 2001 ms is dropped, its popup then waiting for the next request.
    if (now - asked.at <= stale_after_) return std::move(asked.request);
  }
  waiting_.emplace_back(opener, popup);
  return std::nullopt;
}

void PopupAddresses::settled(const std::string& popup) {
  std::erase_if(waiting_, [&](const auto& entry) { return entry.second == popup; });
}

void PopupAddresses::gone(const std::string& target) {
  asked_.erase(target);
  std::erase_if(waiting_, [&](const auto& entry) { return entry.first == target || entry.second == target; });
}

}  // namespace nomvel::platform::webview2::chromium
