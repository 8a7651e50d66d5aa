#pragma once
// Small selections over a page's nodes and over plain texts that the stewards, the read interactions and the page
// assistant share: which control answers a cookie notice, which close control of an overlay to press, which text
// field holds the message, which new item appeared after an act, which addresses and recipients the page shows.
// Each is one pass with a fixed rule and a fixed tie-break; absent values (no box, no value, no name) simply leave
// a node out.
//
// Where a pick rests on a classification of the consent or effect rules (a control's consent-notice kind, a search
// field, a completion report, the name after a message prefix), the caller hands that classification in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/seams/page_assist.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;
using agentic::observation::SemanticSnapshot;

// A control's consent-notice kind by its code: reject 0, acknowledge 1, accept 2, manage 3, not a consent control 4.
using ConsentKindOf = std::function<std::uint8_t(const SemanticNode&, const SemanticFrame&)>;
inline constexpr std::uint8_t kConsentKindReject = 0;
inline constexpr std::uint8_t kConsentKindAcknowledge = 1;
inline constexpr std::uint8_t kConsentKindNone = 4;

// A chosen control by its ref, with its consent kind or notice rank.
struct NodeAnswer {
  std::uint16_t ref = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const NodeAnswer&, const NodeAnswer&) = default;
};

// Of the boxed, enabled, clickable public nodes, the first whose kind is reject, else the first acknowledging one;
// the default unchanged when there is none.
NodeAnswer pick_consent_answer(std::span<const SemanticNode> nodes, const SemanticFrame& frame,
                               NodeAnswer default_answer, const ConsentKindOf& kind_of);

// Notice ranks: a reject button 0, an accept or acknowledge button 1.
inline constexpr std::uint8_t kNoticeRankReject = 0;
inline constexpr std::uint8_t kNoticeRankAccept = 1;

// Of the top frame's nodes that a read may click to dismiss or answer a notice, that lie in a cookie dialog and
// that rank as notice buttons, the first of the lowest rank; else the default.
NodeAnswer pick_read_notice_answer(const SemanticSnapshot& model, NodeAnswer default_answer);

// The first candidate (an index into the frame's nodes) with a box that is no consent-notice control; an index past
// the list is passed over.
std::optional<std::size_t> pick_overlay_close(const SemanticFrame& frame, std::span<const std::size_t> candidates,
                                              const ConsentKindOf& kind_of);

// A textbox, or a content-editable text host.
bool is_text_entry(const SemanticNode& node);

struct TextEntry {
  std::size_t index = 0;
  std::string value;
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// Of the text-entry nodes that are no search field and have a value text, the greatest by (content-editable host,
// value length in bytes), the later one of equal keys.
std::optional<TextEntry> longest_text_entry(std::span<const SemanticNode> nodes,
                                            const std::function<bool(const SemanticNode&)>& is_search_field);

// Field values are compared on at most this many bytes.
inline constexpr std::size_t kHeldTextBytes = 4096;

// Some text-entry node of the frames, in order, holds a public plain value that, cut to 4,096 bytes at a character
// boundary, agrees with the text (`texts_agree`: a common prefix of the shorter length, equal lengths or at least 24
// bytes). An empty value or an empty text never matches.
bool field_holds_text(std::span<const SemanticFrame> frames, std::string_view text);

// The first current item that is not a baseline item (byte equality) and reports a completed act.
std::optional<std::string_view> first_new_item(std::span<const std::string> current,
                                               std::span<const std::string> baseline,
                                               const std::function<bool(std::string_view)>& reports_completion);

// The initial list with the e-mail addresses of the nodes' labels and value texts appended, each once; secret nodes
// and the node at `left_out` (the act's target) are not read.
std::vector<std::string> page_email_addresses(std::span<const SemanticNode> nodes, std::optional<std::size_t> left_out,
                                              std::vector<std::string> addresses);

// The names found by `name_of` (the name after a message prefix) in the container's nodes, then in the further node.
std::vector<std::string> recipient_names(std::span<const SemanticNode> container, const SemanticNode& further,
                                         const std::function<std::optional<std::string>(const SemanticNode&)>& name_of);

// The texts that hold "@", in order.
std::vector<std::string_view> texts_with_at_sign(std::span<const std::string> texts);

// The first line when given, then "label: value" for each detail.
std::vector<std::string> detail_lines(std::optional<std::string_view> first, std::span<const ConsentDetail> details);

// "Person: {message}\nNomvel: {reply}" for each pair.
std::vector<std::string> transcript_lines(std::span<const std::pair<std::string, std::string>> exchanges);

// The first text when given, else the second, holds a commitment phrase.
bool mentions_commitment(const std::optional<std::string>& first, const std::optional<std::string>& second);

// The texts of each open request, in key order, that the page assistant's table knows.
std::vector<seams::PageAssistRequestTexts> pending_request_notices(std::span<const seams::PageAssistRequestKey> keys,
                                                                   const seams::PageAssistRequests& table);

}  // namespace nomvel::work_composition::open_objective
