#include "bootstrap_window.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "view_window.hpp"
#include "views.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A page opened titled waits only for its document: asked again soon, it is withdrawn a frame after it is parsed.
constexpr auto kTitleEvery = 25ms;
constexpr int kTitleAttempts = 200;   // 5 s
constexpr int kBlankAttempts = 40;    // 1 s
constexpr int kSearchAttempts = 200;  // every 25 ms: 5 s
constexpr int kRetitleEvery = 40;     // searches: 1 s

struct Withdrawal {
  UiLoop& loop;
  cdp::Connection& connection;
  win32::X11Display* display;
  unsigned long browser_pid;
  std::string session;
  std::string token;
  std::weak_ptr<const void> owner;
  std::function<void()> done;
};

void finish(const std::shared_ptr<Withdrawal>& job) {
  if (job->owner.expired() || !job->done) return;
  auto done = std::move(job->done);
  job->done = nullptr;
  done();
}

void find(std::shared_ptr<Withdrawal> job, int attempt);

// The title is set once the page's own document has been parsed, or that document's title would replace it (the page
// first holds the empty initial document, its address still to come; a page that stays blank is titled after a
// second all the same). The page itself waits up to one interval for its document to be parsed, and answers at once
// when it is: asked again every interval, a page parsed just after an asking waited out the whole interval. A page
// whose document goes meanwhile answers with an error, and the next document is asked at once.
void title(std::shared_ptr<Withdrawal> job, int attempt, int searched) {
  if (job->owner.expired()) return;
  if (job->connection.ended()) return finish(job);
  const std::string blank = attempt < kBlankAttempts ? " || location.href === 'about:blank'" : "";
  const std::string script =
      "new Promise((done) => { const parsed = () => !(document.readyState === 'loading'" + blank +
      "); const name = () => { document.title = " + Json(job->token).dump() +
      "; done(true); }; if (parsed()) return name(); "
      "document.addEventListener('DOMContentLoaded', () => parsed() ? name() : done(false), { once: true }); "
      "setTimeout(() => done(false), " +
      std::to_string(std::chrono::milliseconds(kTitleEvery).count()) + "); })";
  const Json params{{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  job->connection.send(job->session, "Runtime.evaluate", params.dump(), [job, attempt, searched](cdp::Reply reply) {
    if (job->owner.expired()) return;
    const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
    const bool titled = answer.is_object() && answer.value("result", Json::object()).value("value", Json()) == true;
    if (titled) return find(job, searched);
    if (attempt >= kTitleAttempts || job->connection.ended()) return finish(job);
    // An answer of "not yet" came after the page's own wait; a refused one (its document went) is asked again soon.
    job->loop.start_timer(reply.ok ? 0ms : 1ms, [job, attempt, searched] { title(job, attempt + 1, searched); });
  });
}

// Withdrawn only once mapped: a window still waiting for the window manager to map it would be mapped after all. A
// window that does not show the title for a while is titled again, in case a late document of the page replaced it.
void find(std::shared_ptr<Withdrawal> job, int attempt) {
  if (job->owner.expired()) return;
  ::Display* dpy = xlib_display(job->display);
  const unsigned long window = find_browser_window(job->display, job->token, job->browser_pid);
  // The browser may close the window between the search and the withdrawal.
  bool withdrawn = false;
  (void)job->display->trapped([&] {
    XWindowAttributes attributes{};
    if (window != 0 && XGetWindowAttributes(dpy, window, &attributes) != 0 && attributes.map_state != IsUnmapped) {
      XWithdrawWindow(dpy, window, XScreenNumberOfScreen(attributes.screen));
      withdrawn = true;
    }
  });
  if (withdrawn) return finish(job);
  if (attempt >= kSearchAttempts) return finish(job);
  job->loop.start_timer(25ms, [job, attempt] {
    if ((attempt + 1) % kRetitleEvery == 0) return title(job, 0, attempt + 1);
    find(job, attempt + 1);
  });
}

}  // namespace

std::string bootstrap_window_token() {
  std::random_device random;
  char salt[17];
  std::snprintf(salt, sizeof salt, "%08x%08x", random(), random());
  return "nomvel-bootstrap-" + std::to_string(::getpid()) + "-" + salt;
}

std::string titled_bootstrap_url(std::string_view url, std::string_view token) {
  constexpr std::string_view kHtmlText = "data:text/html,";
  if (!url.starts_with(kHtmlText)) return std::string(url);
  return std::string(kHtmlText) + "<title>" + std::string(token) + "</title>" +
         std::string(url.substr(kHtmlText.size()));
}

void withdraw_bootstrap_window(UiLoop& loop, cdp::Connection& connection, win32::X11Display* display, pid_t browser_pid,
                               std::string session, std::string token, std::weak_ptr<const void> owner,
                               std::function<void()> done) {
  if (display == nullptr) {
    loop.post(std::move(done));
    return;
  }
  title(std::make_shared<Withdrawal>(Withdrawal{loop, connection, display, static_cast<unsigned long>(browser_pid),
                                                std::move(session), std::move(token), std::move(owner),
                                                std::move(done)}),
        0, 0);
}

void Views::withdraw_bootstrap(const std::string& session, std::string token) {
  ++withdrawing_;
  std::weak_ptr<Views> weak = weak_from_this();
  std::shared_ptr<NewWindowFocus::Hold> hold = std::move(bootstrap_hold_);
  withdraw_bootstrap_window(loop_, connection_, display_, browser_pid_, session, std::move(token), weak,
                            [weak, hold]() mutable {
                              if (hold) hold->give_focus_back();
                              hold.reset();
                              auto self = weak.lock();
                              if (!self) return;
                              --self->withdrawing_;
                              self->open_next();
                            });
}

void Views::reload_bootstrap(const std::string& session) {
  // Its window stays withdrawn: a reload keeps the page's window, only its document and renderer are new.
  connection_.send(session, "Page.reload", "{}", [](cdp::Reply) {});
}

}  // namespace nomvel::platform::webview2::chromium
