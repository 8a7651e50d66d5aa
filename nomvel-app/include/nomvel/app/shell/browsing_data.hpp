#pragma once
// The front-end's browsing-data calls: listing the sites the profile holds data for, forgetting one site or the site
// of one page, and clearing chosen kinds of data over a time range. A call is split into independent parts for the
// store, the engine and the shell's own history and download lists; a shared counter collects them and answers the
// caller exactly once, with the first failure if any part failed. A part whose completion is dropped unanswered
// counts as failed, so no caller waits for ever.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/browsing_data.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"

namespace nomvel::app {

struct ShellState;

using BrowsingDataReply = std::move_only_function<void(ipc::BrowsingDataResponse)>;

// What the calls ask of the shell's dispatcher.
class BrowsingDataHooks {
 public:
  virtual ~BrowsingDataHooks() = default;
  virtual bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) = 0;
  // Removes the profile's history from `since` on (all of it without); the completion tells whether it was done.
  virtual void clear_history_since(ShellState& state, core::ids::ProfileId profile, std::optional<std::int64_t> since,
                                   StoreDoneCompletion completion) = 0;
};

// The host of a page's origin as the call names it: an http or https origin of at most 300 bytes, written as its
// serialization or with its host in Unicode or capital letters; none for anything else. A call is first held to
// ipc's browsing_data_call_is_valid, the one check the command applies too, which takes only the serialization.
std::optional<std::string> forget_page_host(std::string_view origin);
// A site host in the form the store and the engine forget it by: ASCII letters lower-cased, an IP address or a
// bracketed host as it stands, any other host in its ASCII (IDNA) form, or only lower-cased when that conversion
// fails. Not the core's `normalize_site_host` (the preferences' site rule), which also drops "www." and refuses
// addresses.
std::string forget_site_host(std::string_view host);
// The status of a finished call as the front-end's answer: 5 cleared, 6 partly cleared, else the failure code.
ipc::BrowsingDataResponse browsing_data_response_of(std::uint8_t status);

void run_browsing_data_call(ShellState& state, BrowsingDataHooks& hooks, core::ids::ProfileId profile,
                            const ipc::BrowsingDataCall& call, BrowsingDataReply reply);

}  // namespace nomvel::app
