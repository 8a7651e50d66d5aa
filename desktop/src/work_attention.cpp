#include "nomvel/desktop/work_attention.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "nomvel/desktop/host_context.hpp"

namespace nomvel::desktop {

namespace {

using ipc::work::human::WorkHumanReasonV1;

// 3 by 5 glyphs, a row a byte, the leftmost pixel the highest of three bits.
constexpr std::array<std::array<std::uint8_t, 5>, 11> kBadgeGlyphs = {{
    {0b111, 0b101, 0b101, 0b101, 0b111},  // 0
    {0b010, 0b110, 0b010, 0b010, 0b111},  // 1
    {0b111, 0b001, 0b111, 0b100, 0b111},  // 2
    {0b111, 0b001, 0b111, 0b001, 0b111},  // 3
    {0b101, 0b101, 0b111, 0b001, 0b001},  // 4
    {0b111, 0b100, 0b111, 0b001, 0b111},  // 5
    {0b111, 0b100, 0b111, 0b101, 0b111},  // 6
    {0b111, 0b001, 0b001, 0b001, 0b001},  // 7
    {0b111, 0b101, 0b111, 0b101, 0b111},  // 8
    {0b111, 0b101, 0b111, 0b001, 0b111},  // 9
    {0b000, 0b010, 0b111, 0b010, 0b000},  // +
}};
constexpr std::array<std::uint8_t, 4> kBadgeRed = {0xC4, 0x2B, 0x1C, 0xFF};
constexpr std::array<std::uint8_t, 4> kBadgeWhite = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::size_t kGlyphTop = 3;
constexpr std::size_t kGlyphBottom = 12;
constexpr std::size_t kGlyphCell = 8;

// The distance past the rounded square's straight part, on one axis.
double past_corner(std::size_t at) {
  const double middle = static_cast<double>(at) + 0.5;
  if (middle < 4.0) return 4.0 - middle;
  if (middle > 12.0) return middle - 12.0;
  return 0.0;
}

const std::array<std::uint8_t, 5>& glyph_of(char c) {
  return c >= '0' && c <= '9' ? kBadgeGlyphs[static_cast<std::size_t>(c - '0')] : kBadgeGlyphs[10];
}

}  // namespace

WorkBadgePixels work_count_badge(std::size_t waiting) {
  const std::string text = waiting >= 10 ? std::string("9+") : std::to_string(waiting);
  const std::size_t start = (18 - kGlyphCell * text.size()) / 2;
  WorkBadgePixels pixels{};
  for (std::size_t row = 0; row < kWorkBadgeSide; ++row) {
    for (std::size_t column = 0; column < kWorkBadgeSide; ++column) {
      const double dx = past_corner(column);
      const double dy = past_corner(row);
      if (dx * dx + dy * dy > 16.0) continue;
      bool lit = false;
      if (row >= kGlyphTop && row <= kGlyphBottom && column >= start) {
        const std::size_t cell = (column - start) / kGlyphCell;
        const std::size_t within = (column - start) % kGlyphCell;
        if (cell < text.size() && within < 6) {
          const std::uint8_t bits = glyph_of(text[cell])[(row - kGlyphTop) / 2];
          lit = ((bits >> (2 - within / 2)) & 1) != 0;
        }
      }
      const auto& colour = lit ? kBadgeWhite : kBadgeRed;
      std::ranges::copy(colour, pixels.begin() + static_cast<std::ptrdiff_t>((row * kWorkBadgeSide + column) * 4));
    }
  }
  return pixels;
}

platform::host::WindowIcon badged_window_icon(const WindowIcon& icon, const std::optional<WorkBadgePixels>& badge) {
  platform::host::WindowIcon out{icon.width, icon.height, {}};
  out.argb.reserve(std::size_t{icon.width} * icon.height);
  for (std::size_t at = 0; at < std::size_t{icon.width} * icon.height; ++at) {
    const std::uint8_t* px = icon.rgba.data() + at * 4;
    if (badge && (*badge)[at * 4 + 3] != 0) px = badge->data() + at * 4;
    out.argb.push_back(std::uint32_t{px[3]} << 24 | std::uint32_t{px[0]} << 16 | std::uint32_t{px[1]} << 8 |
                       std::uint32_t{px[2]});
  }
  return out;
}

std::string work_needs_you_body(std::optional<std::string_view> site, WorkHumanReasonV1 reason) {
  if (!site) return "A page needs you so Work can continue.";
  switch (reason) {
    case WorkHumanReasonV1::SignIn:
      return "Sign in to " + std::string(*site) + " so Work can continue.";
    case WorkHumanReasonV1::Challenge:
    case WorkHumanReasonV1::Verification:
      return "Solve the check on " + std::string(*site) + " so Work can continue.";
    default:
      return std::string(*site) + " needs you so Work can continue.";
  }
}

std::string work_toast_tag_key(std::string_view page) {
  return std::string(kApplicationIdentifier) + ".work." + std::string(page);
}

void WorkAttention::pages_changed(std::span<const WorkWaitingPage> waiting) {
  if (host_.set_badge) {
    const auto badge = waiting.empty() ? std::nullopt : std::optional(work_count_badge(waiting.size()));
    if (const auto failed = host_.set_badge(badge)) {
      const std::string line = std::string(kWorkCountNotShown) + *failed;
      if (host_.report) {
        host_.report(line);
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }
  // Held while the pages are compared and announced, so two changes never announce one page twice.
  std::lock_guard lock(mutex_);
  std::erase_if(notified_, [&](const std::string& id) {
    return std::ranges::none_of(waiting, [&](const WorkWaitingPage& page) { return page.id == id; });
  });
  if (waiting.empty() || (host_.chrome_focused && host_.chrome_focused())) return;
  for (const WorkWaitingPage& page : waiting) {
    if (!notified_.insert(page.id).second) continue;
    const auto site = page.site ? std::optional<std::string_view>(*page.site) : std::nullopt;
    if (host_.toast)
      host_.toast(work_toast_tag_key(page.id), kWorkNeedsYouTitle, work_needs_you_body(site, page.reason));
    if (host_.request_attention) host_.request_attention();
  }
}

}  // namespace nomvel::desktop
