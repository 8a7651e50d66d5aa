#include "nomvel/ipc/arguments.hpp"

#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::ipc {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view failure) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += failure;
  return out;
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

std::expected<std::optional<std::string_view>, std::string> find_command_argument(
    std::string_view command, std::string_view key, const platform::host::InvokeBody& body) {
  if (body.is_bytes()) {
    return std::unexpected(invalid_args_text(command, key,
                                             "command " + std::string(command) + " expected a value for key " +
                                                 std::string(key) + " but the IPC call used a bytes payload"));
  }
  const std::string_view text = std::get<std::string>(body.payload);
  // The whole body is read once, strictly, whichever argument is asked for: a body the codec would not parse is
  // refused with the reader's message, so a malformed member never passes for a missing one. The body may carry a
  // secret in any member (a password, say), and skipping a member with escapes resolves it into the reader's own
  // text: that text is kept in wiping memory, so no copy outlives the scan.
  json::Reader reader(text, json::ReadOptions{json::Rules::FrontEnd, true, &secret_memory()});
  const auto refused = [&] { return std::unexpected(invalid_args_text(command, key, reader.error().message)); };
  reader.skip_whitespace();
  if (reader.peek() != '{') {
    // Well-formed JSON that is not an object holds no arguments.
    if (!reader.skip_value() || !reader.finish()) return refused();
    return std::optional<std::string_view>();
  }
  if (!reader.begin_object("map")) return refused();
  // As in a parsed object, a key given twice holds its last value.
  std::optional<std::string_view> found;
  std::string_view member;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, member);
    if (step == json::Reader::Step::End) break;
    if (step == json::Reader::Step::Fail) return refused();
    const bool wanted = member == key;
    reader.skip_whitespace();
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) return refused();
    if (wanted) found = text.substr(start, reader.offset() - start);
  }
  reader.leave();
  if (!reader.finish()) return refused();
  return found;
}

}  // namespace nomvel::ipc
