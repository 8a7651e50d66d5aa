#pragma once
// The input events a relay test proposes, as the page runtime writes them.

#include <nlohmann/json.hpp>
#include <string>

namespace relay_event_params {

using Json = nlohmann::json;

inline Json mouse(std::string type = "mousePressed", int buttons = 1) {
  return Json{{"type", type}, {"button", "left"}, {"buttons", buttons}, {"clickCount", 1}, {"x", 10}, {"y", 20}};
}

inline Json key(std::string type, std::string key_name, std::string code, int virtual_key, int modifiers = 0) {
  return Json{{"type", type},
              {"key", key_name},
              {"code", code},
              {"windowsVirtualKeyCode", virtual_key},
              {"modifiers", modifiers}};
}

inline Json enter_down() {
  Json p = key("keyDown", "Enter", "Enter", 13);
  p["text"] = "\r";
  p["unmodifiedText"] = "\r";
  return p;
}

template <typename F>
Json with(Json p, F change) {
  change(p);
  return p;
}

}  // namespace relay_event_params
