#include "new_windows.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

class NewWindowDeferral final : public Deferral {
 public:
  explicit NewWindowDeferral(std::function<void()> complete) : complete_(std::move(complete)) {}
  Hr Complete() override {
    if (!complete_) return E_UNEXPECTED;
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

}  // namespace nomvel::platform::webview2::chromium
