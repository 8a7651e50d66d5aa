#pragma once
// Readings of a page: the numbered entries the agent and the person name a page's items by, built from a bounded
// fragment of the page's semantic snapshot, and the process-wide table that keeps the latest readings of each view so
// that a later action names an entry by its number and finds the node it meant. The table is the one structure here
// shared across threads: its mutex is held only to insert, evict or look up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/engine/page_recipe.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// ---- Nodes and their classes ----------------------------------------------------------------------------------------

enum class ReadClass : std::uint8_t {
  Heading = 0,
  Prose = 1,
  ListItem = 2,
  Cell = 3,
  Link = 4,
  Control = 5,
  TextField = 6,
  Check = 7,
  Choice = 8,
  Other = 9,
};
// The text-field detail of a password field: its value is never read.
inline constexpr std::uint8_t kPasswordFieldDetail = 3;
// A node's state bit that marks it disabled.
inline constexpr std::uint32_t kDisabledStateBit = 1u << 3;

// What the reader takes of one snapshot node, in document order.
struct ReadNode {
  std::uint16_t ref = 0;  // 1-based
  SnapshotRole role = SnapshotRole::Group;
  std::uint8_t heading_level = 0;  // 0 when the node has none
  bool checked = false;
  std::uint8_t exclusion = 0;  // 0 when the node may be read
  std::uint32_t state = 0;
  std::optional<std::string> address;  // a link's address as the page wrote it
};

struct ReadNodeClass {
  ReadClass read_class = ReadClass::Other;
  std::uint8_t detail = 0;
  friend bool operator==(const ReadNodeClass&, const ReadNodeClass&) = default;
};
// The class and detail of a node: a heading's level (2 without one), a link's 1 when it leads to `page_address`, a
// text field's kind (text 0, search 1, spin 2, password 3), a check's checked flag.
ReadNodeClass classify_read_node(const ReadNode& node, std::optional<std::string_view> page_address);

// ---- Entries -----------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxMissedControls = 16;

enum class FragmentItemKind : std::uint8_t { Text, Value, State, Other };
// One item of the fragment the semantic model reads from an observation, in fragment order; its number is its
// 1-based place there.
struct FragmentItem {
  std::uint16_t ref = 0;
  FragmentItemKind kind = FragmentItemKind::Other;
  std::uint8_t presentation = 0;
  std::uint8_t section = 0;
  bool readable = false;
  std::string text;
  std::uint8_t state = 0;  // a state item's checked state
};

struct ReadingEntry {
  std::string text;
  std::optional<std::string> value;
  std::optional<std::string> link;
  ReadClass read_class = ReadClass::Other;
  std::uint8_t detail = 0;
  std::uint16_t number = 0;
  bool readable = false;
  std::uint8_t section = 0;
  std::uint16_t ref = 0;
  friend bool operator==(const ReadingEntry&, const ReadingEntry&) = default;
};

// The entries of a fragment over `snapshot` (nodes in document order): items merged into the entry of their node,
// entries without anything to show dropped, then up to 16 form controls the fragment left out, numbered after the
// highest entry and placed in document order. Password values, disabled and excluded controls never appear.
std::vector<ReadingEntry> build_reading_entries(std::span<const ReadNode> snapshot, std::span<const FragmentItem> items,
                                                std::optional<std::string_view> page_address);

// ---- The title ----------------------------------------------------------------------------------------------------

inline constexpr std::size_t kReadingTitleUnits = 4'096;
inline constexpr std::size_t kReadingTitleBytes = 16'384;
// The title a reading carries, from the browser's document title (none when the call failed): none over 4,096 UTF-16
// units or 16,384 UTF-8 bytes; otherwise the page-title rule (at most 512 characters, "Untitled" for an empty one).
std::optional<std::string> reading_title(std::optional<std::string_view> document_title);

// ---- The reading table -------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxReadingsPerView = 8;
inline constexpr std::size_t kMaxReadingViews = 512;

// The semantic model's assembled observation a reading keeps (opaque here).
struct PageReadingObservation;

struct PageReading {
  std::shared_ptr<const PageReadingObservation> observation;
  std::uint64_t document = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> numbers;  // (entry number, node ref), in entry order
  std::uint64_t id = 0;
};
using SharedPageReading = std::shared_ptr<const PageReading>;

// The process-wide reading id: 1 first, never reused.
std::uint64_t next_page_reading_id();
// The number-to-reference pairs of the entries, in order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> reading_numbers(std::span<const ReadingEntry> entries);
// Keeps the reading as the view's latest: a view's oldest is dropped before a ninth, and the whole table is emptied
// before a view that is not in it would become its 513th.
void keep_page_reading(ViewKey view, SharedPageReading reading);
SharedPageReading lookup_page_reading(ViewKey view, std::uint64_t reading_id);
// Empties the table (views closing all at once, tests).
void clear_page_readings();

}  // namespace nomvel::engine
