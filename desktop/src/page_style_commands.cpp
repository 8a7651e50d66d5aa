#include "nomvel/desktop/page_style_commands.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/page_assist_commands.hpp"

namespace nomvel::desktop {

namespace page_style_commands {

using ipc::page_assist::kPageStylesVersion;
using ipc::page_assist::PageStylesAllV1;
using ipc::page_assist::PageStylesV1;

std::shared_ptr<PageStyleHost> admitted_style_host(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return nullptr;
  return installed_state<PageStyleHost>(call);
}

// A profile as the Settings manager names it: its canonical 26-character text only.
bool is_style_profile_text(std::string_view text) {
  return text.size() <= core::kIdentifierTextMaxBytes && core::is_canonical_id_text(text);
}

CommandAnswer refused_tab(std::string tab) {
  return answer_value(PageStylesV1{kPageStylesVersion, std::move(tab), {}, {}});
}
CommandAnswer refused_profile(std::string profile) {
  return answer_value(PageStylesAllV1{kPageStylesVersion, std::move(profile), {}});
}

PageStyleChange toggle_change(bool enabled) { return enabled ? PageStyleChange::Enable : PageStyleChange::Disable; }

// The tab commands: `page_styles` without a style, the toggle with `enabled`, the removal without.
asio::awaitable<CommandAnswer> tab_styles_body(const CommandCall& call, bool with_style, bool with_enabled) {
  auto tab = future_argument<std::string>(call, 0);
  if (!tab) co_return std::move(tab).error();
  std::string style;
  PageStyleChange change = PageStyleChange::Remove;
  if (with_style) {
    auto read = future_argument<std::string>(call, 1);
    if (!read) co_return std::move(read).error();
    style = std::move(*read);
  }
  if (with_enabled) {
    const auto enabled = future_argument<bool>(call, 2);
    if (!enabled) co_return enabled.error();
    change = toggle_change(*enabled);
  }
  auto host = admitted_style_host(call);
  if (!host || (with_style && !is_page_assist_record_text(style))) co_return refused_tab(std::move(*tab));
  auto answer = co_await run_blocking_job([host, tab_text = *tab, style_text = std::move(style), with_style, change] {
    return with_style ? host->change_tab_style(tab_text, style_text, change) : host->styles_of_site(tab_text);
  });
  if (!answer) co_return refused_tab(std::move(*tab));
  co_return answer_value(*answer);
}

// The profile commands: `page_styles_all` alone, the toggle with `enabled`, the removal without.
asio::awaitable<CommandAnswer> profile_styles_body(const CommandCall& call, bool with_style, bool with_enabled) {
  auto profile = future_argument<std::string>(call, 0);
  if (!profile) co_return std::move(profile).error();
  std::string site;
  std::string style;
  PageStyleChange change = PageStyleChange::Remove;
  if (with_style) {
    auto read_site = future_argument<std::string>(call, 1);
    if (!read_site) co_return std::move(read_site).error();
    site = std::move(*read_site);
    auto read_style = future_argument<std::string>(call, 2);
    if (!read_style) co_return std::move(read_style).error();
    style = std::move(*read_style);
  }
  if (with_enabled) {
    const auto enabled = future_argument<bool>(call, 3);
    if (!enabled) co_return enabled.error();
    change = toggle_change(*enabled);
  }
  auto host = admitted_style_host(call);
  const bool checked = !with_style || (is_page_assist_record_text(style) && site.size() <= kMaxPageStyleSiteBytes);
  if (!host || !checked || !is_style_profile_text(*profile)) co_return refused_profile(std::move(*profile));
  auto answer = co_await run_blocking_job(
      [host, profile_text = *profile, site_text = std::move(site), style_text = std::move(style), with_style, change] {
        if (with_style) host->change_site_style(profile_text, site_text, style_text, change);
        return host->all_site_styles(profile_text);
      });
  if (!answer) co_return refused_profile(std::move(*profile));
  co_return answer_value(*answer);
}

asio::awaitable<CommandAnswer> page_styles_body(const CommandCall& call) { return tab_styles_body(call, false, false); }
asio::awaitable<CommandAnswer> toggle_body(const CommandCall& call) { return tab_styles_body(call, true, true); }
asio::awaitable<CommandAnswer> remove_body(const CommandCall& call) { return tab_styles_body(call, true, false); }
asio::awaitable<CommandAnswer> all_body(const CommandCall& call) { return profile_styles_body(call, false, false); }
asio::awaitable<CommandAnswer> toggle_for_body(const CommandCall& call) {
  return profile_styles_body(call, true, true);
}
asio::awaitable<CommandAnswer> remove_for_body(const CommandCall& call) {
  return profile_styles_body(call, true, false);
}

struct StyleFuture {
  std::string_view name;
  AsyncCommandBody body;
};
constexpr std::array<StyleFuture, 6> kStyleFutures{{
    {"page_styles", &page_styles_body},
    {"page_style_toggle", &toggle_body},
    {"page_style_remove", &remove_body},
    {"page_styles_all", &all_body},
    {"page_style_toggle_for", &toggle_for_body},
    {"page_style_remove_for", &remove_for_body},
}};

}  // namespace page_style_commands

AsyncCommandBody page_style_body(std::string_view name) {
  using page_style_commands::kStyleFutures;
  const auto built = std::ranges::find(kStyleFutures, name, &page_style_commands::StyleFuture::name);
  return built == kStyleFutures.end() ? nullptr : built->body;
}

}  // namespace nomvel::desktop
