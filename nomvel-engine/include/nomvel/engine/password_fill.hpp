#pragma once
// Filling a saved sign-in into a content view's page. The desktop first prepares a fill, which registers a pending
// fill for the view under a fresh token and reports the page's HTTPS origin; it then fetches the credential for that
// origin and hands it to `fill_password_in_view`, which takes the pending fill back, checks nothing changed, and
// runs a short DevTools protocol exchange: read the frame tree, create an isolated script world in the main frame,
// and evaluate the engine's fixed fill function there. The page's own scripts never see the function, and the
// function refuses anything but one visible password field in a same-origin HTTPS form. The outcome is one byte,
// given once to the desktop's reply. Every text that carries the user name or the password is zeroed before release.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/password_lease.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}
namespace nomvel::core {
struct CertificateExceptionList;
}

namespace nomvel::engine {

class EngineHost;
class ViewCell;
struct CommittedSiteRecord;
struct Stage;

enum FillOutcome : std::uint8_t {
  kFillFailed = 0,
  kFillStale = 1,
  kFillNoField = 2,
  kFillNoScriptWorld = 3,
  kFillNotEncoded = 4,
  kFillFilled = 5,
};

inline constexpr std::size_t kPendingPasswordFillLimit = 8;
inline constexpr std::chrono::seconds kPendingPasswordFillLifetime{30};
inline constexpr std::chrono::milliseconds kPasswordFillTimeout{5'000};
// A DevTools answer longer than this counts as failed.
inline constexpr std::size_t kPasswordFillAnswerLimit = 65'536;
inline constexpr std::size_t kPasswordFillUrlLimit = 16'384;
inline constexpr std::size_t kPasswordFillFrameIdLimit = 256;
inline constexpr std::string_view kPasswordFillWorldPrefix = "nomvel-password-fill-";

// The window that asks for fills: its token is compared by identity, and it says whether it still wants the answer.
struct PasswordFillRequester {
  std::function<bool()> still_wanted;
};
using SharedFillRequester = std::shared_ptr<const PasswordFillRequester>;

// What the readiness rule looks at: the view's event target, its document, its per-document record, the profile's
// site list and the stages that present it.
struct PasswordFillReadiness {
  std::shared_ptr<std::atomic<bool>> event_target;
  std::shared_ptr<ViewCell> cell;
  bool requires_committed_document = true;
  // `view_liveness_epoch` and the committed epoch at preparation.
  std::uint64_t epoch = 0;
  std::uint64_t committed_epoch = 0;
  std::shared_ptr<CommittedSiteRecord> site_record;
  // Set while the per-document record holds a notice for the page.
  std::shared_ptr<std::atomic<bool>> notice;
  std::shared_ptr<const core::CertificateExceptionList> site_list;
  std::vector<std::shared_ptr<BorrowCell<Stage>>> stages;
  // Where the host presents its views itself, on no stage: whether the view is shown in a window now. Set, it
  // decides in the stages' place.
  std::function<bool()> shown_in_window;
};

struct PendingPasswordFill {
  // Two ULIDs, 52 characters.
  std::string token;
  std::array<std::uint64_t, 2> request_id{};
  ViewKey view;
  // Not a holder: a fill waiting for the person must not keep a closed tab's web view, and so its browser, alive.
  std::weak_ptr<platform::webview2::WebView> web_view;
  std::string origin;
  SharedFillRequester requester;
  platform::Clock::time_point deadline;
  PasswordFillReadiness readiness;
};

struct PasswordCredential {
  std::string origin;
  vault::SecretText user_name;
  vault::SecretText password;
};

// What the desktop names when it fills.
struct PasswordFillRequest {
  std::string token;
  std::array<std::uint64_t, 2> request_id{};
  SharedFillRequester requester;
};

struct PasswordFillReply {
  std::move_only_function<void(std::uint8_t)> answer;
  std::function<bool()> still_wanted;
};

// What the host's caller knows of the requester and the view when it asks for a fill.
struct PasswordFillPreparation {
  std::array<std::uint64_t, 2> request_id{};
  SharedFillRequester requester;
  bool requester_registered = false;
  // The requester's fill-allowed flag, and the view registered as a browser view whose presentation allows a fill.
  bool fill_allowed = false;
  bool browser_view = false;
  ViewKey view;
  PasswordFillReadiness readiness;
};

struct PreparedPasswordFill {
  std::string token;
  std::string origin;
};
// Refusals: 0 an unregistered requester or 8 pending fills, 1 a view that is not live, ready and shown, 3 a committed
// URL without an HTTPS origin.
using PasswordFillPrepared = std::variant<PreparedPasswordFill, std::uint8_t>;
PasswordFillPrepared prepare_password_fill(EngineHost& host, PasswordFillPreparation preparation,
                                           platform::Clock::time_point now);

// The readiness rule: before the deadline, the event target alive, the prepared document still committed, the
// per-document record free, clear and without a notice, the site not in the profile's list, and the view shown on one
// of its stages.
bool password_fill_ready(const PendingPasswordFill& fill, platform::Clock::time_point now);

// The ASCII origin of an HTTPS URL of at most 16,384 bytes with a host, a port (given or the default) and no user
// name or password; none otherwise.
std::optional<std::string> password_fill_origin(std::string_view url);

// Two fresh ULIDs, concatenated.
std::string new_password_fill_token();

// The thread's pending fills by view: insertion refuses at 8 pending (a view's earlier pending fill is replaced).
bool insert_pending_password_fill(PendingPasswordFill fill);
std::optional<PendingPasswordFill> take_pending_password_fill(ViewKey view);
std::size_t pending_password_fill_count();

// Takes the view's pending fill and runs the exchange; the reply comes later, or at once when no exchange starts.
// `now` is the thread's monotonic clock.
void fill_password_in_view(EngineHost& host, const PasswordFillRequest& request, ViewKey view,
                           PasswordCredential credential, PasswordFillReply reply, platform::Clock::time_point now);

// The exchange itself on the view's web view, once the pending fill matched.
void run_password_fill(std::shared_ptr<platform::webview2::WebView> web_view, PasswordCredential credential,
                       PasswordFillReply reply);

// The parameter text of the evaluation: {"expression":<the fill expression as a JSON string>,"contextId":<id>,
// "returnByValue":true,"userGesture":false}; none when a text of the credential is not well-formed UTF-8. Every
// intermediate text is zeroed before it is released.
std::optional<vault::SecretText> password_fill_evaluation_params(const PasswordCredential& credential,
                                                                 std::int64_t context_id);

// The fill function's text, evaluated as "(" + text + ")(origin, user name, password)".
std::string_view password_fill_function();

// ---- the vault's calls about a tab --------------------------------------------------------------------------------

// "matches" reads the tab's page: the fill is prepared for it under a fresh token, its requester the page lease the
// shell granted, so that a fill for a page that is no longer in front is never finished.
using PasswordFillPageAnswer = std::expected<PreparedPasswordFill, std::uint8_t>;
struct PasswordFillPageRead {
  ViewKey view;
  ViewKey profile;
  vault::PasswordLease page_lease;
  // Answered once: the origin and token, or a refusal code of `prepare_password_fill` (`kFillStale` too for a revoked
  // lease, another profile's view or a view that is not polled for sign-ins; `kFillFailed` when it never ran).
  std::shared_ptr<base::OneShotSlot<PasswordFillPageAnswer>> reply;
};
// A tab not shown in its window yet (its window's layout that names it has not come) keeps the read until it is:
// the chrome asks once for each address a tab settles on, and a refusal would leave the vault without a fill for
// the page. A later read of the same tab answers the one it keeps stale.
void read_password_fill_page_task(EngineHost& host, PasswordFillPageRead request, platform::Clock::time_point now);
// The view is shown again: the page read it kept, if any, is read now.
void read_kept_password_fill_page(EngineHost& host, ViewKey view, platform::Clock::time_point now);

// "fill" fills the page with the vault's login under the token the page read gave.
struct PasswordFormFill {
  ViewKey view;
  std::string token;
  PasswordCredential credential;
  vault::PasswordLease page_lease;
  // Answered once with a `FillOutcome`.
  std::shared_ptr<base::OneShotSlot<std::uint8_t>> reply;
};
void fill_password_form_task(EngineHost& host, PasswordFormFill request, platform::Clock::time_point now);

}  // namespace nomvel::engine
