#pragma once
// The deferral of a request a view decides (a download, an authentication challenge, a certificate error): the
// request is answered exactly once, when the handlers returned without taking the deferral, when the deferral
// completes, or, when it is dropped uncompleted, with the request's refusing default.

#include <functional>
#include <memory>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// Holds the one answer of a request. `answer(refused)` runs at most once.
class DecisionPoint {
 public:
  explicit DecisionPoint(std::function<void(bool refused)> answer) : answer_(std::move(answer)) {}
  DecisionPoint(const DecisionPoint&) = delete;
  DecisionPoint& operator=(const DecisionPoint&) = delete;

  // The deferral of the arguments, which `keep` keeps alive while it is held: one, taken at most once (a second
  // call while it is held answers the same one, after it answers E_UNEXPECTED).
  Result<std::shared_ptr<Deferral>> deferral(std::shared_ptr<void> keep);
  // After the handlers ran: decides now unless a deferral was taken.
  void handlers_done() {
    if (!deferred_) decide(false);
  }
  void decide(bool refused) {
    if (decided_ || !answer_) return;
    decided_ = true;
    auto answer = std::move(answer_);
    answer_ = nullptr;
    answer(refused);
  }
  bool decided() const { return decided_; }

 private:
  std::function<void(bool refused)> answer_;
  std::weak_ptr<Deferral> held_;
  bool deferred_ = false;
  bool decided_ = false;
};

namespace decision_detail {
class PointDeferral final : public Deferral {
 public:
  PointDeferral(std::shared_ptr<void> keep, DecisionPoint& point) : keep_(std::move(keep)), point_(point) {}
  ~PointDeferral() override {
    if (!completed_) point_.decide(true);
  }
  PointDeferral(const PointDeferral&) = delete;
  PointDeferral& operator=(const PointDeferral&) = delete;
  Hr Complete() override {
    if (completed_) return E_UNEXPECTED;
    completed_ = true;
    point_.decide(false);
    return S_OK;
  }

 private:
  std::shared_ptr<void> keep_;
  DecisionPoint& point_;
  bool completed_ = false;
};
}  // namespace decision_detail

inline Result<std::shared_ptr<Deferral>> DecisionPoint::deferral(std::shared_ptr<void> keep) {
  if (auto held = held_.lock()) return held;
  if (deferred_) return std::unexpected(E_UNEXPECTED);
  deferred_ = true;
  std::shared_ptr<Deferral> made = std::make_shared<decision_detail::PointDeferral>(std::move(keep), *this);
  held_ = made;
  return made;
}

}  // namespace nomvel::platform::webview2::chromium
