/*
 * Carries caption layouts, tab presentations and return layouts to the chrome on the UI thread.
 * Each method first turns the window number into a webview label, and without one it posts
 * nothing. The two methods with a callback say at once whether an answer will follow; they wrap
 * the callback so that the posted check and the chrome cannot both call it.
 */
#include "nomvel/desktop/window_chrome_port.hpp"

#include <mutex>
#include <utility>

namespace nomvel::desktop {

namespace {

// A callback that is called at most once, by whichever side gets to it first.
template <class Callback, class Answer>
class CalledOnce {
 public:
  explicit CalledOnce(Callback callback) : callback_(std::move(callback)) {}
  void operator()(Answer answer) {
    Callback taken;
    {
      std::lock_guard lock(mutex_);
      // The callback is taken out under the lock and called after it, so it may come back to this
      // object without a deadlock. Later calls find the slot empty.
      taken = std::exchange(callback_, nullptr);
    }
    if (taken) taken(answer);
  }

 private:
  std::mutex mutex_;
  Callback callback_;
};

// Posts `check` to the UI thread with a once-only view of `callback`; when the check was not handed to the chrome
// there, the callback gets `refused`. False when the post was refused (the callback is then released uncalled).
template <class Callback, class Answer, class Check>
bool post_check(ChromeWindowHost& host, Callback callback, Answer refused, Check check) {
  // Shared by the posted task and the callback given to the check, because the chrome may answer
  // after the task has ended.
  auto once = std::make_shared<CalledOnce<Callback, Answer>>(std::move(callback));
  return host.post_to_main_thread([once, refused, check = std::move(check)] {
    // A check that has answered already and then reports no hand-over does no harm: the second
    // call finds the slot empty.
    if (check(Callback([once](Answer answer) { (*once)(answer); })) != kCheckHandedToChrome) (*once)(refused);
  });
}

}  // namespace

// The projection must describe the same item and url as the request around it. A projection
// without a url is refused even when committed_url is empty.
bool presentation_is_consistent(const app::PresentationRequest& request) {
  return request.projection.id == request.item.to_string() && request.projection.url &&
         *request.projection.url == request.committed_url;
}

bool WindowChromePort::place_window_chrome(std::uint64_t window, const core::SplitRect& chrome, bool sidebar_on_right,
                                           bool has_content) {
  auto label = host_->webview_label_for_window(window);
  if (!label) return false;
  // The task takes its own copy of the label and layout, since it can run after this method has
  // returned.
  return host_->post_to_main_thread(
      [host = host_, label = std::move(*label), layout = CaptionLayout{chrome, sidebar_on_right, has_content}] {
        host->apply_caption_layout(label, layout);
      });
}

std::uint8_t WindowChromePort::present_tab_to_chrome(std::uint64_t window, const app::PresentationRequest& request,
                                                     app::PresentationCallback callback) {
  // Nothing is posted for a refused request, and the callback stays uncalled; the returned code is
  // the whole answer.
  if (!presentation_is_consistent(request)) return app::kPresentationNotApplied;
  auto label = host_->webview_label_for_window(window);
  if (!label) return app::kPresentationNotApplied;
  const bool posted = post_check(
      *host_, std::move(callback), std::uint8_t{0},
      [host = host_, label = std::move(*label), request](app::PresentationCallback once) {
        return host->evaluate_tab_presentation(label, request, std::move(once));
      });
  // kPresentationFollows promises an answer through the callback. After a refused post the
  // callback is gone, so the code has to say so itself.
  return posted ? app::kPresentationFollows : app::kPresentationNotApplied;
}

std::uint8_t WindowChromePort::present_return_layout(std::uint64_t window, std::uint64_t revision,
                                                     const ipc::ItemsState& layout,
                                                     app::ReturnLayoutCompletion completion) {
  auto label = host_->webview_label_for_window(window);
  if (!label) return app::kPresentationNotApplied;
  const bool posted = post_check(
      *host_, std::move(completion), false,
      [host = host_, label = std::move(*label), revision, layout](app::ReturnLayoutCompletion once) {
        return host->project_browser_return(label, revision, layout, std::move(once));
      });
  return posted ? app::kPresentationFollows : app::kPresentationNotApplied;
}

}  // namespace nomvel::desktop
