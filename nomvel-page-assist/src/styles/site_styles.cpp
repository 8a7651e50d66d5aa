/*
 * Keeps the styles a profile has stored for its sites, and the proposals waiting for a decision.
 * An approved proposal goes from settle_style_proposal to PageStyleHost, which checks the room,
 * saves the whole list through the store, then updates the pages and its cache. Two kinds of lock
 * are at work: mutex_ guards the cached profiles and the id counter, while a mutex per profile
 * serialises changes from reading the list to publishing it. The profile's mutex is taken first
 * and mutex_ inside it, never the other way round.
 */
#include "nomvel/page_assist/styles/site_styles.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/json/json.hpp"

namespace nomvel::page_assist {

namespace {

namespace ipa = ipc::page_assist;

// The front-end is shown a style without its sheet.
ipa::PageStyleV1 shown_style(const ipa::PageStyleV1& style) {
  ipa::PageStyleV1 out = style;
  out.css.clear();
  return out;
}

ipa::PageStylesV1 tab_view(std::string tab, std::optional<std::string> site,
                           const std::vector<StoredPageStyle>& styles) {
  ipa::PageStylesV1 out{ipa::kPageStylesVersion, std::move(tab), std::move(site), {}};
  // A tab without a site gets an empty list rather than the styles of some other site.
  if (!out.site) return out;
  for (const StoredPageStyle& stored : styles) {
    if (stored.site == *out.site) out.styles.push_back(shown_style(stored.style));
  }
  return out;
}

}  // namespace

// Sheets are joined in stored order, so where two rules of equal weight clash the later style
// wins. Disabled styles add nothing.
std::string site_stylesheet(const std::vector<StoredPageStyle>& styles, std::string_view site) {
  std::string sheet;
  for (const StoredPageStyle& stored : styles) {
    if (stored.site == site && stored.style.enabled) sheet += stored.style.css;
  }
  return sheet;
}

// Counts disabled styles too, unlike site_stylesheet: switching a style off frees no room under
// this rule.
bool site_style_room(const std::vector<StoredPageStyle>& styles, std::string_view site, std::size_t bytes) {
  std::vector<std::size_t> sizes;
  for (const StoredPageStyle& stored : styles) {
    if (stored.site == site) sizes.push_back(stored.style.css.size());
  }
  return ipa::page_style_admission(sizes, bytes).has_value();
}

ipa::PageStylesAllV1 all_site_styles_view(std::string profile, const std::vector<StoredPageStyle>& styles) {
  std::vector<ipa::PageSiteStylesV1> sites;
  // Each site's place in `sites`: a profile may hold thousands of styles over hundreds of sites.
  std::map<std::string_view, std::size_t, std::less<>> places;
  // Sites come out in order of first appearance. The size is read before the push, so it is the
  // index the new site will get: styles for a, b, a get places 0, 1, 0. The map's keys view
  // strings inside `styles`, which must stay unchanged during the loop.
  for (const StoredPageStyle& stored : styles) {
    const auto [place, added] = places.try_emplace(stored.site, sites.size());
    if (added) sites.push_back(ipa::PageSiteStylesV1{stored.site, {}});
    sites[place->second].styles.push_back(shown_style(stored.style));
  }
  ipa::PageStylesAllV1 out = ipa::page_styles_all(std::move(profile), std::move(sites));
  out.version = ipa::kPageStylesVersion;
  return out;
}

std::expected<StoredPageStyle, StoredStyleRefusal> checked_page_style(std::string site, ipa::PageStyleV1 style,
                                                                      SiteStylesheetValidator validate) {
  auto checked = validate(style.css);
  if (!checked) return std::unexpected(StoredStyleRefusal::Refused);
  // The validator's own output replaces the sheet, so what is kept is the text it returned and not
  // the text it was given.
  style.css = std::move(checked->css);
  return StoredPageStyle{std::move(site), std::move(style)};
}

std::expected<StoredPageStyle, StoredStyleRefusal> read_page_style(std::string site, std::string_view object,
                                                                   SiteStylesheetValidator validate) {
  auto read = ::nomvel::json::read<ipa::PageStyleV1>(object, ::nomvel::json::persisted);
  if (!read) return std::unexpected(StoredStyleRefusal::Unreadable);
  return checked_page_style(std::move(site), std::move(*read), validate);
}

PageStyleHost::PageStyleHost(std::shared_ptr<PageStyleStore> store, std::shared_ptr<PageStylePages> pages,
                             PageStyleClock clock)
    : store_(std::move(store)), pages_(std::move(pages)), clock_(std::move(clock)) {}

// Returns a copy of the profile's styles, loading them on first use. The result is none only when
// the calling thread is itself inside this profile's load; an exception from the store reaches the
// caller that ran the load.
std::optional<std::vector<StoredPageStyle>> PageStyleHost::loaded_styles(std::string_view profile) {
  std::unique_lock lock(mutex_);
  // This reference is used again after the lock has been released, so profiles_ must keep an entry
  // in place while others are added, and entries must not be erased.
  Profile& entry = profiles_.try_emplace(std::string(profile)).first->second;
  while (!entry.styles) {
    if (!entry.loading) {
      // The load runs outside the host's lock, so that a store calling back into the host does not wait on it;
      // every other first use of the profile waits for this load instead of loading again.
      entry.loading = true;
      // Recorded so that a call made by the store from within the load is recognised below.
      entry.loader = std::this_thread::get_id();
      lock.unlock();
      std::vector<StoredPageStyle> loaded;
      try {
        loaded = store_->load(profile);
      } catch (...) {
        // The waiting uses load again rather than wait for a result that will not come.
        lock.lock();
        entry.loading = false;
        loaded_.notify_all();
        throw;
      }
      lock.lock();
      entry.loading = false;
      entry.styles = std::move(loaded);
      loaded_.notify_all();
      break;
    }
    // Waiting for its own load would never end.
    if (entry.loader == std::this_thread::get_id()) return std::nullopt;
    // The wait releases mutex_, and the loop then looks again: after a failed load, the first
    // waiter to wake finds `loading` false and becomes the loader.
    loaded_.wait(lock);
  }
  // Callers edit their own copy; the cache takes on a change only through saved().
  return entry.styles;
}

std::vector<StoredPageStyle> PageStyleHost::cached_site_styles(std::string_view profile) {
  return loaded_styles(profile).value_or(std::vector<StoredPageStyle>{});
}

bool PageStyleHost::site_style_room(std::string_view profile, std::string_view site, std::size_t bytes) {
  return page_assist::site_style_room(cached_site_styles(profile), site, bytes);
}

// Only hands out the mutex. The caller locks it once mutex_ is free again, which keeps the lock
// order.
std::shared_ptr<std::mutex> PageStyleHost::profile_changes(std::string_view profile) {
  std::lock_guard lock(mutex_);
  return profiles_.try_emplace(std::string(profile)).first->second.changes;
}

std::string PageStyleHost::new_style_id(const std::vector<StoredPageStyle>& styles) {
  const std::uint64_t now = clock_ ? clock_() : 0;
  std::lock_guard lock(mutex_);
  // The clock and the counter start again with the process: an id stored by an earlier run is skipped, so that a
  // later switch or removal never reaches the older style.
  for (;;) {
    // With the clock at 1000, a fresh counter and a stored "s1000-1", the first try is skipped and
    // "s1000-2" is returned.
    std::string id = "s" + std::to_string(now) + "-" + std::to_string(++style_counter_);
    if (std::ranges::none_of(styles, [&](const StoredPageStyle& stored) { return stored.style.id == id; })) return id;
  }
}

// Call with the profile's change mutex held and after the store has accepted the list. The pages
// are called before mutex_ is taken, so it is not held while they work.
void PageStyleHost::saved(std::string_view profile, std::string_view site, std::vector<StoredPageStyle> styles) {
  pages_->apply_site_styles(profile, site, site_stylesheet(styles, site));
  std::lock_guard lock(mutex_);
  profiles_.try_emplace(std::string(profile)).first->second.styles = std::move(styles);
}

ipa::PageStylesV1 PageStyleHost::styles_of_site(std::string_view tab) {
  const auto resolved = pages_->tab(tab);
  if (!resolved || !resolved->site) return tab_view(std::string(tab), std::nullopt, {});
  return tab_view(std::string(tab), resolved->site, cached_site_styles(resolved->profile));
}

ipa::PageStylesV1 PageStyleHost::change_tab_style(std::string_view tab, std::string_view style,
                                                  PageStyleChange change) {
  const auto resolved = pages_->tab(tab);
  if (resolved && resolved->site) change_site_style(resolved->profile, *resolved->site, style, change);
  // Reads the list afresh whether or not the change went through, so a refused change shows as an
  // unchanged list.
  return styles_of_site(tab);
}

ipa::PageStylesAllV1 PageStyleHost::all_site_styles(std::string_view profile) {
  return all_site_styles_view(std::string(profile), cached_site_styles(profile));
}

void PageStyleHost::change_site_style(std::string_view profile, std::string_view site, std::string_view style,
                                      PageStyleChange change) {
  // Loaded before the profile's changes are taken: a load that calls back into the host meets no held change.
  if (!loaded_styles(profile)) return;
  const auto changes = profile_changes(profile);
  std::lock_guard serial(*changes);
  // Read again under the profile's mutex: another change may have been saved since the first load,
  // and saving the older list would undo it.
  auto styles = loaded_styles(profile);
  if (!styles) return;
  // The site must match as well as the id, so a request from one site cannot change a style of
  // another.
  const auto found = std::ranges::find_if(
      *styles, [&](const StoredPageStyle& stored) { return stored.style.id == style && stored.site == site; });
  if (found == styles->end()) return;
  if (change == PageStyleChange::Remove) {
    styles->erase(found);
  } else {
    const bool enable = change == PageStyleChange::Enable;
    // An enabled style is already part of the joined sheet, and testing it again would count it
    // twice. With 600 bytes enabled and a disabled style of 300, the total tested is 900.
    // Disabling is never refused for size.
    if (enable && !found->style.enabled &&
        site_stylesheet(*styles, site).size() + found->style.css.size() > kMaxSiteStylesheetBytes) {
      return;
    }
    found->style.enabled = enable;
  }
  // Only the local copy has been edited so far, so when the save is refused the pages and the
  // cache stay as they were.
  if (!store_->save(profile, *styles)) return;
  saved(profile, site, std::move(*styles));
}

// Every way of not storing the style gives Full without an id, a refused save included. Applied
// comes with the new id, and only after the save.
StyleApproval PageStyleHost::approve_site_style(std::string_view profile, std::string_view site,
                                                std::string_view summary, std::string_view css) {
  const StyleApproval full{ipa::PageStyleStateV1::Full, std::nullopt};
  if (!loaded_styles(profile)) return full;
  // Serialised with the profile's toggles and removals: each change saves the list the one before it left.
  const auto changes = profile_changes(profile);
  std::lock_guard serial(*changes);
  auto styles = loaded_styles(profile);
  if (!styles || !page_assist::site_style_room(*styles, site, css.size())) return full;
  // The room rule allows more than the engine takes for one site: a style no page would wear is not stored.
  if (site_stylesheet(*styles, site).size() + css.size() > kMaxSiteStylesheetBytes) return full;
  // Chosen under the profile's mutex, so the list it is checked against is the one about to be
  // saved.
  std::string id = new_style_id(*styles);
  styles->push_back(
      StoredPageStyle{std::string(site), ipa::PageStyleV1{id, std::string(summary), std::string(css), true}});
  if (!store_->save(profile, *styles)) return full;
  saved(profile, site, std::move(*styles));
  return StyleApproval{ipa::PageStyleStateV1::Applied, std::move(id)};
}

void PendingStyleProposals::hold(std::string conversation, std::uint32_t reply, std::uint16_t block,
                                 PendingStyleProposal proposal) {
  // Drops an earlier proposal for the same block first. Replacing one in a full list therefore
  // pushes no other out, and the new one counts as the newest.
  static_cast<void>(take(conversation, reply, block));
  // New proposals go to the back, so the front is the one held longest.
  if (held_.size() >= kMaxPendingStyleProposals) held_.erase(held_.begin());
  held_.push_back(Held{std::move(conversation), reply, block, std::move(proposal)});
}

// Removes what it returns, so a second decision on the same block finds nothing.
std::optional<PendingStyleProposal> PendingStyleProposals::take(std::string_view conversation, std::uint32_t reply,
                                                                std::uint16_t block) {
  const auto found = std::ranges::find_if(held_, [&](const Held& held) {
    return held.conversation == conversation && held.reply == reply && held.block == block;
  });
  if (found == held_.end()) return std::nullopt;
  PendingStyleProposal proposal = std::move(found->proposal);
  held_.erase(found);
  return proposal;
}

void PendingStyleProposals::forget(std::string_view conversation) {
  std::erase_if(held_, [&](const Held& held) { return held.conversation == conversation; });
}

ipa::PageStyleProposalV1 settle_style_proposal(PageStyleHost& host, const PendingStyleProposal& proposal,
                                               ipa::PageAssistDecisionV1 decision) {
  ipa::PageStyleProposalV1 out{std::nullopt, proposal.summary, proposal.site, proposal.rules,
                               ipa::PageStyleStateV1::Declined};
  // The result starts as Declined without an id, and declining returns it before the host is
  // touched. Any other decision asks the host, whose answer may still be Full.
  if (decision == ipa::PageAssistDecisionV1::Decline) return out;
  StyleApproval approval = host.approve_site_style(proposal.profile, proposal.site, proposal.summary, proposal.css);
  out.state = approval.state;
  out.id = std::move(approval.id);
  return out;
}

}  // namespace nomvel::page_assist
