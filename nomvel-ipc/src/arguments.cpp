#include "nomvel/ipc/arguments.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::ipc {

namespace {

// The arguments that may carry a secret: the provider key, the decision key and the password vault's calls.
struct SecretArgument {
  std::string_view command;
  std::string_view key;
};
constexpr std::array<SecretArgument, 3> kSecretArguments{{
    {"work_set_provider_key", "key"},
    {"work_set_decision_key", "secret"},
    {"passwords_call", "call"},
}};

// The reader's fault description with every value it cites (a string it met, a tag or key it did not know)
// replaced by its length in bytes: the page sees a rejection text and a log may keep it, so for a secret argument it
// says what was wrong but never what was sent.
std::string arguments_without_cited_values(std::string_view reason) {
  std::string out;
  out.reserve(reason.size());
  for (std::size_t at = 0; at < reason.size();) {
    // A string the reader met is written in double quotes; a tag or key it did not know, in backquotes after
    // "unknown variant " or "unknown field ". Declared names and numbers stay as they are.
    const bool cited_name = reason[at] == '`' && (std::string_view(out).ends_with("unknown variant ") ||
                                                  std::string_view(out).ends_with("unknown field "));
    if (reason[at] != '"' && !cited_name) {
      out += reason[at++];
      continue;
    }
    const char close = reason[at];
    // An escape (only in the double-quoted form) stands for one character: \" \\ \n \r \t \0 for one byte each,
    // \u{<hex>} for the UTF-8 bytes of its code point.
    std::size_t bytes = 0;
    ++at;
    while (at < reason.size() && reason[at] != close) {
      if (close == '"' && reason[at] == '\\' && at + 1 < reason.size()) {
        if (reason[at + 1] != 'u') {
          at += 2;
          ++bytes;
          continue;
        }
        std::uint32_t code = 0;
        for (at += 3; at < reason.size() && reason[at] != '}'; ++at) {
          const char c = reason[at];
          code = code * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        ++at;
        bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        continue;
      }
      // A raw byte counts itself.
      ++at;
      ++bytes;
    }
    ++at;
    out += "(" + std::to_string(bytes) + " bytes)";
  }
  return out;
}

bool argument_carries_secret(std::string_view command, std::string_view key) {
  return std::ranges::any_of(kSecretArguments, [&](const SecretArgument& secret) {
    return secret.command == command && secret.key == key;
  });
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view failure) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += argument_carries_secret(command, key) ? arguments_without_cited_values(failure) : std::string(failure);
  return out;
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string nameless_argument_text(std::string_view command) {
  return invalid_args_text(
      command, {}, "command " + std::string(command) + " has an argument with no name with a non-optional value");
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
