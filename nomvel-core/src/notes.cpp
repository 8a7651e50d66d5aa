/*
 * Checks structured note documents and note calls against fixed rules, draws plain text and
 * references out of documents, and declares the JSON form of both. A document is a tree of nodes
 * whose types are strings; the checks turn each string into an enum value and apply small per-node
 * rules while one walk visits the tree and keeps the running totals. The JSON declarations settle
 * only the shape, so a value that reads without error still has to go through
 * note_document_is_valid or note_call_is_valid. The extraction functions do no checking of their
 * own and pass over node types they do not know.
 */
#include "nomvel/core/notes.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::resources {

namespace {

// The order is tied to kNodeTypeTexts, whose indexes are cast to these values.
enum class NodeType : std::uint8_t {
  Doc,
  Paragraph,
  Heading,
  CodeBlock,
  Blockquote,
  BulletList,
  OrderedList,
  ListItem,
  Text,
  HardBreak,
  NoteReference,
};

// Entry i is the text of the enumerator with value i: "heading" stands at index 2 and
// NodeType::Heading is 2. A type added or moved in only one of the two lists makes parse_node_type
// return the wrong type without any error.
constexpr std::array<std::string_view, 11> kNodeTypeTexts = {"doc",        "paragraph",  "heading",      "codeBlock",
                                                             "blockquote", "bulletList", "orderedList",  "listItem",
                                                             "text",       "hardBreak",  "noteReference"};

std::optional<NodeType> parse_node_type(std::string_view text) {
  const auto it = std::find(kNodeTypeTexts.begin(), kNodeTypeTexts.end(), text);
  if (it == kNodeTypeTexts.end()) return std::nullopt;
  return static_cast<NodeType>(it - kNodeTypeTexts.begin());
}

// ListItem is left out because it may stand only inside a list, and Doc because it may stand only
// at the root. Since neither is inline, may_contain refuses a nested Doc under every parent.
bool is_block(NodeType t) {
  switch (t) {
    case NodeType::Paragraph:
    case NodeType::Heading:
    case NodeType::CodeBlock:
    case NodeType::Blockquote:
    case NodeType::BulletList:
    case NodeType::OrderedList:
      return true;
    default:
      return false;
  }
}

bool is_inline(NodeType t) { return t == NodeType::Text || t == NodeType::HardBreak || t == NodeType::NoteReference; }

// Whether a node of type `child` may stand directly inside one of type `parent`.
bool may_contain(NodeType parent, NodeType child) {
  // Only the direct parent counts, so nesting is free where the types allow it: a list item takes
  // any block, another list included, while a list takes nothing but items. The default covers the
  // inline types, which are leaves.
  switch (parent) {
    case NodeType::Doc:
    case NodeType::Blockquote:
    case NodeType::ListItem:
      return is_block(child);
    case NodeType::Paragraph:
    case NodeType::Heading:
      return is_inline(child);
    // A hard break is refused here, so line breaks in code have to be characters of the text
    // itself.
    case NodeType::CodeBlock:
      return child == NodeType::Text;
    case NodeType::BulletList:
    case NodeType::OrderedList:
      return child == NodeType::ListItem;
    default:
      return false;
  }
}

// An attribute record with nothing in it carries no attribute, the same as none at all.
bool has_no_attrs(const std::optional<DocumentAttrs>& attrs) {
  return !attrs || (!attrs->start && !attrs->level && !attrs->resource);
}

// Each type accepts only its own attribute, and any other that is set makes the node invalid. A
// heading must have a level from 1 to 3, so both a missing level and level 4 fail. An ordered list
// may leave `start` out; if present, it may be negative, with both bounds included.
bool attrs_are_valid(NodeType type, const std::optional<DocumentAttrs>& attrs) {
  switch (type) {
    case NodeType::Heading:
      return attrs && attrs->level && *attrs->level >= 1 && *attrs->level <= 3 && !attrs->start && !attrs->resource;
    case NodeType::OrderedList:
      return has_no_attrs(attrs) || (attrs->start && *attrs->start >= -kOrderedListStartBound &&
                                     *attrs->start <= kOrderedListStartBound && !attrs->level && !attrs->resource);
    case NodeType::NoteReference:
      return attrs && attrs->resource && is_canonical_id_text(*attrs->resource) && !attrs->start && !attrs->level;
    default:
      return has_no_attrs(attrs);
  }
}

// For bold, italic and code an attribute record without `href` passes like no record at all. A
// link must have its `href`, and any other mark type is refused.
bool mark_is_valid(const DocumentMark& mark) {
  if (mark.type == "bold" || mark.type == "italic" || mark.type == "code") return !mark.attrs || !mark.attrs->href;
  if (mark.type != "link") return false;
  if (!mark.attrs || !mark.attrs->href) return false;
  const std::string& href = *mark.attrs->href;
  return href.size() <= kDocumentLinkMaxBytes && is_public_web_url_text(href);
}

// The parent matters because the same text node may carry marks in a paragraph but none in a code
// block.
bool marks_are_valid(NodeType type, NodeType parent, const std::vector<DocumentMark>& marks) {
  if (marks.empty()) return true;
  // Only text carries marks, and code is shown as written.
  if (type != NodeType::Text || parent == NodeType::CodeBlock) return false;
  if (marks.size() > kDocumentNodeMaxMarks) return false;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (!mark_is_valid(marks[i])) return false;
    // A type may occur once per node, whatever its attributes, so two links with different targets
    // on one text are refused. The size check above keeps this pairwise comparison short.
    for (std::size_t j = 0; j < i; ++j) {
      if (marks[j].type == marks[i].type) return false;
    }
  }
  return true;
}

// A node that is not text must have no text member at all; even an empty string fails. A text node
// needs at least one byte and no NUL.
bool text_is_valid(NodeType type, const std::optional<std::string>& text) {
  if (type != NodeType::Text) return !text;
  return text && !text->empty() && text->find('\0') == std::string::npos;
}

// A list item has to open with a paragraph, so an empty item or one that starts with a nested list
// fails. The other containers may be empty.
bool children_are_valid(NodeType type, const std::vector<DocumentNode>& content) {
  if (is_inline(type)) return content.empty();
  if (type == NodeType::ListItem) return !content.empty() && content.front().type == "paragraph";
  return true;  // each child's place is checked when the walk reaches it
}

}  // namespace

// The declared destructor would suppress the implicit moves, so they are asked for by name. Being
// noexcept, they let a growing vector move nodes instead of copying whole subtrees.
DocumentNode::DocumentNode() = default;
DocumentNode::DocumentNode(const DocumentNode&) = default;
DocumentNode::DocumentNode(DocumentNode&&) noexcept = default;
DocumentNode& DocumentNode::operator=(const DocumentNode&) = default;
DocumentNode& DocumentNode::operator=(DocumentNode&&) noexcept = default;

// Default destruction would recurse once per level and could exhaust the stack on a deep tree,
// which can exist before any depth check has run. With children A and B, and C under A, the loop
// takes B, then A, which queues C, then C.
DocumentNode::~DocumentNode() {
  if (content.empty()) return;
  // Children are moved out level by level: each node leaves this loop with no children, so its own destructor
  // returns at once.
  std::vector<DocumentNode> pending = std::move(content);
  while (!pending.empty()) {
    DocumentNode node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node.content) pending.push_back(std::move(child));
    node.content.clear();
  }
}

// Stops at the first node that breaks a rule. The node and text limits are tested before the type
// is looked up, so text on an unknown or wrong node type counts as well.
bool note_document_is_valid(const NoteDocument& document) {
  if (document.version != 1 || document.document.type != "doc") return false;
  std::size_t nodes = 0, text_bytes = 0;
  // The views point into the document's own strings, which outlive this set.
  std::set<std::string_view> references;
  return walk_document(document.document, [&](const DocumentNode& node, const DocumentNode* parent, std::size_t depth) {
    if (++nodes > kNoteDocumentMaxNodes) return false;
    if (node.text) {
      text_bytes += node.text->size();
      if (text_bytes > kNoteDocumentMaxTextBytes) return false;
    }
    if (depth > kNoteDocumentMaxDepth) return false;

    const auto type = parse_node_type(node.type);
    if (!type) return false;
    std::optional<NodeType> parent_type;
    if (parent) {
      parent_type = parse_node_type(parent->type);  // known: the parent passed before its children
      if (!may_contain(*parent_type, *type)) return false;
    } else if (*type != NodeType::Doc) {
      return false;
    }
    if (!text_is_valid(*type, node.text) || !attrs_are_valid(*type, node.attrs)) return false;
    // The root has no parent, and Doc stands in for it; this cannot change the result, because a
    // root with marks fails for not being text.
    if (!marks_are_valid(*type, parent_type.value_or(NodeType::Doc), node.marks)) return false;
    if (!children_are_valid(*type, node.content)) return false;

    // Only a note reference gets here with a resource, since attrs_are_valid has refused it on
    // other types. The limit counts distinct notes: ten references to one note count as one.
    if (node.attrs && node.attrs->resource) {
      references.insert(*node.attrs->resource);
      if (references.size() > kNoteDocumentMaxReferences) return false;
    }
    return true;
  });
}

// A line break is added before a block, never after it, and only if the output does not already
// end in one. A list item and the paragraph inside it thus share a single break: items "a" and "b"
// give "a\nb". An empty paragraph leaves no blank line.
std::string note_document_plain_text(const DocumentNode& root) {
  std::string out;
  walk_document(root, [&](const DocumentNode& node, const DocumentNode*, std::size_t) {
    const auto type = parse_node_type(node.type);
    const bool starts_line =
        type && (*type == NodeType::Paragraph || *type == NodeType::Heading || *type == NodeType::CodeBlock ||
                 *type == NodeType::Blockquote || *type == NodeType::ListItem);
    if (starts_line && !out.empty() && out.back() != '\n') out += '\n';
    if (type == NodeType::Text && node.text) out += *node.text;
    return true;
  });
  return out;
}

// Keeps the order of the walk and repeats a note that is referenced twice, unlike the distinct
// count in the validation.
std::vector<std::string> note_document_references(const DocumentNode& root) {
  std::vector<std::string> out;
  walk_document(root, [&](const DocumentNode& node, const DocumentNode*, std::size_t) {
    if (node.attrs && node.attrs->resource) out.push_back(*node.attrs->resource);
    return true;
  });
  return out;
}

// ---- JSON ---------------------------------------------------------------------------------------------------

// All three attributes are written, null when absent, so that a node's attributes always have one shape; a stored
// document that left them out still reads the same, a missing or null member being absent.
NOMVEL_JSON_TYPE(DocumentAttrs) {
  static const auto& decl = json::record<DocumentAttrs>(modules::kResources, "DocumentAttrs")
                                .field("start", &DocumentAttrs::start, json::null_when_none)
                                .field("level", &DocumentAttrs::level, json::null_when_none)
                                .field("resource", &DocumentAttrs::resource, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DocumentMarkAttrs) {
  static const auto& decl = json::record<DocumentMarkAttrs>(
                                    modules::kResources, "DocumentMarkAttrs",
                                    " A link is descriptive: the browser's own interface opens it through a native\n "
                                    "intent, never as an anchor navigation inside the privileged interface.")
                                .field("href", &DocumentMarkAttrs::href, json::omit_when_none)
                                .build();
  return decl;
}

// The member is declared as `kind` but its JSON key is `type`, so the stored form reads
// {"type":"bold"}.
NOMVEL_JSON_TYPE(DocumentMark) {
  static const auto& decl = json::record<DocumentMark>(modules::kResources, "DocumentMark")
                                .field("kind", &DocumentMark::type, json::required)
                                .json_key("type")
                                .field("attrs", &DocumentMark::attrs, json::omit_when_none)
                                .build();
  return decl;
}

// Empty lists and absent members are left out, so an empty paragraph is just {"type":"paragraph"}.
// Content holds nodes of this same type, which gives the tree its depth.
NOMVEL_JSON_TYPE(DocumentNode) {
  static const auto& decl =
      json::record<DocumentNode>(modules::kResources, "DocumentNode",
                                 " Constrained ProseMirror JSON. Allowed node/mark/attribute combinations are\n "
                                 "checked before persistence, independently from editor-side validation.")
          .field("kind", &DocumentNode::type, json::required)
          .json_key("type")
          .field("content", &DocumentNode::content, json::omit_when_empty)
          .field("text", &DocumentNode::text, json::omit_when_none)
          .field("attrs", &DocumentNode::attrs, json::omit_when_none)
          .field("marks", &DocumentNode::marks, json::omit_when_empty)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(NoteDocument) {
  static const auto& decl = json::record<NoteDocument>(modules::kResources, "NoteDocument")
                                .field("version", &NoteDocument::version, json::required)
                                .field("document", &NoteDocument::document, json::required)
                                .build();
  return decl;
}

// These writers serialize what they are given without validating it first.
std::string write_note_document(const NoteDocument& document) { return json::write(document); }
std::string write_document_node(const DocumentNode& node) { return json::write(node); }
std::string write_document_attrs(const DocumentAttrs& attrs) { return json::write(attrs); }
std::string write_document_mark(const DocumentMark& mark) { return json::write(mark); }
std::string write_document_mark_attrs(const DocumentMarkAttrs& attrs) { return json::write(attrs); }

}  // namespace nomvel::core::resources

namespace nomvel::core::notes {

// The limit is in bytes, not characters, and empty text passes.
bool is_markdown_text(std::string_view text) {
  return text.size() <= kMarkdownMaxBytes && text.find('\0') == std::string_view::npos;
}

namespace {

// A note's revision is a content hash: exactly 32 lower-case hexadecimal digits.
bool is_note_revision_text(std::string_view text) {
  return is_fixed_lower_hex(text, kNoteRevisionLength);
}

// A limit of 0 is refused rather than read as "no limit"; an empty search passes.
bool valid(const call::List& c) {
  const auto& q = c.query;
  return q.search.size() <= kNoteSearchMaxBytes && q.limit >= 1 && q.limit <= kNoteListMaxLimit &&
         (!q.after || q.after->size() <= kNoteCursorMaxBytes);
}
bool valid(const call::Get& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Create& c) { return is_request_id_text(c.request_id) && is_markdown_text(c.markdown); }
// `settle` is not looked at, as both of its values are allowed.
bool valid(const call::Write& c) {
  return is_request_id_text(c.request_id) && is_canonical_id_text(c.id) && is_note_revision_text(c.base_revision) &&
         is_markdown_text(c.markdown);
}
bool valid(const call::SetPinned& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Trash& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Restore& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Delete& c) { return is_canonical_id_text(c.id); }
// An empty list of targets passes, but an empty target in the list does not.
bool valid(const call::Resolve& c) {
  return c.targets.size() <= kResolveMaxTargets &&
         std::all_of(c.targets.begin(), c.targets.end(),
                     [](const std::string& t) { return !t.empty() && t.size() <= kResolveTargetMaxBytes; });
}
bool valid(const call::Backlinks& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Reveal& c) { return !c.id || is_canonical_id_text(*c.id); }


}  // namespace

// Overload resolution picks the check for the variant held, so a new call type needs its own
// `valid` overload.
bool note_call_is_valid(const NoteCall& call) {
  return std::visit([](const auto& c) { return valid(c); }, call);
}

// A note call or query refuses a key it does not declare, whatever reads it: a misspelt key passed over would run
// a different call from the one the caller meant.
NOMVEL_JSON_TYPE(NoteQuery) {
  static const auto& decl = json::record<NoteQuery>(modules::kNotes, "NoteQuery")
                                .field("search", &NoteQuery::search, json::required)
                                .field("trashed", &NoteQuery::trashed, json::required)
                                .field("after", &NoteQuery::after, json::null_when_none)
                                .field("limit", &NoteQuery::limit, json::required)
                                .build();
  return decl;
}

namespace call {

namespace {
// The variants that name one note and nothing else.
template <class C>
json::Fields<C>& id_fields(json::Fields<C>&& fields) {
  // The result refers to the caller's temporary, which lives only to the end of the full
  // expression. It has to be used up there, as the variant calls below do, and not kept in a
  // variable.
  return fields.field("id", &C::id, json::required);
}
}  // namespace

// SetPinned is written as {"kind":"set_pinned","id":"...","pinned":true}. Ranges are not declared
// here: a List with limit 0 has the right shape and is refused only by note_call_is_valid.
NOMVEL_JSON_TYPE(NoteCall) {
  static const auto& decl =
      json::tagged_union<NoteCall>(modules::kNotes, "NoteCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<List>("List", {},
                         json::fields<List>().field("query", &List::query, json::required))
          .variant<Get>("Get", {}, id_fields(json::fields<Get>()))
          .variant<Create>("Create", {},
                           json::fields<Create>()
                               .field("request_id", &Create::request_id, json::required)
                               .field("markdown", &Create::markdown, json::required))
          .variant<Write>("Write",
                          " Replaces the file only if it still holds `base_revision`. Replaying the\n same write "
                          "after an unknown outcome succeeds without a second change.",
                          json::fields<Write>()
                              .field("request_id", &Write::request_id, json::required)
                              .field("id", &Write::id, json::required)
                              .field("base_revision", &Write::base_revision, json::required)
                              .field("markdown", &Write::markdown, json::required)
                              .field("settle", &Write::settle, json::default_when_missing,
                                     " The person has stopped retitling the note, or left it. Only then\n does a "
                                     "file named after its title take the new one, so typing a\n heading does not "
                                     "rename the file on every pause."))
          .variant<SetPinned>("SetPinned", {},
                              json::fields<SetPinned>()
                                  .field("id", &SetPinned::id, json::required)
                                  .field("pinned", &SetPinned::pinned, json::required))
          .variant<Trash>("Trash", {}, id_fields(json::fields<Trash>()))
          .variant<Restore>("Restore", {}, id_fields(json::fields<Restore>()))
          .variant<Delete>("Delete", " Permanent. Only a note already in the trash can be deleted.",
                           id_fields(json::fields<Delete>()))
          .variant<Resolve>(
              "Resolve", {},
              json::fields<Resolve>().field("targets", &Resolve::targets, json::required))
          .variant<Backlinks>("Backlinks", {}, id_fields(json::fields<Backlinks>()))
          .variant<Reveal>("Reveal", " Shows the note, or the folder when `id` is absent, in the system file manager.",
                           json::fields<Reveal>().field("id", &Reveal::id, json::null_when_none))
          .build();
  return decl;
}

}  // namespace call

}  // namespace nomvel::core::notes
