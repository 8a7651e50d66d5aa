/*
 * Turns a value that came from the page into a verdict, a checked input event or a refusal.
 * read_relay_proposal tells verdicts from actions by their prefix, parses an action, ties it to
 * the expected attempt and index, and lets the check for its kind decide on the parameters. Those
 * checks compare the exact number of members and then test each expected one by name, so an extra
 * member is refused as surely as a missing one. What is passed on is written anew from the parsed
 * object.
 */
#include "nomvel/engine/cdp_relay.hpp"

#include <array>
#include <cmath>

#include "cdp_json.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;
using Json = nlohmann::json;

namespace cdp_relay {

bool is_string(const Json& object, std::string_view key, std::string_view expected) {
  const auto it = object.find(key);
  // The type is tested before get_ref, which throws when the value is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// An integral JSON number equal to `expected` (1.0 is not 1: the runtime writes integers).
bool is_integer(const Json& object, std::string_view key, std::int64_t expected) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  // The parser stores a non-negative integer as unsigned, so 1 takes this branch, while -1 takes
  // the signed one below and 1.0 fails both.
  if (it->is_number_unsigned())
    return expected >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return it->is_number_integer() && it->get<std::int64_t>() == expected;
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Negative numbers, fractions and numbers in quotes give no value, which the caller's comparison
  // then counts as a mismatch.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool coordinate(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  return std::isfinite(v) && v >= 0 && v <= kMaxRelayCoordinate;
}

bool mouse_params(const Json& p) {
  // The six are type, button, buttons, clickCount, x and y. The type and buttons must agree: a
  // press with buttons 0 is refused, and so is any type other than these two.
  if (p.size() != 6) return false;
  const bool pressed = is_string(p, "type", "mousePressed") && is_integer(p, "buttons", 1);
  const bool released = is_string(p, "type", "mouseReleased") && is_integer(p, "buttons", 0);
  return (pressed || released) && is_string(p, "button", "left") && is_integer(p, "clickCount", 1) &&
         coordinate(p, "x") && coordinate(p, "y");
}

bool text_params(const Json& p) {
  if (p.size() != 1) return false;
  const auto it = p.find("text");
  if (it == p.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  // The limit counts the UTF-8 bytes of the decoded string, not its characters. Empty text passes.
  return text.size() <= kMaxRelayTextBytes && text.find('\0') == std::string::npos;
}

// The keys an agent may press: moving, scrolling, editing and submitting, nothing that reaches the browser's own
// shortcuts. Their code and virtual key are the page's names for them.
constexpr std::array<std::string_view, 14> kRelayKeys{" ",         "Tab",       "End",       "Home",      "Enter",
                                                      "Escape",    "PageUp",    "Delete",    "ArrowUp",   "PageDown",
                                                      "ArrowDown", "ArrowLeft", "Backspace", "ArrowRight"};

bool key_params(const Json& p) {
  if (p.size() == 7) {
    // Only Enter carries its text: the carriage return a form submits on.
    if (!is_string(p, "type", "keyDown") || !is_string(p, "key", "Enter") || !is_string(p, "text", "\r") ||
        !is_string(p, "unmodifiedText", "\r"))
      return false;
  } else if (p.size() == 5) {
    // Enter going down must use the seven-member form above, so the short form is refused for it.
    // Enter going up has no text and passes with five members.
    if (is_string(p, "type", "keyDown") && is_string(p, "key", "Enter")) return false;
  } else {
    return false;
  }
  if (!is_string(p, "type", "keyDown") && !is_string(p, "type", "keyUp")) return false;
  if (!is_integer(p, "modifiers", 0) && !is_integer(p, "modifiers", 8)) return false;
  // The key has to be listed here and also known to named_page_key, and both its code and its
  // virtual key must match that entry. An event that names one key and carries another's code is
  // refused.
  for (const std::string_view key : kRelayKeys) {
    if (!is_string(p, "key", key)) continue;
    const wv2::NamedPageKey* named = wv2::named_page_key(key);
    return named != nullptr && is_string(p, "code", named->code) &&
           is_integer(p, "windowsVirtualKeyCode", static_cast<std::int64_t>(named->virtual_key));
  }
  return false;
}

}  // namespace cdp_relay

namespace cr = cdp_relay;

// `attempt` and `index` are what the caller expects next; the value must repeat both.
RelayProposal read_relay_proposal(std::string_view value, std::uint64_t attempt, std::uint32_t index) {
  if (!value.starts_with(kRelayActionPrefix)) {
    if (value.size() > kMaxRelayVerdictBytes) return RelayRefused{};
    return RelayVerdictValue{std::string(value)};
  }
  // An attempt dispatches at most kMaxRelayActions events; the one after them is refused.
  if (index >= kMaxRelayActions) return RelayRefused{};
  // The four members are a, i, k and p. For attempt 7 and index 2, only "a":7 with "i":2 goes on,
  // so a proposal repeated from an earlier index is refused.
  const auto proposal = parse_cdp_object(value.substr(kRelayActionPrefix.size()), kMaxRelayProposalBytes);
  if (!proposal || proposal->size() != 4) return RelayRefused{};
  if (cr::unsigned_member(*proposal, "a") != attempt || cr::unsigned_member(*proposal, "i") != index)
    return RelayRefused{};
  const auto params = proposal->find("p");
  if (params == proposal->end() || !params->is_object()) return RelayRefused{};
  AgentCdpMethod method{};
  if (cr::is_string(*proposal, "k", "mouse") && cr::mouse_params(*params)) {
    method = AgentCdpMethod::DispatchMouseEvent;
  } else if (cr::is_string(*proposal, "k", "key") && cr::key_params(*params)) {
    method = AgentCdpMethod::DispatchKeyEvent;
  } else if (cr::is_string(*proposal, "k", "text") && cr::text_params(*params)) {
    method = AgentCdpMethod::InsertText;
  } else {
    return RelayRefused{};
  }
  // Writing the parsed object out again means that the text sent is the one that was checked. Its
  // size is tested afterwards, since escapes and spacing can differ from the input.
  std::string written = params->dump();
  if (written.size() > kMaxRelayParamsBytes) return RelayRefused{};
  return RelayedInput{method, std::move(written)};
}

}  // namespace nomvel::engine
