/*
 * Builds the text of proposals and a table that pairs each with the Input method expected for it,
 * or with none when it must be refused. mouse(), key() and enter_down() make acceptable
 * parameters, with() changes one detail, and proposal() wraps the result in the prefixed envelope.
 * Most refused rows differ from an accepted one in a single respect, so a failing row points at
 * the rule concerned.
 */
#pragma once
// The input events a relay test proposes, as the page runtime writes them, and the table of the relay's rule: which
// proposals go to which Input method and which are refused.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/cdp_channel.hpp"

namespace relay_event_params {

using Json = nlohmann::json;

// The defaults form an accepted press with exactly six members. A release needs buttons 0, as the
// second row of the table shows, and a press with 0 is refused.
inline Json mouse(std::string type = "mousePressed", int buttons = 1) {
  return Json{{"type", type}, {"button", "left"}, {"buttons", buttons}, {"clickCount", 1}, {"x", 10}, {"y", 20}};
}

// Gives five members and no text, which is enough for keys such as Tab and Space and for the
// release of Enter, but not for pressing Enter.
inline Json key(std::string type, std::string key_name, std::string code, int virtual_key, int modifiers = 0) {
  return Json{{"type", type},
              {"key", key_name},
              {"code", code},
              {"windowsVirtualKeyCode", virtual_key},
              {"modifiers", modifiers}};
}

// Pressing Enter is accepted with both text members present and holding a carriage return. Without
// them, or with a line feed as the text, the proposal is refused.
inline Json enter_down() {
  Json p = key("keyDown", "Enter", "Enter", 13);
  p["text"] = "\r";
  p["unmodifiedText"] = "\r";
  return p;
}

// Takes the object by value, so the change touches a copy and the result can be used inside the
// table's initializer.
template <typename F>
Json with(Json p, F change) {
  change(p);
  return p;
}

// The row with a repeated member spells this number out in its raw string, so the two must change
// together.
inline constexpr std::uint64_t kAttempt = 77;

// With the defaults, the envelope carries the attempt and index that the table treats as current.
// Passing kAttempt + 1 or index 1 gives the two rows that are off by one.
inline std::string proposal(std::string_view kind, Json params, std::uint64_t attempt = kAttempt,
                            std::uint32_t index = 0) {
  return "P2:" + Json{{"a", attempt}, {"i", index}, {"k", kind}, {"p", std::move(params)}}.dump();
}

struct RelayRow {
  const char* name;
  std::string value;                                     // what nextCdpAction answered
  std::optional<nomvel::engine::AgentCdpMethod> method;  // the Input method dispatched, none when refused
};

// Limits are tested on both sides: x at 1,000,000 passes and 1,000,001 doesn't, and text of 4,096
// bytes passes where 4,097 doesn't. Rows that proposal() can't express are written by hand: a
// fifth envelope member, parameters that aren't an object, broken JSON, and a repeated member,
// which a Json object can't hold because its keys are unique.
inline std::vector<RelayRow> relay_rule_rows() {
  using nomvel::engine::AgentCdpMethod;
  // One byte more than the longest text accepted below.
  const std::string long_text(4'097, 'x');
  return {
      {"mouse press", proposal("mouse", mouse()), AgentCdpMethod::DispatchMouseEvent},
      {"mouse release", proposal("mouse", mouse("mouseReleased", 0)), AgentCdpMethod::DispatchMouseEvent},
      {"x at the largest coordinate", proposal("mouse", with(mouse(), [](Json& p) { p["x"] = 1'000'000; })),
       AgentCdpMethod::DispatchMouseEvent},
      {"fifth member", "P2:" + Json{{"a", kAttempt}, {"i", 0}, {"k", "mouse"}, {"p", mouse()}, {"z", 1}}.dump(),
       std::nullopt},
      {"attempt off by one", proposal("mouse", mouse(), kAttempt + 1), std::nullopt},
      {"index off by one", proposal("mouse", mouse(), kAttempt, 1), std::nullopt},
      {"repeated member", R"(P2:{"a":77,"i":0,"k":"text","p":{"text":"ok"},"p":{"text":"ok"}})", std::nullopt},
      {"pressed without buttons", proposal("mouse", mouse("mousePressed", 0)), std::nullopt},
      {"right button", proposal("mouse", with(mouse(), [](Json& p) { p["button"] = "right"; })), std::nullopt},
      {"double click", proposal("mouse", with(mouse(), [](Json& p) { p["clickCount"] = 2; })), std::nullopt},
      {"negative x", proposal("mouse", with(mouse(), [](Json& p) { p["x"] = -1; })), std::nullopt},
      {"x past the largest", proposal("mouse", with(mouse(), [](Json& p) { p["x"] = 1'000'001; })), std::nullopt},
      {"y as text", proposal("mouse", with(mouse(), [](Json& p) { p["y"] = "20"; })), std::nullopt},
      {"mouse with a seventh member", proposal("mouse", with(mouse(), [](Json& p) { p["modifiers"] = 0; })),
       std::nullopt},
      {"Enter down with five members", proposal("key", key("keyDown", "Enter", "Enter", 13)), std::nullopt},
      {"Enter down with its text", proposal("key", enter_down()), AgentCdpMethod::DispatchKeyEvent},
      {"Enter down with another text", proposal("key", with(enter_down(), [](Json& p) { p["text"] = "\n"; })),
       std::nullopt},
      {"Enter up with five members", proposal("key", key("keyUp", "Enter", "Enter", 13)),
       AgentCdpMethod::DispatchKeyEvent},
      {"Tab with Shift", proposal("key", key("keyDown", "Tab", "Tab", 9, 8)), AgentCdpMethod::DispatchKeyEvent},
      {"Tab with Control", proposal("key", key("keyDown", "Tab", "Tab", 9, 2)), std::nullopt},
      {"a letter key", proposal("key", key("keyDown", "a", "KeyA", 65)), std::nullopt},
      {"Space named as the key", proposal("key", key("keyDown", "Space", "Space", 32)), std::nullopt},
      {"space", proposal("key", key("keyDown", " ", "Space", 32)), AgentCdpMethod::DispatchKeyEvent},
      {"space with another code", proposal("key", key("keyDown", " ", "Tab", 32)), std::nullopt},
      {"ArrowRight with the wrong virtual key", proposal("key", key("keyUp", "ArrowRight", "ArrowRight", 37)),
       std::nullopt},
      {"key press type", proposal("key", key("keyPress", "Tab", "Tab", 9)), std::nullopt},
      {"empty text", proposal("text", Json{{"text", ""}}), AgentCdpMethod::InsertText},
      {"longest text", proposal("text", Json{{"text", std::string(4'096, 'y')}}), AgentCdpMethod::InsertText},
      {"text one byte too long", proposal("text", Json{{"text", long_text}}), std::nullopt},
      {"text with a NUL", proposal("text", Json{{"text", std::string("a\0b", 3)}}), std::nullopt},
      {"text with a second member", proposal("text", Json{{"text", "a"}, {"x", 1}}), std::nullopt},
      {"unknown kind", proposal("touch", mouse()), std::nullopt},
      {"parameters not an object", "P2:" + Json{{"a", kAttempt}, {"i", 0}, {"k", "text"}, {"p", "a"}}.dump(),
       std::nullopt},
      {"not JSON after the prefix", "P2:{", std::nullopt},
  };
}

}  // namespace relay_event_params
