#include "nomvel/platform/host/invoke.hpp"

#include <cstdio>
#include <utility>

namespace nomvel::platform::host {

InvokeResolver::InvokeResolver(InvokeResponder responder)
    : slot_(std::make_shared<Slot>(std::move(responder))) {}

InvokeResolver::Slot::~Slot() {
  // The last copy went unanswered: the page's promise is rejected rather than left waiting.
  if (responder) responder(InvokeAnswer{false, json_string_literal(kInvokeDroppedText)});
}

bool InvokeResolver::reject(std::string_view text) const {
  return answer(InvokeAnswer{false, json_string_literal(text)});
}

bool InvokeResolver::answer(InvokeAnswer answer) const {
  InvokeResponder responder;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->responder) return false;
    responder = std::exchange(slot_->responder, nullptr);
  }
  // Called outside the lock: the responder may post to the main thread or answer inline.
  responder(std::move(answer));
  return true;
}

bool InvokeResolver::answered() const {
  std::lock_guard lock(slot_->mutex);
  return !slot_->responder;
}

std::optional<std::string_view> plugin_command_of(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  return command.substr(kPrefix.size());
}

std::string command_not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string json_string_literal(std::string_view text) {
  // Sized exactly before it is written: the text may be a secret, and a buffer that grew would leave a copy behind.
  std::size_t size = 2;
  for (const char c : text) {
    const bool short_escape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
  }
  std::string out;
  out.reserve(size);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace nomvel::platform::host
