#pragma once
// The shared single-name tables of the front-end's call records: every call body that names one member and treats
// unknown members alike uses the one table, so its refusals read the same everywhere ("expected `id`"). The call
// records' declarations hold the same names; readers written by hand identify their keys through these.

#include <string_view>

#include "nomvel/json/names.hpp"

namespace nomvel::ipc::names {

namespace detail {
inline constexpr std::string_view kId[] = {"id"};
inline constexpr std::string_view kQuery[] = {"query"};
inline constexpr std::string_view kSite[] = {"site"};
inline constexpr std::string_view kOrigin[] = {"origin"};
inline constexpr std::string_view kSession[] = {"session"};
inline constexpr std::string_view kUrls[] = {"urls"};
inline constexpr std::string_view kRange[] = {"range"};
inline constexpr std::string_view kFolder[] = {"folder"};
inline constexpr std::string_view kPaused[] = {"paused"};
inline constexpr std::string_view kCommand[] = {"command"};
inline constexpr std::string_view kRevision[] = {"revision"};
inline constexpr std::string_view kIndex[] = {"index"};
inline constexpr std::string_view kTabId[] = {"tab_id"};
inline constexpr std::string_view kReverse[] = {"reverse"};
inline constexpr std::string_view kSeconds[] = {"seconds"};
inline constexpr std::string_view kMuted[] = {"muted"};
inline constexpr std::string_view kSeeds[] = {"seeds"};
inline constexpr std::string_view kText[] = {"text"};
inline constexpr std::string_view kUrl[] = {"url"};
inline constexpr std::string_view kTool[] = {"tool"};
}  // namespace detail

// Closed: a member outside the table is refused.
inline constexpr json::NameTable id{detail::kId};
inline constexpr json::NameTable query{detail::kQuery};
inline constexpr json::NameTable site{detail::kSite};
inline constexpr json::NameTable origin{detail::kOrigin};
inline constexpr json::NameTable session{detail::kSession};
inline constexpr json::NameTable urls{detail::kUrls};
inline constexpr json::NameTable range{detail::kRange};
inline constexpr json::NameTable folder{detail::kFolder};
inline constexpr json::NameTable paused{detail::kPaused};
inline constexpr json::NameTable command{detail::kCommand};

// Open: a member outside the table is skipped with its value.
inline constexpr json::NameTable revision{detail::kRevision, json::Policy::Open};
inline constexpr json::NameTable index{detail::kIndex, json::Policy::Open};
inline constexpr json::NameTable tab_id{detail::kTabId, json::Policy::Open};
inline constexpr json::NameTable reverse{detail::kReverse, json::Policy::Open};
inline constexpr json::NameTable seconds{detail::kSeconds, json::Policy::Open};
inline constexpr json::NameTable muted{detail::kMuted, json::Policy::Open};
inline constexpr json::NameTable seeds{detail::kSeeds, json::Policy::Open};
inline constexpr json::NameTable open_id{detail::kId, json::Policy::Open};
inline constexpr json::NameTable text{detail::kText, json::Policy::Open};
inline constexpr json::NameTable url{detail::kUrl, json::Policy::Open};
inline constexpr json::NameTable tool{detail::kTool, json::Policy::Open};

}  // namespace nomvel::ipc::names
