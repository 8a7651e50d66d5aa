/*
 * Serves tab preview images to the panel through a custom address scheme. A request is parsed into
 * window, tab and revision, sent to the shell as a message with a reply channel, and answered from
 * a blocking task that waits for the image. Failures along the way end in the same 404. Until
 * serve_shell has supplied a send function, requests get that answer too.
 */
#include "nomvel/desktop/tab_previews.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

namespace tab_preview_scheme {

// The largest u64, 18446744073709551615, has 20 digits, so a longer text cannot be a canonical
// number.
constexpr std::size_t kMaxDecimalDigits = 20;

// A u64 in its one decimal text: digits only, no leading zero, no overflow.
std::optional<std::uint64_t> canonical_number(std::string_view text) {
  if (text.size() > kMaxDecimalDigits) return std::nullopt;
  return core::read_canonical_decimal(text);
}

}  // namespace tab_preview_scheme

std::optional<TabPreviewAddress> read_tab_preview_request(const host::SchemeRequest& request) {
  using tab_preview_scheme::canonical_number;
  if (request.label != kPanelWebviewLabel || request.method != "GET") return std::nullopt;
  const auto address = url::parse(request.uri);
  if (!address) return std::nullopt;
  const std::string_view path = address->path();
  if (path.size() > kMaxTabPreviewPathBytes || !path.starts_with('/')) return std::nullopt;
  // Starts behind the leading slash. In "/7/ABC" it finds index 2, so the window text is "7" and
  // the item text "ABC".
  const std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto window = canonical_number(path.substr(1, slash - 1));
  const auto item = core::ids::ItemId::parse_canonical(path.substr(slash + 1));
  if (!window || !item) return std::nullopt;
  const auto query = address->query();
  if (!query || query->size() < kMinTabPreviewQueryBytes || query->size() > kMaxTabPreviewQueryBytes ||
      !query->starts_with("v=")) {
    return std::nullopt;
  }
  // The prefix test above guarantees the two characters skipped here; "v=3" gives revision 3,
  // while "v=03" is refused.
  const auto revision = canonical_number(query->substr(2));
  if (!revision) return std::nullopt;
  return TabPreviewAddress{*window, *item, *revision};
}

host::SchemeResponse tab_preview_response(std::optional<std::vector<std::uint8_t>> image) {
  // Begins as a 404 and becomes a 200 only when an image is present; both carry the headers below.
  host::SchemeResponse response{404, "image/jpeg", {}, {}};
  if (image) {
    response.status = 200;
    response.body.assign(image->begin(), image->end());
  }
  response.headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "default-src 'none'; sandbox"}};
  return response;
}

TabPreviewScheme::TabPreviewScheme(BlockingRunner run_blocking, platform::Clock& clock)
    : run_blocking_(std::move(run_blocking)), clock_(clock) {}

void TabPreviewScheme::serve_shell(ShellSend send) {
  std::lock_guard lock(mutex_);
  send_ = std::move(send);
}

void TabPreviewScheme::handle(const host::SchemeRequest& request, host::SchemeResponder respond) const {
  const auto address = read_tab_preview_request(request);
  ShellSend send;
  {
    std::lock_guard lock(mutex_);
    // Copied so that send runs without the mutex, even if serve_shell replaces the original
    // meanwhile.
    send = send_;
  }
  if (!address || !send || !run_blocking_) return respond(tab_preview_response(std::nullopt));
  auto [sender, receiver] = base::make_reply<std::optional<std::vector<std::uint8_t>>>(clock_);
  if (!send(app::preview_image_message(address->window, address->revision, address->item, std::move(sender)))) {
    return respond(tab_preview_response(std::nullopt));
  }
  // The responder is shared with the runner's task, so that a runner that cannot start it still answers.
  auto held = std::make_shared<host::SchemeResponder>(std::move(respond));
  // The task keeps a reference to the clock, which must therefore outlive it.
  const bool started = run_blocking_([held, receiver = std::move(receiver), &clock = clock_]() mutable {
    // The wait is counted from when the task starts, so time spent queued does not shorten it. A
    // timeout becomes a 404.
    auto answer = receiver.recv_until(clock.now() + kTabPreviewWait);
    // Clearing the responder before calling it ensures that only one answer is given.
    if (*held) std::exchange(*held, nullptr)(tab_preview_response(answer ? std::move(*answer) : std::nullopt));
  });
  if (!started && *held) std::exchange(*held, nullptr)(tab_preview_response(std::nullopt));
}

TabPreviewScheme::BlockingRunner tab_preview_blocking_runner() {
  return [](std::move_only_function<void()> task) {
    asio::post(process_blocking_pool(), std::move(task));
    // Reports that the task was handed to the pool, not that it has run.
    return true;
  };
}

host::SchemeHandler tab_preview_scheme_handler(std::shared_ptr<const TabPreviewScheme> scheme) {
  // The handler shares ownership, so the scheme lives at least as long as the handler.
  return [scheme = std::move(scheme)](const host::SchemeRequest& request, host::SchemeResponder respond) {
    scheme->handle(request, std::move(respond));
  };
}

}  // namespace nomvel::desktop
