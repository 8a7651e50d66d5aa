/*
 * Settles downloads that are waiting on an answer, either a save path or a yes or no for a site. A
 * path answer is written to the held event arguments before the deferral completes. A site answer
 * takes its request out of the shared tables, then resumes or interrupts each download still
 * pending under it. The site rules are read again at that moment, so the answer alone cannot let a
 * download through.
 */
#include "nomvel/engine/download_decisions.hpp"

#include <utility>

#include "nomvel/core/browsing_data.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace download_decisions {

namespace wv2 = platform::webview2;

// Sets the chosen path and lets the download run; false as soon as a call fails.
bool let_run(wv2::DownloadStartingEventArgs& args, const std::optional<std::string>& path) {
  if (!path || !chosen_download_path_fits(*path)) return false;
  // The path goes first: if setting it fails, the cancel flag is never cleared.
  return args.put_ResultFilePath(*path).succeeded() && args.put_Cancel(false).succeeded();
}

}  // namespace download_decisions

bool chosen_download_path_fits(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // The limit is in UTF-16 units, not bytes: an emoji of four UTF-8 bytes counts as two. A path
  // that yields no count is refused.
  const auto units = core::utf8::count_utf16_units(path);
  return units && *units <= kMaxChosenPathUnits;
}

void apply_save_choice(DownloadStartingContext context, std::optional<std::string> path) {
  const std::shared_ptr<platform::webview2::DownloadStartingEventArgs> args = std::move(context.args);
  const std::shared_ptr<platform::webview2::Deferral> deferral = std::move(context.deferral);
  if (args && download_decisions::let_run(*args, path)) {
    if (deferral) static_cast<void>(deferral->Complete());
    return;
  }
  // Never a download without a chosen path: whatever failed, it ends cancelled.
  if (args) static_cast<void>(args->put_Cancel(true));
  // Completing the deferral ends the wait on these arguments, so the cancel must already be set.
  if (deferral) static_cast<void>(deferral->Complete());
  if (const auto manager = context.manager.lock()) manager->record_download_outcome(context.view, kDownloadOutcomeNoPath);
}

std::optional<bool> download_site_rule(const std::vector<DownloadSiteRule>& rules, std::string_view site) {
  for (const DownloadSiteRule& rule : rules) {
    // The first matching rule wins, so the order of the list matters.
    if (core::host_within_domain(site, rule.site)) return rule.allowed;
  }
  return std::nullopt;
}

void site_decision_task(DownloadDecisionTables& tables, HeldDownloadActions& actions, platform::Clock& clock,
                        std::uint32_t request, ViewKey view, bool allowed,
                        const std::shared_ptr<std::atomic<bool>>& still_wanted) {
  // The flag is read before any table is touched; a withdrawn question leaves them as they were.
  if (!still_wanted || !still_wanted->load(std::memory_order_acquire)) return;
  const auto found = tables.requests.find(request);
  if (found == tables.requests.end() || found->second.view != view || found->second.source != view) return;
  const HeldSiteRequest held = std::move(found->second);
  // Erased before the loop, so a repeated answer to the same request finds nothing.
  tables.requests.erase(found);
  const auto now = clock.now();
  for (const core::ids::DownloadId& id : held.downloads) {
    const auto record = tables.downloads.find(id);
    if (record == tables.downloads.end() || !record->second.pending) continue;
    PendingDownloadStart pending = std::move(*record->second.pending);
    record->second.pending.reset();
    const auto rules = tables.sites.find(record->second.profile);
    // No rule list, or no matching rule, counts as allowed.
    const bool site_allows = rules == tables.sites.end() ||
                             download_site_rule(rules->second, record->second.site).value_or(true);
    const auto& deadline = record->second.deadline;
    // The deadline itself is too late: with a deadline of 100, 99 passes and 100 is refused. No
    // deadline means no time limit.
    if (site_allows && (!deadline || now < *deadline) && allowed) {
      record->second.allowed = true;
      record->second.deadline = now + kAllowedDownloadWindow;
      actions.resume_held_download(id, std::move(pending));
    } else {
      actions.interrupt_download(id, kHeldDownloadRefused);
    }
  }
}

void set_download_sites_task(DownloadDecisionTables& tables, ViewKey profile, std::vector<DownloadSiteRule> sites) {
  // A tombstoned profile gets no new entry in the table.
  if (tables.tombstoned.contains(profile)) return;
  // Rules past the limit are dropped from the end, so the earlier ones keep their precedence.
  if (sites.size() > kMaxDownloadSites) sites.resize(kMaxDownloadSites);
  tables.sites.insert_or_assign(profile, std::move(sites));
}

bool send_cleanup_record(base::Sender<CleanupWorkerMessage> sender, CleanupRecordMessage record) {
  CleanupWorkerMessage message;
  message.kind = 5;
  message.record = std::move(record);
  // False means the message was not queued; nothing here retries.
  return sender.try_send(std::move(message)).has_value();
}

bool send_cleanup_shutdown(base::Sender<CleanupWorkerMessage> sender, bool immediate) {
  CleanupWorkerMessage message;
  message.kind = 8;
  message.shutdown = CleanupShutdownMessage{immediate};
  return sender.try_send(std::move(message)).has_value();
}

}  // namespace nomvel::engine
