/*
 * Builds semantic frames, looks up their nodes by ref and checks the text that may go into them.
 * Assembling a frame numbers its nodes from 1 and writes a matching target for each, and later
 * lookups compare node and target before an operation is allowed. A ref in text form is "@a"
 * followed by that number. The text checks work on decoded characters and refuse malformed UTF-8
 * along with invisible characters. Failures come back as small codes or as an empty optional.
 */
#include "nomvel/agentic/observation/semantic_wire.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

// The enumerator's number is the index here, so the order must follow Completeness. The same goes
// for the scope names below and ScopeKind.
constexpr std::array<std::string_view, kCompletenessCount> kCompletenessWords = {
    "truncated_nodes", "truncated_text",  "truncated_field", "truncated_depth", "truncated_inspection",
    "truncated_wire",  "truncated_model_projection", "truncated_scope", "truncated_frame", "complete",
};

constexpr std::array<std::string_view, kScopeKindCount> kScopeKindNames = {
    "initial", "region", "subtree", "table", "frame", "surrounding_text", "text_search",
};

constexpr std::uint8_t kFrameOverBudget = 9;
constexpr std::uint8_t kNoTargetForRef = 0;
constexpr std::uint8_t kRefLeadsElsewhere = 1;
constexpr std::uint8_t kOperationNotOffered = 2;

// `allow_block_breaks` lets tab and line feed through, for texts shown as several lines.
std::expected<std::string, std::uint8_t> check_text(std::string text, std::size_t max_bytes,
                                                    bool allow_block_breaks) {
  // The byte limit is tested first, so an oversized text is refused without being decoded. Both
  // failures share one code.
  if (text.size() > max_bytes || !is_visible_text(text, allow_block_breaks)) {
    return std::unexpected(kInvisibleTextRefused);
  }
  return text;
}

}  // namespace

std::string_view completeness_word(Completeness completeness) {
  const auto index = static_cast<std::size_t>(completeness);
  return index < kCompletenessWords.size() ? kCompletenessWords[index] : std::string_view{};
}

std::string_view scope_kind_name(ScopeKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kScopeKindNames.size() ? kScopeKindNames[index] : std::string_view{};
}

std::optional<SnapshotNode> snapshot_node_by_ref(const SemanticSnapshot& snapshot, std::uint16_t ref) {
  // Refs count from 1 and the table from 0, so ref 1 is at index 0 and ref 0 has no entry.
  if (ref == 0 || ref > snapshot.ref_table.size()) return std::nullopt;
  const RefTableEntry& entry = snapshot.ref_table[ref - 1];
  if (entry.frame_position >= snapshot.frames.size()) return std::nullopt;
  const SemanticFrame& frame = snapshot.frames[entry.frame_position];
  if (entry.node_position >= frame.nodes.size()) return std::nullopt;
  // The table and the frames are separate data, so the node found must itself carry the ref asked
  // for before it is returned. The result points into the snapshot.
  if (frame.nodes[entry.node_position].ref != ref) return std::nullopt;
  return SnapshotNode{&frame, entry.node_position};
}

std::optional<std::uint16_t> parse_canonical_ref(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("@a")) return std::nullopt;
  const std::string_view digits = text.substr(2);
  // The round trip below refuses signs and leading zeros too; these early answers keep the digit scan simple.
  if (digits.size() == 1 && (digits[0] == '+' || digits[0] == '-')) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end test refuses trailing characters such as "@a12x", and the error test catches numbers
  // too large for 16 bits such as "@a70000".
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (number < 1 || number > kMaxSnapshotNodes) return std::nullopt;
  if ("@a" + std::to_string(number) != text) return std::nullopt;
  return number;
}

// Takes ownership of the nodes and overwrites whatever refs they held. Their order is therefore
// final here: the first becomes ref 1, the second ref 2.
std::expected<SemanticFrame, std::uint8_t> assemble_semantic_frame(std::uint64_t invocation,
                                                                   const PageContextIdentity& header,
                                                                   std::uint64_t generation,
                                                                   Completeness completeness,
                                                                   std::vector<SemanticNode> nodes,
                                                                   std::uint64_t text_bytes) {
  if (nodes.size() > kMaxSnapshotNodes || text_bytes > kMaxSnapshotTextBytes) {
    return std::unexpected(kFrameOverBudget);
  }
  SemanticFrame frame{.identity = header,
                      .invocation = invocation,
                      .generation = generation,
                      .scroll_sample = std::nullopt,
                      .dialog_sample = std::nullopt,
                      .media = {},
                      .nodes = std::move(nodes),
                      .targets = {},
                      .text_bytes = static_cast<std::uint32_t>(text_bytes),
                      .completeness = completeness};
  frame.targets.reserve(frame.nodes.size());
  std::uint16_t ref = 0;
  for (SemanticNode& node : frame.nodes) {
    node.ref = ++ref;
    // The target repeats the node's key and operations along with the frame's identity and
    // generation, so that match_node_target can tell when the two no longer agree.
    frame.targets.push_back(NodeTarget{.identity = header,
                                       .generation = generation,
                                       .runtime_key = node.runtime_key,
                                       .ref = node.ref,
                                       .operations = node.operations});
  }
  return frame;
}

// Looks up the target by ref, then the node by the target's runtime key, and requires both to
// agree on ref and operations. A different page identity or generation gives kRefLeadsElsewhere,
// while a ref that no target carries gives kNoTargetForRef. The pointers returned lead into the
// frame, which must stay alive and unmoved.
std::expected<MatchedTarget, std::uint8_t> match_node_target(const SemanticFrame& frame, std::uint16_t ref,
                                                             const PageContextIdentity& expected_identity,
                                                             std::uint64_t expected_generation) {
  if (frame.identity != expected_identity || frame.generation != expected_generation) {
    return std::unexpected(kRefLeadsElsewhere);
  }
  for (const NodeTarget& target : frame.targets) {
    if (target.ref != ref) continue;
    if (target.identity != expected_identity || target.generation != expected_generation) {
      return std::unexpected(kRefLeadsElsewhere);
    }
    for (const SemanticNode& node : frame.nodes) {
      if (node.runtime_key != target.runtime_key) continue;
      // Leaving the loop ends in the refusal below; no other node is tried for this key.
      if (node.ref != target.ref || node.operations != target.operations) break;
      return MatchedTarget{&target, &node};
    }
    return std::unexpected(kRefLeadsElsewhere);
  }
  return std::unexpected(kNoTargetForRef);
}

std::expected<const SemanticNode*, std::uint8_t> node_target_allows_operation(
    const SemanticFrame& frame, std::uint16_t ref, const PageContextIdentity& expected_identity,
    std::uint64_t expected_generation, std::uint8_t operation) {
  const auto matched = match_node_target(frame, ref, expected_identity, expected_generation);
  if (!matched) return std::unexpected(matched.error());
  // The operation is a bit mask. One shared bit is enough to pass, so callers should ask for a
  // single operation, and a mask of 0 is refused.
  if ((matched->target->operations & operation) == 0 || (matched->node->operations & operation) == 0) {
    return std::unexpected(kOperationNotOffered);
  }
  return matched->node;
}

// An empty text counts as visible. The decoder moves pos forward, so the loop ends at the last
// byte.
bool is_visible_text(std::string_view text, bool allow_block_breaks) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = core::utf8::next(text, pos);
    if (!c) return false;
    // Tab and line feed are control characters and would be refused below, so they are let through
    // first. A carriage return is still refused.
    if (allow_block_breaks && (*c == U'\t' || *c == U'\n')) continue;
    if (is_invisible_or_control_char(*c)) return false;
  }
  return true;
}

bool is_invisible_or_control_char(char32_t c) {
  if (core::utf8::is_control(c)) return true;
  switch (c) {
    case 0x00AD:
    case 0x061C:
    case 0x180E:
    case 0xFEFF:
    case 0xE0001:
      return true;
    default:
      break;
  }
  // These ranges cover zero-width characters, direction controls and tag characters, which can
  // hide text or change the order it is shown in. U+200B is caught, while the visible hyphen
  // U+2010 is not.
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0020 && c <= 0xE007F);
}

std::expected<std::string, std::uint8_t> check_visible_text(std::string text, std::size_t max_bytes) {
  return check_text(std::move(text), max_bytes, false);
}

std::expected<std::string, std::uint8_t> check_visible_block_text(std::string text) {
  return check_text(std::move(text), kMaxVisibleBlockBytes, true);
}

// Reduces a web address to its scheme, host and port with the path "/", so a path and query such
// as /a/b?q=1 are cut off. Other schemes, embedded user names or passwords and addresses that are
// not public give nothing.
std::optional<url::Url> web_origin_root(std::string_view url_text) {
  const auto parsed = url::parse(url_text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return std::nullopt;
  if (!parsed->has_host() || !parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  if (!core::is_public_web_url(*parsed)) return std::nullopt;
  // Everything before the path is scheme, "//", host and port, since user name and password are empty.
  const std::string_view href = parsed->href();
  // The path is a view into the href's own buffer, so the pointer difference is its offset. This
  // would not hold if path() returned a copy.
  const auto path_begin = static_cast<std::size_t>(parsed->path().data() - href.data());
  std::string root(href.substr(0, path_begin));
  root += '/';
  return url::parse(root);
}

}  // namespace nomvel::agentic::observation
