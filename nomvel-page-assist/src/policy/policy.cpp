#include "nomvel/page_assist/policy.hpp"

#include <array>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::page_assist {

namespace step_rules {
namespace {

namespace utf8 = core::utf8;

constexpr std::array<std::pair<std::string_view, PageStepVerb>, 14> kVerbWords = {{
    {"click", PageStepVerb::Click},
    {"press", PageStepVerb::Click},
    {"fill", PageStepVerb::Fill},
    {"type", PageStepVerb::Fill},
    {"select", PageStepVerb::Select},
    {"choose", PageStepVerb::Select},
    {"check", PageStepVerb::Check},
    {"uncheck", PageStepVerb::Uncheck},
    {"scroll", PageStepVerb::Scroll},
    {"expand", PageStepVerb::Expand},
    {"open", PageStepVerb::Open},
    {"submit", PageStepVerb::Submit},
    {"return", PageStepVerb::Submit},
    {"enter", PageStepVerb::Submit},
}};

// The trim of the verb and of a scroll's direction: ASCII white space, as the words themselves are ASCII.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// At most 256 characters, none of them a control character (below U+0020, or U+007F to U+009F). A byte that is not
// well-formed UTF-8 counts as one character.
bool is_step_value(std::string_view value) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t next = at;
    const auto c = utf8::next(value, next);
    if (c && utf8::is_control(*c)) return false;
    if (++chars > kMaxPageStepValueChars) return false;
    at = c ? next : at + 1;
  }
  return true;
}

}  // namespace
}  // namespace step_rules

using ipc::page_assist::PageAssistAvailabilityV1;

PageAssistAvailabilityV1 page_assist_fault(const PageAssistPageFacts& facts) {
  if (!facts.ai_on) return PageAssistAvailabilityV1::AiOff;
  if (facts.private_window) return PageAssistAvailabilityV1::Private;
  if (!facts.can_read_pages) return PageAssistAvailabilityV1::Unsupported;
  if (facts.internal) return PageAssistAvailabilityV1::NotWeb;
  if (!facts.url || !is_web_page_url(*facts.url)) return PageAssistAvailabilityV1::NotWeb;
  if (facts.sensitive) return PageAssistAvailabilityV1::Sensitive;
  if (!facts.has_model) return PageAssistAvailabilityV1::NoModel;
  if (facts.loading) return PageAssistAvailabilityV1::Loading;
  return PageAssistAvailabilityV1::Ready;
}

std::optional<PageStep> parse_page_step(std::string_view verb, std::optional<std::string_view> ref,
                                        std::optional<std::string_view> value) {
  using namespace step_rules;
  using core::utf8::ascii_lower;
  const std::string word = ascii_lower(trim_ascii(verb));
  const auto known =
      std::ranges::find(kVerbWords, std::string_view(word), &std::pair<std::string_view, PageStepVerb>::first);
  if (known == kVerbWords.end()) return std::nullopt;
  PageStep step;
  step.verb = known->second;
  if (value && value->empty()) value.reset();
  if (value && !is_step_value(*value)) return std::nullopt;

  if (step.verb == PageStepVerb::Scroll) {
    if (!ref) {
      step.direction = PageStepDirection::Down;
      return step;
    }
    const std::string direction = ascii_lower(trim_ascii(*ref));
    if (direction == "down" || direction == "up") {
      step.direction = direction == "up" ? PageStepDirection::Up : PageStepDirection::Down;
      return step;
    }
    step.target = parse_page_ref(*ref);
    if (!step.target || value) return std::nullopt;
    return step;
  }
  if (!ref) return std::nullopt;
  step.target = parse_page_ref(*ref);
  if (!step.target) return std::nullopt;
  const bool needs_value = step.verb == PageStepVerb::Fill || step.verb == PageStepVerb::Select;
  if (needs_value != value.has_value()) return std::nullopt;
  if (value) step.value = std::string(*value);
  return step;
}

}  // namespace nomvel::page_assist
