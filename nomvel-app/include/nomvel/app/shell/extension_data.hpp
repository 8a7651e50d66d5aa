#pragma once
// The extension data channel: the shell's side of what browser extensions ask of the browser's data. The shell
// answers the recently-closed list, restores and the recording of an address itself and hands every other request
// to the store reader, whose result answers it later; it keeps each profile's change subscriptions (mirrored into
// the reader's lanes) and pushes changes only to subscribed profiles. Every request gets exactly one answer, a
// refusal or "busy" included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/extension_data.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;
struct StoreReadChange;  // nomvel/app/actor/store_reader.hpp

inline constexpr std::size_t kMaxPendingExtensionRequests = 16;
// The store's page rule is the core's, shared with the engine.
using core::extension_id_of_store_url;
using core::kExtensionStoreNewerHost;
using core::kExtensionStoreOlderHost;
using core::kMaxExtensionStoreUrlBytes;

inline constexpr std::string_view kExtensionAnswerNotAdmitted = "extensions: data answer was not admitted";
inline constexpr std::string_view kExtensionChangeNotAdmitted = "extensions: data change was not admitted";

// The store read result variants of the channel (kind 162): a handed-on request's result, and a change for the
// subscribers. Word 16 holds the variant, word 24 the request id, the record is attached at 32.
inline constexpr std::uint64_t kExtensionDataResult = 8;
inline constexpr std::uint64_t kStoreChangeNotice = 10;
struct ExtensionDataReadResult {
  core::ids::ProfileId profile;
  ExtensionStoreResult result;
};
struct ExtensionChangeNotice {
  core::ids::ProfileId profile;
  ExtensionDataChange change;
};

// One flag per change kind: address recorded, second and third change kind.
using ExtensionSubscriptionFlags = std::array<bool, 3>;

struct PendingExtensionRequest {
  core::ids::ProfileId profile;
  std::uint64_t reply_target = 0;
};

struct ExtensionDataState {
  std::map<core::ids::ProfileId, ExtensionSubscriptionFlags> subscriptions;
  std::map<std::uint64_t, PendingExtensionRequest> pending;
  // The last request id handed out; ids continue with 1 after the all-ones value, so 0 is never one.
  std::uint64_t last_request_id = 0;
};

// What the channel asks of the shell's dispatcher.
class ExtensionDataHooks {
 public:
  virtual ~ExtensionDataHooks() = default;
  virtual bool excluded_from_extensions(const ShellState& state, core::ids::ProfileId profile) = 0;
  virtual bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) = 0;
};

void take_extension_data_request(ShellState& state, ExtensionDataHooks& hooks, ShellModel& model,
                                 ExtensionDataRequest request);
// The shell ends: every request still waiting for the store reader is answered refused, since the reader's result
// can no longer reach it. A result that still comes finds nothing pending.
void refuse_pending_extension_data(ShellState& state);
// A refusal by the engine only writes its line; nothing is retried.
void post_extension_data_answer(ShellState& state, core::ids::ProfileId profile, std::uint64_t reply_target,
                                const ExtensionDataAnswer& answer);
// What a store reader job that changed the profile's data hands the reader: the change notice (variant 10) that
// reaches the shell, and so the extensions, only when the profile is subscribed to the change's kind.
StoreReadChange extension_change_for_subscribers(core::ids::ProfileId profile, std::uint64_t request,
                                                 ExtensionDataChange change);
// Dropped unless the profile is subscribed to the change's kind.
void post_extension_data_change(ShellState& state, core::ids::ProfileId profile, const ExtensionDataChange& change);
std::optional<ExtensionSubscriptionFlags> extension_data_subscription(const ShellState& state,
                                                                      core::ids::ProfileId profile);
// No flag set removes the profile's entry, here and in the store reader's lanes.
void set_extension_data_subscription(ShellState& state, core::ids::ProfileId profile,
                                     ExtensionSubscriptionFlags flags);
// Hands the recorded address to the store reader (request id 0) when the profile is subscribed to address changes.
void notify_address_recorded(ShellState& state, core::ids::ProfileId profile, std::string_view address,
                             std::string_view title = {});
ExtensionDataAnswer restore_recently_closed_for_extension(ShellState& state, ShellModel& model,
                                                          core::ids::ProfileId profile,
                                                          const std::optional<std::string>& item);
// The store reader's result of a handed-on request (answers its engine request) or a change notice (pushed to the
// subscribers); any other message is left alone. False when the message was not the channel's.
bool take_extension_data_read_result(ShellState& state, ShellMessage& message);


}  // namespace nomvel::app
