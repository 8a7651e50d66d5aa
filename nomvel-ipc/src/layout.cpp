/*
 * Describes the layout records as JSON and decides which work pane rectangles and targets are
 * acceptable. A rectangle is judged number by number against one coordinate bound. A target is
 * either a URL, which goes through length, character and URL checks in that order, or a tab, whose
 * id must parse as an identifier. The checks answer yes or no and alter nothing.
 */
#include "nomvel/ipc/layout.hpp"

#include <cmath>

#include "module_paths.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "rect_record.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::ipc {

using json::required;

NOMVEL_JSON_TYPE(DividerView) {
  using T = DividerView;
  static const auto& decl = json::record<T>(modules::kLib, "DividerView")
                                .field("x", &T::x, required)
                                .field("y", &T::y, required)
                                .field("width", &T::width, required)
                                .field("height", &T::height, required)
                                .field("vertical", &T::vertical, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPaneLayout) {
  using T = WorkPaneLayout;
  static const auto& decl = json::record<T>(modules::kLib, "WorkPaneLayout")
                                .field("tab", &T::tab, required)
                                .field("x", &T::x, required)
                                .field("y", &T::y, required)
                                .field("width", &T::width, required)
                                .field("height", &T::height, required)
                                .field("presented", &T::presented, required)
                                .field("generation", &T::generation, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(LayoutState) {
  using T = LayoutState;
  static const auto& decl = json::record<T>(modules::kLib, "LayoutState")
                                .field("dividers", &T::dividers, required)
                                .field("work_pane", &T::work_pane, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPaneRect) {
  using T = WorkPaneRect;
  static const auto& decl = detail::rect_record<T>(modules::kLib, "WorkPaneRect");
  return decl;
}

// The four numbers are tested separately, so x and width may each be as large as the bound. The
// position may be negative; the size may not.
bool work_pane_rect_is_valid(const WorkPaneRect& rect) {
  // NaN fails every comparison, so each test is written to pass only for a number inside the bound.
  const auto edge = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxWorkPaneCoordinate; };
  // Zero is refused too, so an accepted rectangle has an area.
  const auto extent = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxWorkPaneCoordinate; };
  return edge(rect.x) && edge(rect.y) && extent(rect.width) && extent(rect.height);
}

namespace {

// No C0 control, DEL or C1 control anywhere in the text; a text that is not UTF-8 fails too.
bool free_of_controls(std::string_view text) {
  // The loop has no step of its own: next moves pos past the character it reads. An empty text
  // passes.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = core::utf8::next(text, pos);
    if (!c || core::utf8::is_control(*c)) return false;
  }
  return true;
}

bool pane_url_is_valid(std::string_view text) {
  // The size test comes first and so bounds the work of the character scan and the parser.
  if (text.size() > kMaxWorkPaneUrlBytes || !free_of_controls(text)) return false;
  const auto url = url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
  // A user name or password in the URL refuses it, as does a missing or empty host.
  return url->has_host() && !url->host().empty() && url->username().empty() && url->password().empty();
}

}  // namespace

bool work_pane_target_is_valid(const WorkPaneTarget& target) {
  if (const auto* url = std::get_if<work_pane_target::Url>(&target)) return pane_url_is_valid(url->url);
  // std::get throws if the target holds neither a Url nor a Tab, so a further alternative needs
  // its own branch before this line.
  return core::parse_identifier_text(std::get<work_pane_target::Tab>(target).id).has_value();
}

}  // namespace nomvel::ipc
