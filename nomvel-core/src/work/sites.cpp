/*
 * Reads, writes and edits two stored lists about websites: a standing access answer per host, and
 * the origins whose pages may be shown as images. Both take the same path: a JSON string is read
 * into a vector, a change function replaces or removes one entry, and a write function turns the
 * vector back into JSON. The caller owns the list between calls and must write it back after a
 * change.
 */
#include "nomvel/core/work/sites.hpp"

#include <algorithm>

#include "nomvel/core/work/record_media.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

namespace {

constexpr std::string_view kSites = "nomvel_core::work::sites";

// One settings value, a JSON array of at most 512 entries each passing `check`, read by the rules of stored text.
template <class Entry, class Check>
std::expected<std::vector<Entry>, WorkRefusal> read_site_list(std::string_view value, const Check& check) {
  std::vector<Entry> list;
  json::Reader reader(value, json::persisted);
  reader.skip_whitespace();
  // A bad element, too many entries or a failed finish() all give the same Invalid, so a caller
  // gets the whole list or nothing.
  if (!json::read_bounded_array(reader, list, kMaxWorkSiteEntries, check) || !reader.finish()) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  return list;
}

template <class Entry>
std::string write_site_list(const std::vector<Entry>& list) {
  std::string out;
  json::Writer writer(out);
  json::ValueCodec<std::vector<Entry>>::write(writer, list);
  return out;
}

// Removes every entry whose key is `key`, then (when `entry` holds one) adds it and sorts the list by key. The list
// is left as it was when the entry would be a 513th.
template <class Entry, class Key>
WorkCheck replace_site_entry(std::vector<Entry>& list, std::string_view key, Key key_of, std::optional<Entry> entry) {
  const auto same = [&](const Entry& e) { return key_of(e) == key; };
  // Counting the survivors first lets a full list still take a new answer for a key it holds. With
  // 512 entries and one match, kept is 511 and the change passes; with no match, kept is 512 and
  // it returns kCapacity.
  const auto kept = list.size() - static_cast<std::size_t>(std::count_if(list.begin(), list.end(), same));
  if (entry && kept >= kMaxWorkSiteEntries) return kCapacity;
  // Erasing comes after the capacity check, so a refusal changes nothing. `key` must not view text
  // held by the list, because erase_if moves entries while still comparing against it.
  std::erase_if(list, same);
  if (entry) {
    list.push_back(std::move(*entry));
    // read_work_screenshot_access refuses an unsorted list, so an added entry can't stay at the
    // end.
    std::sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
  }
  return kAccepted;
}

}  // namespace

NOMVEL_JSON_TYPE(WorkSiteAccessV1) {
  using A = WorkSiteAccessV1;
  static const auto& decl =
      json::enumeration<A>(kSites, "WorkSiteAccessV1",
                           " A standing answer for one site. Absent means the agent asks once per run.")
          .rename_all(json::Rename::SnakeCase)
          .value(A::Always, "Always", " Work in the person's session without asking.")
          .value(A::Ask, "Ask", " Ask once per run, including on a site Nomvel treats as sensitive.")
          .value(A::Never, "Never", " Never use the person's session here; pages open privately.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkSiteEntryV1) {
  using E = WorkSiteEntryV1;
  static const auto& decl = json::record<E>(kSites, "WorkSiteEntryV1", " A standing answer for one site.")
                                .field("site", &E::site, json::required, " The site's host.")
                                .field("access", &E::access, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkScreenshotSiteV1) {
  static const auto& decl =
      json::record<WorkScreenshotSiteV1>(kSites, "WorkScreenshotSiteV1",
                                         " A separately remembered screenshot origin; it never gives\n account-entry "
                                         "authority.")
          .field("origin", &WorkScreenshotSiteV1::origin, json::required,
                 " The origin whose pages may be shown to the model as images.")
          .build();
  return decl;
}

// Checks the form of each host; unlike the screenshot list, order and repeated sites are not
// refused here.
std::expected<std::vector<WorkSiteEntryV1>, WorkRefusal> read_work_site_access(std::string_view value) {
  return read_site_list<WorkSiteEntryV1>(
      value, [](const WorkSiteEntryV1& e) { return is_plain_lowercase_host(e.site).is_accepted(); });
}

std::expected<std::vector<WorkScreenshotSiteV1>, WorkRefusal> read_work_screenshot_access(std::string_view value) {
  auto list = read_site_list<WorkScreenshotSiteV1>(
      value, [](const WorkScreenshotSiteV1& e) { return is_valid_source_url_text(e.origin).is_accepted(); });
  if (!list) return list;
  // The test is for strictly rising origins, so it finds equal neighbours as well as wrong order:
  // b, a fails and so does a, a. An empty or one-entry list has no pair and passes.
  const auto unordered = std::adjacent_find(list->begin(), list->end(), [](const auto& a, const auto& b) {
    return !(a.origin < b.origin);
  });
  if (unordered != list->end()) return std::unexpected(WorkRefusal::Invalid);
  return list;
}

// An empty `access` removes the site's answer; removing a site that isn't listed is accepted and
// changes nothing. A malformed host returns before the list is touched.
WorkCheck change_work_site_access(std::vector<WorkSiteEntryV1>& list, std::string_view site,
                                  std::optional<WorkSiteAccessV1> access) {
  NOMVEL_WORK_CHECK(is_plain_lowercase_host(site));
  std::optional<WorkSiteEntryV1> entry;
  if (access) entry = WorkSiteEntryV1{std::string(site), *access};
  return replace_site_entry(list, site, [](const WorkSiteEntryV1& e) -> std::string_view { return e.site; },
                            std::move(entry));
}

// With `allowed` false the origin is taken out, since being listed is itself the permission.
WorkCheck change_work_screenshot_access(std::vector<WorkScreenshotSiteV1>& list, std::string_view origin,
                                        bool allowed) {
  NOMVEL_WORK_CHECK(is_valid_source_url_text(origin));
  std::optional<WorkScreenshotSiteV1> entry;
  if (allowed) entry = WorkScreenshotSiteV1{std::string(origin)};
  return replace_site_entry(list, origin,
                            [](const WorkScreenshotSiteV1& e) -> std::string_view { return e.origin; },
                            std::move(entry));
}

std::string write_work_site_access(const std::vector<WorkSiteEntryV1>& list) { return write_site_list(list); }

std::string write_work_screenshot_access(const std::vector<WorkScreenshotSiteV1>& list) {
  return write_site_list(list);
}

}  // namespace nomvel::core::work
