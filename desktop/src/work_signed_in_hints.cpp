#include "nomvel/desktop/work_signed_in_hints.hpp"

#include <string>
#include <utility>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/site_cookie_probe.hpp"

namespace nomvel::desktop {

namespace {

struct SignedInRelay {
  base::ReplyReceiver<std::vector<bool>> probed;
  base::ReplySender<std::vector<std::uint8_t>> answer;
};

// Polls again each time the probe's end wakes it: the waker holds the relay only while the answer is pending, and
// the sending end gives the waker up when it answers or is dropped, so nothing outlives the probe.
void relay_when_answered(const std::shared_ptr<SignedInRelay>& relay) {
  auto polled = relay->probed.poll(base::ReplyWaker(relay.get(), [relay] { relay_when_answered(relay); }));
  if (!polled) return;  // pending, or closed and `answer` goes with the relay
  std::vector<std::uint8_t> bytes;
  bytes.reserve(polled->size());
  for (const bool present : *polled) bytes.push_back(present ? 1 : 0);
  static_cast<void>(relay->answer.send(std::move(bytes)));
}

class EngineSignedInHints final : public app::work_context::SignedInHintProvider {
 public:
  explicit EngineSignedInHints(std::function<bool(platform::LoopClosure)> post_to_ui)
      : post_to_ui_(std::move(post_to_ui)) {}

  base::ReplyReceiver<std::vector<std::uint8_t>> request_signed_in(core::ids::ProfileId profile,
                                                                   std::vector<std::string> sites) override {
    auto answer = base::make_reply<std::vector<std::uint8_t>>();
    static_cast<void>(post_to_ui_([profile, sites = std::move(sites), sender = std::move(answer.sender)]() mutable {
      auto probed = base::make_reply<std::vector<bool>>();
      // A refused probe drops its sending end unanswered, and the relay then drops `sender`.
      static_cast<void>(engine::post_site_cookie_probe(
          engine::key_of(profile.value()), engine::SiteCookieProbeRequest{std::move(probed.sender), std::move(sites)}));
      relay_signed_in_answer(std::move(probed.receiver), std::move(sender));
    }));
    return std::move(answer.receiver);
  }

 private:
  std::function<bool(platform::LoopClosure)> post_to_ui_;
};

}  // namespace

void relay_signed_in_answer(base::ReplyReceiver<std::vector<bool>> probed,
                            base::ReplySender<std::vector<std::uint8_t>> answer) {
  relay_when_answered(std::make_shared<SignedInRelay>(SignedInRelay{std::move(probed), std::move(answer)}));
}

std::shared_ptr<app::work_context::SignedInHintProvider> engine_signed_in_hints(
    std::function<bool(platform::LoopClosure)> post_to_ui) {
  return std::make_shared<EngineSignedInHints>(std::move(post_to_ui));
}

void install_signed_in_hints(std::function<bool(platform::LoopClosure)> post_to_ui) {
  static_cast<void>(app::work_runtime::set_provider_slot(app::work_context::signed_in_hint_provider_slot(),
                                                         engine_signed_in_hints(std::move(post_to_ui))));
}

}  // namespace nomvel::desktop
