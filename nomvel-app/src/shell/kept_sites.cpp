/*
 * Chooses the profile and space for a browser import and applies the imported data to them. Both
 * steps arrive as messages: the builders pack the ids, the record and the reply at fixed places,
 * and take_import_message unpacks them from the same places. A plain import of essentials is added
 * to the space's favorites right here, while any other import is passed on as a job together with
 * its reply.
 */
#include "nomvel/app/shell/kept_sites.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/spaces.hpp"

namespace nomvel::app {

using core::ids::ProfileId;
using core::ids::SpaceId;

namespace {

bool space_of_profile(const ShellState& state, SpaceId space, ProfileId profile) {
  const core::Space* found = core::space_list_get(state.tables.spaces, space);
  return found != nullptr && found->profile == profile;
}

// Addresses are collected in their parsed form, the same form that imported sites are compared in.
// Only the top level of the favorites is looked at.
std::set<std::string> favorite_addresses(const ShellState& state, SpaceId space) {
  std::set<std::string> addresses;
  for (const auto item : core::items_root_children(state.tables.items, core::ItemPlacement::favorites(space))) {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    if (tab != nullptr && tab->url) addresses.emplace(tab->url->href());
  }
  return addresses;
}

// An id takes two words, high half first: at 40 it fills 40 and 48. The reading side relies on
// this order.
void write_words(ShellMessage& message, std::size_t at, const core::Ulid& id) {
  message.set_word(at, id.hi).set_word(at + 8, id.lo);
}

}  // namespace

// Gives no target unless a window has focus, its profile allows library work and its active space
// belongs to that profile.
std::optional<ImportTarget> import_target(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !profile_allows_library_work(state, window->profile) ||
      !space_of_profile(state, window->active_space, window->profile)) {
    return std::nullopt;
  }
  return ImportTarget{window->profile, window->active_space};
}

void apply_imported_data(ShellState& state, ShellModel& model, ProfileId profile, SpaceId space,
                         const BrowserImportRecord& record, ImportReply reply) {
  const ImportAnswer refused{0, kImportRefused};
  // Checked again although the target was checked when it was handed out: the profile or space may
  // have changed before the data arrived.
  if (!profile_allows_library_work(state, profile) || !space_of_profile(state, space, profile)) return reply(refused);
  if (record.favicons || record.kind != ipc::desktop::browser_import::ImportKindView::Essentials) {
    return send_import_job(state, profile, record, std::move(reply));
  }
  std::set<std::string> present = favorite_addresses(state, space);
  const core::ItemPlacement favorites = core::ItemPlacement::favorites(space);
  std::uint32_t added = 0;
  // The limit counts sites looked at, not sites added. With a limit of 3 and a duplicate in second
  // place, at most two are added and the fourth is not reached.
  const std::size_t looked_at = std::min(record.kept_sites.size(), kKeptSitesMax);
  for (std::size_t n = 0; n < looked_at; ++n) {
    const KeptSite& site = record.kept_sites[n];
    const auto url = core::parse_public_web_url_text(site.url);
    // The set also grows with each site added below, so a page listed twice in the record is added
    // once.
    if (!url || present.contains(std::string(url->href()))) continue;
    const std::string title = core::page_title_or_untitled(site.title);
    bool inserted = false;
    // Each try uses a fresh id, so a failure caused by the id itself can succeed next time. When
    // the tries run out the site is left out and not counted.
    for (int attempt = 0; attempt < kKeptSiteInsertTries && !inserted; ++attempt) {
      inserted = core::items_open_url_tab(state.tables.items, core::ids::ItemId::generate(), favorites, *url, title);
    }
    if (!inserted) continue;
    present.emplace(url->href());
    ++added;
  }
  // One commit covers all added sites and comes before the reply. With nothing new there is no
  // commit, and the answer is still applied, with a count of 0.
  if (added > 0) static_cast<void>(model.commit_shell_changes(state));
  reply(ImportAnswer{added, kImportApplied});
}

ShellMessage import_target_message(ImportTargetReply reply) {
  ShellMessage message(kImportTargetKind);
  message.attach(kCallReplyAt, std::move(reply));
  return message;
}

ShellMessage apply_import_message(ProfileId profile, SpaceId space, BrowserImportRecord record, ImportReply reply) {
  ShellMessage message(kApplyImportKind);
  message.attach(kCommandTextAt, std::move(record));
  message.attach(kCallReplyAt, std::move(reply));
  write_words(message, kRequestProfileAt, profile.value());
  write_words(message, kImportSpaceAt, space.value());
  return message;
}

// True means the message was one of the two import kinds and is used up, even if it carried no
// usable reply; false leaves it for other handlers.
bool take_import_message(ShellState& state, ShellModel& model, ShellMessage& message) {
  if (message.kind() == kImportTargetKind) {
    if (auto reply = message.detach<ImportTargetReply>(kCallReplyAt); reply && *reply) (*reply)(import_target(state));
    return true;
  }
  if (message.kind() != kApplyImportKind) return false;
  auto reply = message.detach<ImportReply>(kCallReplyAt);
  // The record is read in place and stays owned by the message, while the reply is taken out so it
  // can be moved on.
  const auto* record = message.attached<BrowserImportRecord>(kCommandTextAt);
  if (!reply || !*reply) return true;
  if (record == nullptr) {
    (*reply)(ImportAnswer{0, kImportRefused});
    return true;
  }
  const ProfileId profile(core::Ulid{message.word(kRequestProfileAt), message.word(kRequestProfileAt + 8)});
  const SpaceId space(core::Ulid{message.word(kImportSpaceAt), message.word(kImportSpaceAt + 8)});
  apply_imported_data(state, model, profile, space, *record, std::move(*reply));
  return true;
}

}  // namespace nomvel::app
