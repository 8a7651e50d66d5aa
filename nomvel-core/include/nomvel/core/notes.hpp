#pragma once
// Notes: the rich-text document a note resource holds (a constrained tree of typed nodes with attributes and
// marks), its schema check, its plain text and the notes it refers to; and the calls the front-end makes on the
// Markdown notes library, with the bounds every call must keep before the library touches a file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::core::resources {

struct DocumentAttrs {
  // Defaulted so that a node can name just the attribute it carries.
  std::optional<std::int32_t> start = std::nullopt;    // first number of an ordered list
  std::optional<std::uint8_t> level = std::nullopt;    // heading level
  std::optional<std::string> resource = std::nullopt;  // the identifier of the note a reference points at
  friend bool operator==(const DocumentAttrs&, const DocumentAttrs&) = default;
};

// A link is descriptive: the browser opens it through its own navigation, never as a link inside its own pages.
struct DocumentMarkAttrs {
  std::optional<std::string> href;
  friend bool operator==(const DocumentMarkAttrs&, const DocumentMarkAttrs&) = default;
};

struct DocumentMark {
  std::string type;
  std::optional<DocumentMarkAttrs> attrs;
  friend bool operator==(const DocumentMark&, const DocumentMark&) = default;
};

struct DocumentNode {
  std::string type;
  std::optional<DocumentAttrs> attrs;
  std::vector<DocumentNode> content;  // the children, in order
  std::optional<std::string> text;
  std::vector<DocumentMark> marks;

  DocumentNode();
  DocumentNode(const DocumentNode&);
  DocumentNode(DocumentNode&&) noexcept;
  DocumentNode& operator=(const DocumentNode&);
  DocumentNode& operator=(DocumentNode&&) noexcept;
  // Takes the subtree apart with a stack of its own, so that dropping a tree of any depth cannot overflow the
  // thread's stack.
  ~DocumentNode();
  friend bool operator==(const DocumentNode&, const DocumentNode&) = default;
};

struct NoteDocument {
  std::uint8_t version = 1;
  DocumentNode document;  // the root, of type "doc"
  friend bool operator==(const NoteDocument&, const NoteDocument&) = default;
};

inline constexpr std::size_t kNoteDocumentMaxDepth = 16;  // below the root
inline constexpr std::size_t kNoteDocumentMaxNodes = 4096;
inline constexpr std::size_t kNoteDocumentMaxTextBytes = 262144;
inline constexpr std::size_t kNoteDocumentMaxReferences = 64;  // distinct notes
inline constexpr std::size_t kDocumentNodeMaxMarks = 4;
inline constexpr std::size_t kDocumentLinkMaxBytes = 2048;
inline constexpr std::int32_t kOrderedListStartBound = 1'000'000;

// Version 1, a "doc" root, every node where the schema lets it stand with the attributes, text and marks its type
// allows, and the document within its depth, node, text and reference limits.
bool note_document_is_valid(const NoteDocument& document);

// The document's text with a line feed before every paragraph, heading, code block, quote and list item that does
// not begin the text; list markers, references and marks leave no trace.
std::string note_document_plain_text(const DocumentNode& root);

// The `resource` attribute of every node that carries one, in no particular order (repeats kept).
std::vector<std::string> note_document_references(const DocumentNode& root);

// Visits `root` and every node below it depth first, a node before its children and children in order, calling
// `visit(node, parent, depth)` with a null parent and depth 0 for the root; stops as soon as `visit` returns false
// and answers whether the walk ran to its end. It keeps its own stack: a tree built in memory may be deeper than
// any thread's stack. So does destruction, and so do the checks above, which are built on this walk; copying,
// comparing and writing a node recurse, and are for documents within the depth that reading JSON allows (1,024) or
// that `note_document_is_valid` accepts.
template <class Visit>
bool walk_document(const DocumentNode& root, Visit&& visit) {
  std::vector<std::tuple<const DocumentNode*, const DocumentNode*, std::size_t>> stack{{&root, nullptr, 0}};
  while (!stack.empty()) {
    const auto [node, parent, depth] = stack.back();
    stack.pop_back();
    if (!visit(*node, parent, depth)) return false;
    for (auto child = node->content.rbegin(); child != node->content.rend(); ++child) {
      stack.emplace_back(&*child, node, depth + 1);
    }
  }
  return true;
}

NOMVEL_JSON_TYPE(DocumentAttrs);
NOMVEL_JSON_TYPE(DocumentMarkAttrs);
NOMVEL_JSON_TYPE(DocumentMark);
NOMVEL_JSON_TYPE(DocumentNode);
NOMVEL_JSON_TYPE(NoteDocument);

// The compact JSON of each record, members in declaration order: a node's "type", "content", "text", "attrs",
// "marks", the last four left out when empty or absent; attributes always with all three members, null when absent;
// mark attributes without a target as {}.
std::string write_note_document(const NoteDocument& document);
std::string write_document_node(const DocumentNode& node);
std::string write_document_attrs(const DocumentAttrs& attrs);
std::string write_document_mark(const DocumentMark& mark);
std::string write_document_mark_attrs(const DocumentMarkAttrs& attrs);

}  // namespace nomvel::core::resources

namespace nomvel::core::notes {

struct NoteQuery {
  std::string search;
  bool trashed = false;
  std::optional<std::string> after;  // the "next" of a previous page
  std::uint16_t limit = 0;
  friend bool operator==(const NoteQuery&, const NoteQuery&) = default;
};

// The variants of a note call. Notes are named by their identifier text, checked where the call is checked.
namespace call {
struct List {
  NoteQuery query;
  friend bool operator==(const List&, const List&) = default;
};
struct Get {
  std::string id;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Create {
  std::string request_id;
  std::string markdown;
  friend bool operator==(const Create&, const Create&) = default;
};
// Replaces the file only while it still holds `base_revision`, so replaying a write after an unknown outcome
// succeeds without a second change.
struct Write {
  std::string request_id;
  std::string id;
  std::string base_revision;  // 32 lower-case hexadecimal digits
  std::string markdown;
  // The person has stopped retitling the note or left it: only then does a file named after its title take the
  // new name.
  bool settle = false;
  friend bool operator==(const Write&, const Write&) = default;
};
struct SetPinned {
  std::string id;
  bool pinned = false;
  friend bool operator==(const SetPinned&, const SetPinned&) = default;
};
struct Trash {
  std::string id;
  friend bool operator==(const Trash&, const Trash&) = default;
};
struct Restore {
  std::string id;
  friend bool operator==(const Restore&, const Restore&) = default;
};
// Permanent; only a note already in the trash can be deleted.
struct Delete {
  std::string id;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Resolve {
  std::vector<std::string> targets;
  friend bool operator==(const Resolve&, const Resolve&) = default;
};
struct Backlinks {
  std::string id;
  friend bool operator==(const Backlinks&, const Backlinks&) = default;
};
// Shows the note, or the notes folder when `id` is absent, in the system file manager.
struct Reveal {
  std::optional<std::string> id;
  friend bool operator==(const Reveal&, const Reveal&) = default;
};
}  // namespace call

using NoteCall = std::variant<call::List, call::Get, call::Create, call::Write, call::SetPinned, call::Trash,
                              call::Restore, call::Delete, call::Resolve, call::Backlinks, call::Reveal>;

inline constexpr std::size_t kMarkdownMaxBytes = 1'048'576;
inline constexpr std::size_t kNoteSearchMaxBytes = 512;
inline constexpr std::uint16_t kNoteListMaxLimit = 200;
inline constexpr std::size_t kNoteCursorMaxBytes = 64;
inline constexpr std::size_t kNoteRevisionLength = 32;
inline constexpr std::size_t kResolveMaxTargets = 128;
inline constexpr std::size_t kResolveTargetMaxBytes = 512;

// At most 1,048,576 bytes, none of them zero.
bool is_markdown_text(std::string_view text);

// Whether the call keeps its variant's bounds and may be served.
bool note_call_is_valid(const NoteCall& call);

NOMVEL_JSON_TYPE(NoteQuery);
namespace call {
// Beside the alternatives, where lookup through the union's type finds it.
NOMVEL_JSON_TYPE(NoteCall);
}  // namespace call

}  // namespace nomvel::core::notes
