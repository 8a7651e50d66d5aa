#pragma once
// Work's agent contexts: the browsing contexts Work drives through the engine's agent side, each a view of its own in
// a private profile that belongs to Work alone. Retiring a context closes it and then erases its profile's data, so
// nothing a Work context saw outlives it. The profiles come from a small pool made once per program (one for each
// context the engine may hold at a time): the engine remembers every profile it erased, and a fresh profile per
// context would grow that memory without bound.
//
// The contexts are also the shell's agent browser lifecycle owner: while one is open the shell gives Work no page
// lane, and at the shell's shutdown every context still open is retired and the owner proves, within the shutdown's
// deadline, that each one ended and its data went.
//
// Calls come from any thread; the engine answers on its UI thread, where the callbacks run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_frame.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {
class EnginePort;
}

namespace nomvel::desktop {

// One action's command as the page runtime takes it: the command of the look it was prepared against, which the
// action's world reads the page with first (so that the runtime there knows the page's nodes), the bound of that
// reply, and the action made against the page as that world read it: none when the page no longer reads as the look
// did (the action is then not sent), else the encoded action. It runs on the engine's UI thread.
struct PageActionCommand {
  std::string look;
  std::size_t look_limit = 0;
  std::function<std::optional<std::string>(std::string_view reply)> action;
};

class WorkAgentContexts final : public app::AgentLifecycleOwner {
 public:
  using Built = std::function<void(std::optional<engine::ViewKey> context)>;
  // Where the page landed, or the engine's answer code when it did not (`engine::kAgentStale` for a context whose
  // page was lost, `engine::kAgentNativeFailure` for a navigation its loss ended, for example).
  using Landed = std::function<void(std::expected<std::string, std::uint8_t> location)>;
  using Retired = std::function<void(bool data_erased)>;
  // The context's page was lost with its renderer or its browser: it takes no further navigation, and its holder
  // retires it (which still erases its data). Heard once per context, on the engine's UI thread.
  using Lost = std::function<void(const engine::ViewKey& context)>;

  explicit WorkAgentContexts(platform::Clock& clock);
  ~WorkAgentContexts() override;
  WorkAgentContexts(const WorkAgentContexts&) = delete;
  WorkAgentContexts& operator=(const WorkAgentContexts&) = delete;

  // The engine whose agent side the contexts open on; the first one attached stays. False when the engine's one
  // agent-side slot was already taken or closed.
  bool attach(std::shared_ptr<engine::EnginePort> engine);

  // Builds a context in a free Work profile: `built` hears its key, or none when it was refused, and `lost` hears of
  // the context's loss should it come. False (and `built` not called) when no engine is attached, every profile is in
  // use, or the contexts are closed.
  bool open(Built built, Lost lost = {});
  // Navigates an open context to a web page: `landed` hears where it landed, or none when the engine refused.
  bool navigate(const engine::ViewKey& context, std::string url, Landed landed);
  // Closes the context and erases its profile's data; `retired` hears whether the data went. Its profile is free
  // again only once that is known.
  bool retire(const engine::ViewKey& context, Retired retired = {});

  // Contexts open or still retiring.
  std::size_t held() const;
  // Whether the engine told of the open context's loss.
  bool lost(const engine::ViewKey& context) const;
  // Where the open context's page is, as the engine last told: empty before its first landing.
  std::string location(const engine::ViewKey& context) const;

  // Why a look at a context's page gave no answer: the context is not open (or its view is gone), or its page gave
  // none (the engine refused the call, the page failed it, or its answer was over the limit or not a text).
  static constexpr std::uint8_t kLookNoContext = 1;
  static constexpr std::uint8_t kLookNoAnswer = 2;
  using Looked = std::function<void(std::expected<std::string, std::uint8_t> answer)>;
  // One look at an open context's page, on the engine's UI thread: its page runtime is installed in a fresh private
  // world of the page and handed `command`, and `looked` hears the runtime's text answer (at most `limit` bytes) or
  // why there is none, exactly once, on the UI thread (or, when the loop or the host drops the look unrun, wherever
  // it is dropped). False (and `looked` not called) when the context is not open or was lost.
  bool look(const engine::ViewKey& context, std::string command, std::size_t limit, Looked looked);

  // Why an action on a context's page has no verdict: the context is not open (or its view is gone), nothing of the
  // action reached the page (a call failed or the runtime's answer was unreadable before any input event went out),
  // or the relay broke after one of its input events was sent, so the action may have happened.
  static constexpr std::uint8_t kActNoContext = 1;
  static constexpr std::uint8_t kActNotCarriedOut = 2;
  static constexpr std::uint8_t kActUnverified = 3;
  // The page read again before the action is not the page of the look the action was prepared against.
  static constexpr std::uint8_t kActPageChanged = 4;
  using Acted = std::function<void(std::expected<std::string, std::uint8_t> verdict)>;
  // One action on an open context's page, on the engine's UI thread: the page runtime is installed in a fresh private
  // world, reads the page with the look's command and, when the page reads as the look did, has its preparation
  // handed the action made against that reading; the pointer and key events the runtime then proposes go to the page
  // through the engine's relay. `acted` hears the runtime's verdict text (a fault word or the evidence of where the
  // action was carried out, at most 512 bytes) or why there is none, exactly once, as a look's answer is heard. False
  // (and `acted` not called) when the context is not open or was lost.
  bool act(const engine::ViewKey& context, PageActionCommand command, Acted acted);

  // Why a screenshot of a context's page has no image: the context is not open (or its view is gone), the capture
  // gave none (the view's size could not be read or changed, too many captures or decodes were running, or the
  // capture or its decoding failed), or it gave none within its time.
  static constexpr std::uint8_t kShotNoContext = 1;
  static constexpr std::uint8_t kShotNoImage = 2;
  static constexpr std::uint8_t kShotTimedOut = 3;
  using Shot = std::function<void(std::expected<engine::WorkFrame, std::uint8_t> image)>;
  // One screenshot of an open context's page, on the engine's UI thread: everything its view shows, as the engine's
  // semantic capture crops and shrinks it (a PNG within 320 × 240 pixels). `shot` hears the image or why there is
  // none exactly once, as a look's answer is heard, and at the latest `within` after the UI thread took the call.
  // False (and `shot` not called) when the context is not open or was lost.
  bool screenshot(const engine::ViewKey& context, std::chrono::milliseconds within, Shot shot);

  // Shows an open context's page to the person: its own view leaves its hidden container for a window of its own
  // over the program, titled kPresentedTitlePrefix and `host`, and takes the keyboard, so what the person does there
  // (a sign-in, a check) happens in the context's own session, on its page. The window is an ordinary one the person
  // may resize (the page follows its size) and close: closing it puts the page back out of sight as `withdraw` does
  // and `closed` hears so, once, on the UI thread (the person handed the page back). `shown` hears once, on the UI
  // thread, whether the page is shown. False (and neither called) when the context is not open or was lost, or is
  // shown already.
  using Shown = std::function<void(bool shown)>;
  using Closed = std::function<void()>;
  bool present(const engine::ViewKey& context, std::string_view host, Shown shown, Closed closed = {});
  // Moves a shown page back out of sight into its hidden container as it was, and its window goes; nothing for a page
  // not shown (`closed` is then not heard). Retiring a context withdraws its page first.
  void withdraw(const engine::ViewKey& context);
  // Whether the context's page is shown to the person (from its `present` until its withdrawal or its window's close).
  bool presented(const engine::ViewKey& context) const;
  static constexpr std::string_view kPresentedTitlePrefix = "Work page for you: ";
  // The window's first size: at least this, or the view's own size when larger, within the screen's work area.
  static constexpr std::int32_t kPresentedMinWidth = 1'024;
  static constexpr std::int32_t kPresentedMinHeight = 768;

  bool active() override;
  // Opens no context from now on, retires every open one and waits until each ended: true when all ended and their
  // data went before the deadline.
  bool prove_complete_cleanup(platform::Clock::time_point deadline) override;

  struct Shared;

 private:
  platform::Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

// A rectangle on the screen, in pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
// Where the window of a page shown to the person first opens: as large as the view it shows and at least
// kPresentedMinWidth × kPresentedMinHeight, cut to the work area and centred in it; an empty work area (none known)
// leaves the size uncut at the area's corner.
ScreenRect presented_page_placement(std::int32_t view_width, std::int32_t view_height, const ScreenRect& work_area);

}  // namespace nomvel::desktop
