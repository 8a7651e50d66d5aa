#pragma once
// A profile's user resources and task lists change only through requests that carry a caller-chosen request id:
// each applied request leaves a receipt (the request id, the SHA-256 of the request's receipt form, what it
// produced) in the same transaction as its write, so a repeat is answered from the state it produced and never
// applied twice, and another request under the same id is a conflict. Refusals are answers (`Error` with a
// `ResourceError` code) and leave nothing; a `StoreError` is a failure of the database, whose outcome the caller
// cannot know.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/resource_rows.hpp"

namespace nomvel::platform {
class Clock;
}  // namespace nomvel::platform

namespace nomvel::store {

inline constexpr std::size_t kResourceRequestFormMaxBytes = 524'288;
inline constexpr std::int64_t kResourceReceiptsMax = 100'000;
inline constexpr std::int64_t kUserResourcesMax = 10'000;
inline constexpr std::int64_t kLiveTaskListsMax = 256;
inline constexpr std::int64_t kResourceBodyBytesMax = 67'108'864;

// The artifact of a Work execution, as Work storage finds it; none when there is no such artifact.
using WorkArtifactFinder = std::function<std::optional<core::work::artifact::WorkArtifactV1>(
    const core::work::ids::WorkId& objective, const core::work::ids::WorkExecutionId& execution,
    const core::work::ids::WorkArtifactId& artifact)>;

// What a request needs besides the database: the wall clock of its time, and the Work artifacts it may preserve.
struct ResourceRequestContext {
  platform::Clock& clock;
  WorkArtifactFinder find_work_artifact;
};

// Applies the request at most once, in one transaction that holds the receipt lookup, every check, the writes and
// the receipt. `profile` names the profile the connection belongs to.
StoreResult<core::resources::ResourceResponse> apply_resource_request(Connection& connection,
                                                                     core::ids::ProfileId profile,
                                                                     const core::resources::ResourceCommand& request,
                                                                     const ResourceRequestContext& context);

// What an applied request left behind: the SHA-256 of its request form, and the resource and revision it produced.
struct ResourceReceipt {
  Bytes digest;
  std::string resource_id;
  std::int64_t revision = 0;
  friend bool operator==(const ResourceReceipt&, const ResourceReceipt&) = default;
};
// The receipt of `request_id`, or none.
StoreResult<std::optional<ResourceReceipt>> read_resource_receipt(Connection& connection,
                                                                  std::string_view request_id);

// The stored record of `id`, or none.
StoreResult<std::optional<core::resources::ResourceRecord>> read_user_resource(Connection& connection,
                                                                               std::string_view id);
// The list with its open tasks; no row is `NoRow`.
StoreResult<core::resources::TaskList> read_task_list(Connection& connection, std::string_view id);

// Deletes the request's receipts that are not retained (those of creating requests stay, so a creation sent again
// after its acknowledgement is still recognised).
StoreResult<void> acknowledge_request(Connection& connection, std::string_view request_id);

// The stored kind text: "note", "task", "object" or "media".
std::string_view resource_kind_text(core::resources::ResourceKind kind);

// The lower-cased text the listings search: the title, then the content's text by kind.
std::string build_resource_search_text(const core::resources::ResourceDraft& draft);

}  // namespace nomvel::store
