#pragma once
// The act step and the web-page address test, as the readout, the step checks and the fault order read them. The
// step grammar that makes a `PageStep` from the act tool's arguments is `parse_page_step` (policy.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

// In the act tool's order.
enum class PageStepVerb : std::uint8_t { Click, Fill, Select, Check, Uncheck, Scroll, Expand, Open, Submit };
enum class PageStepDirection : std::uint8_t { None, Down, Up };

struct PageStep {
  PageStepVerb verb = PageStepVerb::Click;
  std::optional<PageRef> target;
  PageStepDirection direction = PageStepDirection::None;  // a scroll without target only
  std::optional<std::string> value;                       // at most 256 characters
  bool operator==(const PageStep&) const = default;
};

// An "http://" or "https://" address (the scheme in any case) whose authority is not empty, holds no "@" and does
// not begin with ":".
bool is_web_page_url(std::string_view address);

}  // namespace nomvel::page_assist
