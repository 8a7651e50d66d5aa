#pragma once
// The content blocker's site controls for the focused tab: the site view, the site actions (pause, hide or show a
// saved element, remove it, save a picked element, retry) and the element picker. Each change carries a new
// preference set through compilation, the store and the engine as one transaction per profile; the replies arrive
// on any thread, only fill the profile's transaction entry and wake the shell, which settles them and reports the
// change's token.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::size_t kMaxBlockerSiteProfiles = 64;
// A reply to a site change wakes the shell with this message, the profile's 16 bytes at byte 16.
inline constexpr std::uint8_t kBlockerSiteReplyKind = 156;
inline constexpr std::size_t kBlockerSiteReplyProfileAt = 16;

// What one reply of the store, the compiler or the engine filled in.
namespace blocker_site_result {
struct Loaded {
  SharedSitePreferences preferences;
};
struct LoadFailed {};
// Either of the store's two success codes: the preferences it now holds.
struct Stored {
  SharedSitePreferences preferences;
};
struct ReloadWanted {};
struct SaveRefused {};
struct Installed {};
// The preferences could not be compiled, or the engine did not install them.
struct ApplyFailed {};
// The element the engine read for a picker save; null when it read none.
struct PickerRead {
  std::shared_ptr<const core::blocker::PickerSelection> selection;
};
}  // namespace blocker_site_result
using BlockerSiteResult =
    std::variant<blocker_site_result::Loaded, blocker_site_result::LoadFailed, blocker_site_result::Stored,
                 blocker_site_result::ReloadWanted, blocker_site_result::SaveRefused, blocker_site_result::Installed,
                 blocker_site_result::ApplyFailed, blocker_site_result::PickerRead>;

// A profile's change: its serial, and the result once a reply filled it.
struct BlockerSiteTransaction {
  std::uint64_t serial = 0;
  std::optional<BlockerSiteResult> result;
};
// Shared by the shell and the reply callbacks; reached only under its lock.
using BlockerSiteTransactions = base::PoisonableLock<std::map<core::ids::ProfileId, BlockerSiteTransaction>>;

// Makes the profile's entry pending with `serial`; false when 64 other profiles hold entries (or the lock is
// poisoned).
bool register_site_transaction(BlockerSiteTransactions& transactions, core::ids::ProfileId profile,
                               std::uint64_t serial);
// Fills the profile's entry when it is still pending with this serial (any thread): whether it was written.
bool record_site_change_result(BlockerSiteTransactions& transactions, core::ids::ProfileId profile,
                               std::uint64_t serial, BlockerSiteResult result);

// A picker save waiting for the engine's reading of the element.
struct HeldPickerSettlement {
  std::string token;
  ipc::BlockerSiteContext context;
  std::string digest;
  std::optional<std::string> address;     // the item's address when the save began
  std::optional<PresentedView> presented;  // the view last presented for the item then
};

// The fields of a profile's content-policy runtime record that the site controls use.
struct BlockerSiteRuntime {
  SharedSitePreferences current;  // may be absent until loaded
  bool policy_settled = false;    // the profile's policy application has settled
  bool in_flight = false;
  std::uint64_t serial = 0;
  std::optional<std::string> token;  // of the change in flight
  SharedSitePreferences sent;        // with the change in flight
  bool diverged = false;             // the stored preferences differ from those sent
  bool ready = false;
  bool failed = false;
  bool reload = false;  // the saved preferences are to be read again
  std::optional<HeldPickerSettlement> picker;
  std::optional<ProfilePolicy> policy;  // the profile's content-rule policy, once registered
};

// The shell state's `blocker` part.
struct ShellBlockerSites {
  ShellBlockerSites();
  ShellBlockerSites(const ShellBlockerSites&) = delete;
  ShellBlockerSites& operator=(const ShellBlockerSites&) = delete;
  ~ShellBlockerSites();

  std::map<core::ids::ProfileId, BlockerSiteRuntime> runtimes;  // at most 64
  std::uint64_t last_serial = 0;  // one counter for every change; no change is taken once it is exhausted
  std::shared_ptr<BlockerSiteTransactions> transactions;
  std::set<core::ids::ItemId> pending_items;  // tabs whose per-tab blocker status is pending
  ContentPolicyState policy;
};

// What the site controls call of the content-policy owner.
class BlockerSiteHooks {
 public:
  virtual ~BlockerSiteHooks() = default;
  // Refreshes the blocker status projection and emits the blocker-status event.
  virtual void refresh_blocker_status(ShellState& state) = 0;
};

// Exactly 16 characters of 0-9 and a-f, not all zeros.
std::optional<std::uint64_t> parse_hex_id16(std::string_view text);
// 64 lower-case hexadecimal digits.
std::string format_element_digest(const core::blocker::Digest& digest);

// The profile's runtime record, made when absent: null when 64 other profiles have one.
BlockerSiteRuntime* blocker_site_runtime(ShellState& state, core::ids::ProfileId profile);

// The site controls of the focused window's tab: none without a web page in front, a runtime with preferences, or
// while a tool view is shown.
std::optional<ipc::BlockerSiteView> build_blocker_site_view(const ShellState& state);

// `blocker_site_change`: an outcome now, or none when the token is reported at settlement.
std::optional<OperationAnswer> change_blocker_site(ShellState& state, BlockerSiteHooks& hooks,
                                                   const std::string& token, const ipc::BlockerSiteContext& context,
                                                   const ipc::BlockerSiteAction& action);
// Installs the profile's current preferences, or loads them, unless the runtime is ready, failed or busy.
void refresh_blocker_site_view(ShellState& state, BlockerSiteHooks& hooks, core::ids::ProfileId profile);
// Takes the profile's filled entries and carries each change on or ends it.
void settle_blocker_site_changes(ShellState& state, BlockerSiteHooks& hooks, core::ids::ProfileId profile);
// Message 156: settles the profile it names.
void take_blocker_site_reply(ShellState& state, BlockerSiteHooks& hooks, const ShellMessage& message);

// The picker command: refused requests are answered at once with nothing done; an accepted one goes to the engine,
// which answers the reply.
void run_blocker_picker_action(ShellState& state, std::string_view profile_text, std::string_view item_text,
                               const ipc::BlockerSiteContext& context, const ipc::BlockerPickerAction& action,
                               ElementPickerReply reply);

// What the picker shows after an action the engine carried out: its session as 16 lower-case hexadecimal digits,
// whether it is still active, and a read element named by the digest a later save must repeat. None when the
// engine did not carry the action out.
std::optional<ipc::BlockerPickerView> blocker_picker_view(const ElementPickerAnswer& answer);
// Message 130: the action of its context's tab handed to the picker; the reply gets the view as JSON text when the
// engine has answered, or none. A message without its context, action or reply is dropped.
void answer_blocker_picker_request(ShellState& state, ShellMessage& message);

}  // namespace nomvel::app
