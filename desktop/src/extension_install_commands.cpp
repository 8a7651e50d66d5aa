// The install and management commands' steps that need no timer: the gate, the argument checks, the reply mapping
// and the blocking jobs that hold an operation slot until they end.

#include <algorithm>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/webext/package_archive.hpp"

namespace nomvel::desktop {

namespace extension_install {

// Crockford's base32 alphabet leaves out I, L, O and U, so tab_of refuses them in either case.
constexpr std::string_view kCrockfordDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The list read inside a record of its own, the front end's bare array being no record.
struct AccessSiteList {
  // The field's JSON name must stay "sites": read_argument writes that key around the argument's
  // text.
  std::vector<std::string> sites;
};

NOMVEL_JSON_TYPE(AccessSiteList) {
  using T = AccessSiteList;
  static const auto& decl = json::record<T>("nomvel_desktop_lib::webext", "AccessSiteList")
                                .field("sites", &T::sites, json::required)
                                .build();
  return decl;
}

// Wraps the bare array before reading it, so ["a.com"] is read as {"sites":["a.com"]}. One empty
// or overlong site refuses the whole list, unlike access_change, which drops entries it cannot
// normalize.
std::expected<AccessSites, std::string> AccessSites::read_argument(std::string_view text) {
  auto read = json::read<AccessSiteList>("{\"sites\":" + std::string(text) + "}", json::front_end);
  if (!read) return std::unexpected(std::move(read.error().message));
  if (read->sites.size() > kMaxAccessSites) return std::unexpected(std::string("too many sites"));
  for (const std::string& site : read->sites) {
    // The length is counted in bytes, so a character outside ASCII takes up more than one of them.
    // A site exactly at the limit passes.
    if (site.empty() || site.size() > kMaxAccessSiteBytes) {
      return std::unexpected(std::string("a site is empty or too long"));
    }
  }
  return AccessSites{std::move(read->sites)};
}

// Also refuses once commands are closed. The cancel and access-answer bodies below test only the
// caller, so that closing does not stop them.
bool install_gate_admits(const CommandCall& call) {
  return future_admits_caller(call, InvokeCallerSet::BrowserWindows) && !commands_closed(call.context);
}

// Stricter than lenient_identifier: each character must be one of the digits above once ASCII
// letters are raised, before the lenient parser sees the text. An empty or wrongly sized text ends
// at the length test.
std::optional<core::Ulid> tab_of(std::string_view text) {
  if (text.size() != core::kUlidTextLength) return std::nullopt;
  const bool digits = std::ranges::all_of(text, [](char c) {
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return kCrockfordDigits.find(upper) != std::string_view::npos;
  });
  return digits ? core::parse_lenient_ulid(text) : std::nullopt;
}

// A folder request returns before the filters are added, since they pick files by extension.
platform::host::FileDialogRequest package_dialog(bool folder) {
  platform::host::FileDialogRequest request;
  if (folder) {
    request.kind = platform::host::FileDialogRequest::Kind::Folder;
    return request;
  }
  request.kind = platform::host::FileDialogRequest::Kind::Open;
  request.filters.push_back(platform::host::FileFilter{
      std::string(kPackageFilterName), {std::begin(kPackageFilterExtensions), std::end(kPackageFilterExtensions)}});
  return request;
}

// Only "all" and "sites" are accepted; any other mode, "click" included, gives no change.
std::optional<ExtensionChange> access_change(std::string_view mode, std::vector<std::string> typed) {
  if (mode == "all") return ExtensionChange{ExtensionChangeKind::SetAccess, false, std::nullopt};
  if (mode != "sites") return std::nullopt;
  std::vector<std::string> sites;
  for (const std::string& site : typed) {
    // Entries that do not normalize are skipped without an error, so the resulting list can be
    // shorter than what was typed, or empty.
    if (auto host = webext::normalize_site_entry(site)) sites.push_back(std::move(*host));
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  std::ranges::sort(sites);
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  // An empty list is still a list: apply_extension_change then sets access to no sites at all,
  // while a missing list, as for "all", means every site.
  return ExtensionChange{ExtensionChangeKind::SetAccess, false, std::move(sites)};
}

std::expected<ExtensionServices, std::string_view> extension_services(const CommandCall& call) {
  // The manager's own messages (a profile's set, a removal) are the shell's whatever window asked.
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::unexpected(kBrowserUnavailableText);
  auto extensions = installed_state<WebExtensions>(call);
  if (!extensions) return std::unexpected(kRegistryUnavailableText);
  return ExtensionServices{std::move(extensions), services->shell};
}

// Only a timeout is told apart, as the browser not responding. Any other end of the wait becomes
// an empty reply, which extension_context_of words as the browser being unavailable.
std::expected<app::ExtensionContext, std::string> context_of_wait(
    const std::expected<app::ShellOutcomeReply, app::ChannelWaitEnd>& reply) {
  if (!reply && reply.error() == app::ChannelWaitEnd::TimedOut) {
    return std::unexpected(std::string(kBrowserDidNotRespondText));
  }
  return extension_context_of(reply ? std::optional(*reply) : std::nullopt);
}

asio::awaitable<void> discard_on_pool(std::shared_ptr<WebExtensions> extensions, PendingExtensionReview review) {
  // A discard that throws leaves files behind and nothing else: the caller's answer stands either way.
  static_cast<void>(co_await run_blocking_job([extensions = std::move(extensions), review = std::move(review)] {
    extensions->discard_staged_package(review);
  }));
}

// `services` is a reference held across suspension, so the caller must keep it alive until this is
// awaited to its end. The job gets its own copies. With no slot free, nothing is changed.
asio::awaitable<CommandAnswer> apply_change(const ExtensionServices& services, core::ids::ProfileId profile,
                                            std::string id, ExtensionChange change) {
  auto slot = acquire_extension_operation_slot();
  if (!slot) co_return failure_text(slot.error());
  auto outcome = co_await run_blocking_job([extensions = services.extensions, shell = services.shell, profile,
                                            id = std::move(id), change = std::move(change),
                                            slot = std::move(*slot)]() mutable {
    // Held for the whole call, which includes the preparation pass that apply_extension_change
    // runs after saving.
    const ExtensionOperationSlot held = std::move(slot);
    return extensions->apply_extension_change(shell, profile, id, change);
  });
  if (!outcome) co_return failure_text(kExtensionStateUnavailableText);
  if (*outcome) co_return failure_text(**outcome);
  co_return answer_json("null");
}

// Finishes a confirmed review. claim_pending_review has already taken it out of the manager, so a
// later cancel no longer finds it and each path here has to see to its staged files.
asio::awaitable<CommandAnswer> confirm_claimed(const ExtensionServices& services, ClaimedExtensionReview claimed,
                                               ExtensionRegistration registration,
                                               const std::expected<app::ExtensionContext, std::string>& context) {
  if (!context) {
    // The claimed review is gone from the manager: its staged files go too, so nothing half-reviewed stays behind.
    co_await discard_on_pool(services.extensions, std::move(claimed.pending));
    co_return failure_text(context.error());
  }
  // Kept to discard what is staged should the job end without its answer.
  PendingExtensionReview staged = claimed.pending;
  // The job owns the claim (its slot) and the registration and lets go of both as it ends, whichever way it ends.
  auto outcome = co_await run_blocking_job([extensions = services.extensions, shell = services.shell,
                                            claimed = std::move(claimed), registration = std::move(registration),
                                            profile = context->profile]() mutable -> std::optional<std::string> {
    const ClaimedExtensionReview held = std::move(claimed);
    const ExtensionRegistration installing = std::move(registration);
    // The profile may have changed between the review and its confirmation. This path discards by
    // itself because install_reviewed_package, which discards on every exit of its own, is not
    // reached.
    if (held.pending.profile != profile) {
      extensions->discard_staged_package(held.pending);
      return std::string(kInstallProfileChangedText);
    }
    return extensions->install_reviewed_package(shell, held.pending, installing);
  });
  // The job's own copy of the review is out of reach by now, so the one kept beforehand names the
  // files. They may be gone already, which the discard ignores.
  if (!outcome) {
    co_await discard_on_pool(services.extensions, std::move(staged));
    co_return failure_text(kExtensionStateUnavailableText);
  }
  if (*outcome) co_return failure_text(**outcome);
  co_return answer_json("null");
}

}  // namespace extension_install

// Answers null whether or not anything was withdrawn; only an unreadable argument is an error. A
// repeated cancel therefore does no harm.
asio::awaitable<CommandAnswer> web_extension_cancel_body(const CommandCall& call) {
  const auto review_id = future_argument<std::string>(call, 0);
  if (!review_id) co_return review_id.error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_json("null");
  const auto extensions = installed_state<WebExtensions>(call);
  if (!extensions) co_return answer_json("null");
  // Matches the pending review by its id alone, so a cancel that arrives late for an older review
  // leaves a newer one in place.
  if (auto withdrawn = extensions->withdraw_pending_review(*review_id)) {
    co_await extension_install::discard_on_pool(extensions, std::move(*withdrawn));
  }
  co_return answer_json("null");
}

// The request is the front end's echo of what the shell reported. answer_extension_access looks it
// up among the held requests and records only the held lists.
asio::awaitable<CommandAnswer> web_extension_answer_access_body(const CommandCall& call) {
  auto request = future_argument<ipc::WebExtensionAccessRequestView>(call, 0);
  if (!request) co_return std::move(request).error();
  const auto allowed = future_argument<bool>(call, 1);
  if (!allowed) co_return allowed.error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return failure_text(kExtensionsUnavailableText);
  const auto services = extension_install::extension_services(call);
  if (!services) co_return failure_text(services.error());
  // Taken before the request is looked up: when every slot is busy, the request stays held and can
  // be answered again.
  auto slot = acquire_extension_operation_slot();
  if (!slot) co_return failure_text(slot.error());
  auto outcome = co_await run_blocking_job([extensions = services->extensions, shell = services->shell,
                                            request = std::move(*request), allowed = *allowed,
                                            slot = std::move(*slot)]() mutable {
    const ExtensionOperationSlot held = std::move(slot);
    return extensions->answer_extension_access(shell, request, allowed);
  });
  if (!outcome) co_return failure_text(kExtensionStateUnavailableText);
  // A text is a refusal or a failed save. Allowing and denying both end in null when they succeed.
  if (*outcome) co_return failure_text(**outcome);
  co_return answer_json("null");
}

}  // namespace nomvel::desktop
