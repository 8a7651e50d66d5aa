#include "nomvel/desktop/page_style_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/engine/site_styles.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

NOMVEL_JSON_TYPE(PageStyleRow) {
  using R = PageStyleRow;
  static const auto& decl =
      json::record<R>("nomvel_desktop_lib::page_styles", "Row", " One stored style of a site, as the settings hold it.")
          .field("id", &R::id, json::required)
          .field("summary", &R::summary, json::required)
          .field("css", &R::css, json::required)
          .field("enabled", &R::enabled, json::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageStyleSiteList) {
  static const auto& decl = json::newtype("nomvel_desktop_lib::page_styles", "SiteList", {}, &PageStyleSiteList::sites);
  return decl;
}

NOMVEL_JSON_TYPE(PageStyleRowList) {
  static const auto& decl = json::newtype("nomvel_desktop_lib::page_styles", "RowList", {}, &PageStyleRowList::rows);
  return decl;
}

std::string page_style_sites_key(std::string_view profile) { return "page_assist.sites." + std::string(profile); }

std::string page_style_rows_key(std::string_view profile, std::string_view site) {
  return "page_assist.style." + std::string(profile) + "." + std::string(site);
}

namespace {

template <class T, class M>
std::expected<M, std::string> read_stored_text(std::string_view text, M T::*member) {
  auto read = json::read<T>(text, json::persisted);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move((*read).*member);
}

// Whether the UTF-8 text holds a C1 control (U+0080 to U+009F), written as C2 80 to C2 9F.
bool holds_c1_control(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_page_style_sites(std::string_view text) {
  return read_stored_text(text, &PageStyleSiteList::sites);
}

std::expected<std::vector<PageStyleRow>, std::string> parse_page_style_rows(std::string_view text) {
  return read_stored_text(text, &PageStyleRowList::rows);
}

std::optional<std::string> check_stored_site_stylesheet(std::string_view css) {
  if (css.size() > kStoredStylesheetBytes || css.find('\\') != std::string_view::npos) return std::nullopt;
  const bool control = std::ranges::any_of(css, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
  });
  if (control || holds_c1_control(css)) return std::nullopt;
  if (css.empty() || css.size() > kCheckedStylesheetBytes) return std::nullopt;
  return std::string(css);
}

std::expected<page_assist::ValidatedStylesheet, page_assist::StylesheetRefusal> validate_stored_site_stylesheet(
    std::string_view css) {
  auto kept = check_stored_site_stylesheet(css);
  if (!kept) return std::unexpected(page_assist::StylesheetRefusal::Malformed);
  return page_assist::ValidatedStylesheet{std::move(*kept), 0, 0};
}

std::vector<StoredPageStyle> list_page_styles(const PageStyleSettings& settings, const StoredStylesheetCheck& check,
                                              platform::Clock& clock, std::string_view profile) {
  // One deadline for the whole listing: a stalled store costs its one bound, not one per site.
  const auto deadline = clock.now() + kPageStyleListingDeadline;
  std::vector<StoredPageStyle> listed;
  const auto list_text = settings.read(page_style_sites_key(profile));
  if (!list_text) return listed;
  const auto sites = parse_page_style_sites(*list_text);
  if (!sites) return listed;
  const std::size_t count = std::min(sites->size(), kListedPageStyleSites);
  for (std::size_t i = 0; i < count && clock.now() < deadline; ++i) {
    const std::string& site = (*sites)[i];
    const auto rows_text = settings.read(page_style_rows_key(profile, site));
    if (!rows_text) continue;
    auto rows = parse_page_style_rows(*rows_text);
    if (!rows) continue;
    for (PageStyleRow& row : *rows) {
      auto checked = page_assist::checked_page_style(
          site,
          ipc::page_assist::PageStyleV1{std::move(row.id), std::move(row.summary), std::move(row.css), row.enabled},
          check);
      if (checked) listed.push_back(std::move(*checked));
    }
  }
  return listed;
}

bool save_page_styles(const PageStyleSettings& settings, std::string_view profile,
                      const std::vector<StoredPageStyle>& styles) {
  std::map<std::string, std::vector<PageStyleRow>, std::less<>> by_site;
  for (const StoredPageStyle& style : styles) {
    by_site[style.site].push_back(
        PageStyleRow{style.style.id, style.style.summary, style.style.css, style.style.enabled});
  }
  // Every text is made and measured before the first write, so a refused save leaves the stored styles as they were.
  std::vector<std::string> sites;
  std::vector<std::pair<std::string, std::string>> arrays;
  sites.reserve(by_site.size());
  arrays.reserve(by_site.size());
  for (const auto& [site, rows] : by_site) {
    sites.push_back(site);
    arrays.emplace_back(page_style_rows_key(profile, site), json::write(PageStyleRowList{rows}));
    if (arrays.back().second.size() > kStoredPageStyleTextBytes) return false;
  }
  const std::string list_text = json::write(PageStyleSiteList{std::move(sites)});
  if (list_text.size() > kStoredPageStyleTextBytes) return false;

  // The sites stored before, whose texts must be emptied when they are no longer listed. A stored list that does
  // not read cannot say which they are: saving over it would leave their styles behind, unlisted but kept.
  std::vector<std::string> before;
  if (const auto stored = settings.read(page_style_sites_key(profile))) {
    auto read = parse_page_style_sites(*stored);
    if (!read) return false;
    before = std::move(*read);
  }
  bool written = true;
  for (const auto& [key, text] : arrays) written = settings.write(key, text) && written;
  const std::set<std::string, std::less<>> emptied(before.begin(), before.end());
  for (const std::string& site : emptied) {
    if (!by_site.contains(site)) written = settings.write(page_style_rows_key(profile, site), "[]") && written;
  }
  return settings.write(page_style_sites_key(profile), list_text) && written;
}

std::vector<StoredPageStyle> SettingsPageStyleStore::load(std::string_view profile) {
  return list_page_styles(settings_, check_, clock_, profile);
}

bool SettingsPageStyleStore::save(std::string_view profile, const std::vector<StoredPageStyle>& styles) {
  return save_page_styles(settings_, profile, styles);
}

page_assist::PageStyleClock style_id_clock(platform::Clock& clock) {
  return [&clock, start = clock.now()] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  };
}

PageStyleSettings page_style_settings(std::shared_ptr<app::AppStorePort> port) {
  return PageStyleSettings{[port](std::string_view key) -> std::optional<std::string> {
                             return port ? port->read_application_setting(key) : std::nullopt;
                           },
                           [port](std::string_view key, std::string_view value) {
                             return port && port->write_application_setting(key, value);
                           }};
}

// An approval is refused at the page assistant's bound so that no stored style is one the engine would drop.
static_assert(page_assist::kMaxSiteStylesheetBytes == engine::kMaxSiteStyleBytes);

namespace {

class AssistantStylePages final : public PageStylePages {
 public:
  AssistantStylePages(std::weak_ptr<PageAssistDesktop> assistant, std::shared_ptr<engine::PageEngine> engine)
      : assistant_(std::move(assistant)), engine_(std::move(engine)) {}

  std::optional<PageStyleTab> tab(std::string_view tab) override {
    const auto assistant = assistant_.lock();
    if (!assistant) return std::nullopt;
    const auto held = assistant->mirror().find(tab);
    if (!held) return std::nullopt;
    return PageStyleTab{held->profile, held->address ? core::registrable_domain_of_url(*held->address) : std::nullopt};
  }

  void apply_site_styles(std::string_view profile, std::string_view site, std::string stylesheet) override {
    const auto key = app::page_assist::decode_tab_id_text(profile);
    if (!key) return;
    const auto* bytes = reinterpret_cast<const std::byte*>(stylesheet.data());
    static_cast<void>(
        app::page_assist::PageAssistDesktopPort(engine_).set_site_style(*key, site, {bytes, stylesheet.size()}));
  }

 private:
  std::weak_ptr<PageAssistDesktop> assistant_;
  std::shared_ptr<engine::PageEngine> engine_;
};

}  // namespace

std::shared_ptr<PageStylePages> assistant_style_pages(std::weak_ptr<PageAssistDesktop> assistant,
                                                      std::shared_ptr<engine::PageEngine> engine) {
  return std::make_shared<AssistantStylePages>(std::move(assistant), std::move(engine));
}

}  // namespace nomvel::desktop
