#pragma once
// What a diagnostic report does to each line of the log and of the crash note before it leaves the machine: web
// addresses, searches, page titles, e-mail addresses, keys and tokens, names and where files are on the disk are
// replaced by placeholders ("<url>", "<secret>", "~", "<user>", "<path>", ...). One context per report, so that the
// same identifier has the same pseudonym ("<id1>") in every line of it. Every function answers a text; nothing fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nomvel::desktop {

struct RedactionContext {
  std::vector<std::string> home_forms;        // longest first
  std::vector<std::string> user_names;        // sorted
  std::vector<std::string> allowed_literals;  // left alone as whole words
  std::map<std::pair<std::string, std::string>, std::size_t> pseudonyms;  // (kind, value) → number
};

// The context from the environment (HOME, USERPROFILE, USER, USERNAME, LOGNAME), the home folder the system names
// and the build's source revision.
using RedactionVariable = std::function<std::optional<std::string>(std::string_view name)>;
RedactionContext build_redaction_context(const RedactionVariable& variable, const std::optional<std::string>& host_home,
                                         std::string_view revision);

inline constexpr std::size_t kRedactedInputBytes = 4'096;
inline constexpr std::size_t kRedactedOutputBytes = 400;

std::string redact_log_text(RedactionContext& context, std::string_view text);
std::string redact_structured_text(RedactionContext& context, std::string_view text, int depth);

// ---- Words ---------------------------------------------------------------------------------------------------------

enum class RedactionKey : std::uint8_t { None, Secret, Content };

// The reading state after a word: 0 normal, 1 a value is expected, 2 a quoted value is expected, 3 the rest is
// swallowed, 4 the rest of a content value is swallowed, 5 the continuation of a path is swallowed.
struct WordRedaction {
  std::string text;
  int state = 0;
  RedactionKey key = RedactionKey::None;
  int path_budget = 0;
};

struct WordParts {
  std::string_view leading;
  std::string_view core;
  std::string_view trailing;
};
WordParts split_word_punctuation(std::string_view word);
std::string_view identifier_tail(std::string_view text);
RedactionKey classify_key_name(std::string_view name);
bool is_harmless_value(std::string_view text);
bool looks_like_path(std::string_view text);
bool is_domain_name(std::string_view text);
bool is_host_text(std::string_view text);
std::string redact_path(RedactionContext& context, std::string_view path);
std::string pseudonymize_identifiers(RedactionContext& context, std::string_view word);
std::string pseudonym_for(RedactionContext& context, std::string_view kind, std::string_view value);
WordRedaction redact_word(RedactionContext& context, std::string_view core, std::string_view trailing);

}  // namespace nomvel::desktop
