/*
 * Checks user scripts and styles for entries the page engine cannot take, and builds the
 * registrations it installs. The two checks return lists of refusals and change no table, while
 * charge_user_content measures a set and stores it under its owner. Styles end up as script
 * entries beside the scripts, their text wrapped by style_injection_source.
 */
#include "nomvel/engine/user_content.hpp"

#include <array>
#include <cstring>

#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

std::optional<std::vector<ReservedScopeProblem>> validate_user_content(const core::UserContentSet& content,
                                                                       ReservedScopeCheck& check) {
  // Scripts first, then styles, so the problems come in the order of the entries they name.
  auto problems = check.find_reserved_scope_problems(content.scripts, {});
  auto style_problems = check.find_reserved_scope_problems({}, content.styles);
  problems.insert(problems.end(), std::make_move_iterator(style_problems.begin()),
                  std::make_move_iterator(style_problems.end()));
  // No problems is reported as an empty optional rather than an empty list, so a caller can test
  // the result directly.
  if (problems.empty()) return std::nullopt;
  return problems;
}

core::UserContentError scripts_refusal(const std::vector<ReservedScopeProblem>& problems) {
  core::UserContentError error{core::UserContentErrorKind::Scripts, {}};
  error.refusals.reserve(problems.size());
  for (const auto& problem : problems) error.refusals.push_back(core::UserScriptRefusal{problem.entry, problem.reason});
  return error;
}

// One entry can be refused more than once: a script with another run_at, an unknown frame target
// and a grant short of all URLs gives three refusals. An empty result means that each entry can be
// installed as asked.
std::vector<core::UserScriptRefusal> unsupported_user_content(const core::UserContentSet& content) {
  using Reason = core::UserScriptRefusalReason;
  std::vector<core::UserScriptRefusal> refusals;
  for (const auto& script : content.scripts) {
    const core::UserScriptKey key{script.owner, script.id};
    if (script.run_at != kRunAtDocumentCreated) refusals.push_back({key, Reason::UnsupportedRunAt});
    if (script.frame_target != kEveryFrame && script.frame_target != kMainFrameOnly)
      refusals.push_back({key, Reason::UnsupportedFrameTarget});
    if (!core::grants_all_urls(script.grant)) refusals.push_back({key, Reason::UnsupportedMatchSet});
  }
  for (const auto& style : content.styles) {
    if (!core::grants_all_urls(style.grant)) refusals.push_back({{style.owner, style.id}, Reason::UnsupportedMatchSet});
  }
  return refusals;
}

std::size_t UserContentOwnerHash::operator()(const UserContentOwnerKey& key) const noexcept {
  // A tag byte keeps the global owner apart from an owner whose key is all zeros.
  std::array<std::byte, 17> bytes{};
  if (const auto* owner = std::get_if<UserContentOwnerKey::Owner>(&key.value)) {
    // The tag takes byte 0, high bytes 1 to 8 and low bytes 9 to 16, which fills the 17 bytes.
    bytes[0] = std::byte{1};
    std::memcpy(&bytes[1], &owner->high, 8);
    std::memcpy(&bytes[9], &owner->low, 8);
  }
  return static_cast<std::size_t>(keys.hash(bytes));
}

UserContentTable new_user_content_table() { return UserContentTable(0, UserContentOwnerHash{}); }

std::string style_injection_source(std::string_view style_text) {
  std::string source;
  // Only a first size: escaping can make the text longer, and the string then grows.
  source.reserve(kStyleWrapperHead.size() + style_text.size() + 2 + kStyleWrapperTail.size());
  source += kStyleWrapperHead;
  // The writer replaces ill-formed UTF-8 rather than failing, so every text has a literal.
  json::append_escaped(source, style_text);
  source += kStyleWrapperTail;
  return source;
}

std::expected<void, std::string_view> charge_user_content(UserContentTable& table, UserContentOwnerKey owner,
                                                          std::uint64_t generation,
                                                          const core::UserContentSet& content) {
  // Measured before anything is built, so a failure leaves the table as it was.
  const auto charge = core::user_content_retained_bytes(content);
  if (!charge) return std::unexpected(kBoundedChargeInvariant);

  UserContentRegistration registration;
  registration.generation = generation;
  registration.charge = *charge;
  registration.entries.reserve(content.scripts.size() + content.styles.size());
  for (const auto& script : content.scripts) {
    registration.entries.push_back(
        {script.owner, script.world, script.source, script.id, script.grant, script.run_at, script.frame_target});
  }
  // A style without a source is wrapped as empty text, so it still has an entry and the count
  // matches the space reserved.
  for (const auto& style : content.styles) {
    auto source = std::make_shared<const std::string>(
        style_injection_source(style.source ? std::string_view(*style.source) : std::string_view()));
    // A style has no world of its own: it runs in its owner's.
    registration.entries.push_back(
        {style.owner, style.owner, std::move(source), style.id, style.grant, kRunAtDocumentCreated, kEveryFrame, true});
  }
  // Replaces the owner's earlier registration whole; entries of the two generations are not
  // merged.
  table.insert_or_assign(std::move(owner), std::move(registration));
  return {};
}

}  // namespace nomvel::engine
