#pragma once
// What browser extensions ask of the browser's own data, as the engine forwards it to the shell and the shell
// answers it: the request forms, the answers and the changes pushed to subscribed extensions. The shell serves the
// recently-closed list, the restore and the recording of an address itself; every other form travels unchanged to
// the store reader, which runs it against the store, so the bodies of those forms are the store's business.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/session_records.hpp"

namespace nomvel::app {

// The number of forms of a worker request; a form outside 0 to 18 is malformed.
inline constexpr std::uint8_t kExtensionWorkerForms = 19;

// Records one address with its page title as a history visit of the profile.
struct ExtensionAddressRecord {
  std::string url;
  std::string title;
  friend bool operator==(const ExtensionAddressRecord&, const ExtensionAddressRecord&) = default;
};
// The other forms of the address request; those that change stored data also erase the engine's restoration data of
// discarded tabs.
struct ExtensionAddressRequest {
  std::uint8_t form = 0;
  bool changes_data = false;
  std::string body;
  friend bool operator==(const ExtensionAddressRequest&, const ExtensionAddressRequest&) = default;
};
struct ExtensionWorkerRequest {
  std::uint8_t form = 0;
  // Resource forms (bookmarks, task lists, notes) run as resource requests and report their changes as resource
  // changes; the others change history when they change anything.
  bool resource = false;
  std::string body;
  friend bool operator==(const ExtensionWorkerRequest&, const ExtensionWorkerRequest&) = default;
};
struct ExtensionRecentlyClosedRequest {
  friend bool operator==(const ExtensionRecentlyClosedRequest&, const ExtensionRecentlyClosedRequest&) = default;
};
// `item`: the id text of one recently closed entry; without it the newest entry of the profile.
struct ExtensionRestoreRequest {
  std::optional<std::string> item;
  friend bool operator==(const ExtensionRestoreRequest&, const ExtensionRestoreRequest&) = default;
};
using ExtensionDataPayload = std::variant<ExtensionAddressRecord, ExtensionAddressRequest, ExtensionWorkerRequest,
                                          ExtensionRecentlyClosedRequest, ExtensionRestoreRequest>;

// The engine's request: the reply target is opaque to the shell and goes back with the answer.
struct ExtensionDataRequest {
  core::ids::ProfileId profile;
  std::uint64_t reply_target = 0;
  ExtensionDataPayload payload;
};

// What the store is asked for a request that the shell hands on: a worker request, or an address form other than
// the recording (the recording of an address for subscribers travels as its own form with request id 0).
using ExtensionStoreRequest = std::variant<ExtensionAddressRequest, ExtensionWorkerRequest, ExtensionAddressRecord>;

// Which of the profile's three subscription flags a change tests; the store reader never reports the third, the
// shell's own change of a profile's recently closed tabs.
enum class ExtensionChangeKind : std::uint8_t { address = 0, resource = 1, closed_tabs = 2 };
struct ExtensionDataChange {
  ExtensionChangeKind kind = ExtensionChangeKind::address;
  std::string body;
  friend bool operator==(const ExtensionDataChange&, const ExtensionDataChange&) = default;
};

// The store's answer to one handed-on request, with the change it made when it was asked to report one.
struct ExtensionStoreResult {
  bool ok = false;
  std::string body;
  std::optional<ExtensionDataChange> change;
  friend bool operator==(const ExtensionStoreResult&, const ExtensionStoreResult&) = default;
};

namespace extension_answer {
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
// Newest first.
struct RecentlyClosed {
  std::vector<core::BoundedClosedTab> entries;
  friend bool operator==(const RecentlyClosed&, const RecentlyClosed&) = default;
};
struct Restored {
  core::BoundedClosedTab entry;
  friend bool operator==(const Restored&, const Restored&) = default;
};
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};
// The store's answer to a handed-on request.
struct Stored {
  ExtensionStoreResult result;
  friend bool operator==(const Stored&, const Stored&) = default;
};
}  // namespace extension_answer
using ExtensionDataAnswer = std::variant<extension_answer::Ok, extension_answer::RecentlyClosed,
                                         extension_answer::Restored, extension_answer::Refused,
                                         extension_answer::Busy, extension_answer::Stored>;

}  // namespace nomvel::app
