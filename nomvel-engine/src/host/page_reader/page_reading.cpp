/*
 * Turns a page snapshot and the fragment items taken from it into a numbered list of reading
 * entries, and keeps finished readings for later lookup. build_reading_entries indexes the
 * snapshot by ref, classifies each item's node, merges items of the same node, removes entries
 * with nothing to show and then adds controls the items missed. Every entry carries a number and a
 * ref, which reading_numbers pairs up. Finished readings go into a process-wide table behind a
 * mutex, limited both in views and in readings per view.
 */
#include "nomvel/engine/page_reading.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "nomvel/core/items.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/hash_keys.hpp"

namespace nomvel::engine {

namespace page_reading {

// The classifier with the page's own address already read (once per reading, not once per link).
ReadNodeClass classify(const ReadNode& node, const std::optional<std::string>& page_link) {
  using R = SnapshotRole;
  // The second value refines the class: the level of a heading, 1 for a link to the page itself,
  // the variety of a text field, the checked state of a check. Where a class has no such detail it
  // is 0.
  switch (node.role) {
    case R::Heading:
      // A heading without a level counts as level 2.
      return {ReadClass::Heading, node.heading_level != 0 ? node.heading_level : std::uint8_t{2}};
    case R::Document:
    case R::Paragraph:
    case R::Status:
      return {ReadClass::Prose, 0};
    case R::ListItem:
      return {ReadClass::ListItem, 0};
    case R::CellHeader:
    case R::Cell:
      return {ReadClass::Cell, 0};
    case R::Link: {
      if (!page_link || !node.address) return {ReadClass::Link, 0};
      const auto link = read_link_address(*node.address);
      // 1 only when the link's address can be read and equals the page's own; an unreadable
      // address gives 0.
      return {ReadClass::Link, static_cast<std::uint8_t>(link && *link == *page_link)};
    }
    case R::Button:
    case R::Tab:
    case R::MenuItem:
      return {ReadClass::Control, 0};
    case R::Textbox:
      return {ReadClass::TextField, 0};
    case R::Searchbox:
      return {ReadClass::TextField, 1};
    case R::Spinbutton:
      return {ReadClass::TextField, 2};
    case R::Password:
      // Password fields carry their own detail so that later steps can leave out their value and
      // not list them as controls.
      return {ReadClass::TextField, kPasswordFieldDetail};
    case R::Checkbox:
    case R::Radio:
      return {ReadClass::Check, static_cast<std::uint8_t>(node.checked)};
    case R::Combobox:
    case R::Listbox:
      return {ReadClass::Choice, 0};
    default:
      return {ReadClass::Other, 0};
  }
}

// Controls worth listing even when empty. Password fields are left out.
bool shown_control(ReadNodeClass node) {
  return node.read_class == ReadClass::Check || node.read_class == ReadClass::Choice ||
         (node.read_class == ReadClass::TextField && node.detail != kPasswordFieldDetail);
}

// An empty checkbox, choice or text field stays because a reader can act on it; an empty heading,
// link or password field goes unless it has text or a value.
bool kept(const ReadingEntry& entry) {
  return !entry.text.empty() || entry.value || shown_control({entry.read_class, entry.detail});
}

// Each ref's place in document order; refs the snapshot does not hold have none.
class RefPositions {
 public:
  // A table indexed by ref, sized to the largest one. Ref 0 means no ref and is not entered, and
  // the first node wins when a ref repeats: refs 3, 0, 7, 3 give eight slots, with 3 at position 0
  // and 7 at position 2.
  explicit RefPositions(std::span<const ReadNode> snapshot) {
    std::uint16_t largest = 0;
    for (const auto& node : snapshot) largest = std::max(largest, node.ref);
    // Widened before the addition, so a largest ref of 65535 gives 65536 slots instead of wrapping
    // to 0. An empty snapshot still gets one slot.
    positions_.assign(std::size_t{largest} + 1, kNone);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      if (snapshot[i].ref != 0 && positions_[snapshot[i].ref] == kNone) positions_[snapshot[i].ref] = i;
    }
  }
  std::optional<std::size_t> find(std::uint16_t ref) const {
    if (ref >= positions_.size() || positions_[ref] == kNone) return std::nullopt;
    return positions_[ref];
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> positions_;
};

// Text, value and link start empty and are filled in by the caller. The order must match the
// fields of ReadingEntry, since the values are given by position.
ReadingEntry entry_of(const FragmentItem& item, ReadNodeClass node, std::uint16_t number) {
  return ReadingEntry{{},     std::nullopt,  std::nullopt, node.read_class, node.detail,
                      number, item.readable, item.section, item.ref};
}

// Adds the item to the entry of its node (the last entry, when it has the same ref) or as a new entry.
void add_item(std::vector<ReadingEntry>& entries, const FragmentItem& item, const ReadNode& node, ReadNodeClass read,
              std::uint16_t number) {
  // Only the last entry is considered, so items of one node merge when they follow each other. The
  // pointer must not be used after an entry is added, as the vector may move its elements.
  ReadingEntry* previous = !entries.empty() && entries.back().ref == item.ref ? &entries.back() : nullptr;
  if (item.kind == FragmentItemKind::Text && item.presentation <= 1) {
    // Text fills an entry that a value or state opened first; if the entry already has text, the
    // new text becomes a second entry with the same ref.
    if (previous && previous->text.empty()) {
      previous->text = item.text;
      previous->readable = item.readable;
      return;
    }
    auto& entry = entries.emplace_back(entry_of(item, read, number));
    entry.text = item.text;
    if (read.read_class == ReadClass::Link && node.address) entry.link = read_link_address(*node.address);
  } else if (item.kind == FragmentItemKind::Value && item.presentation == 2 &&
             read.read_class == ReadClass::TextField && read.detail != kPasswordFieldDetail) {
    // A field's value joins its text: "Size" as item 3 and then the value "12" with the same ref
    // give one entry, number 3. A later value replaces an earlier one. Values of password fields
    // are not copied.
    if (previous) {
      previous->value = item.text;
    } else {
      entries.emplace_back(entry_of(item, read, number)).value = item.text;
    }
  } else if (item.kind == FragmentItemKind::State && item.presentation == 3) {
    if (previous && previous->read_class == ReadClass::Check) {
      // The state reported by the item replaces the checked state taken from the snapshot node.
      previous->detail = item.state;
    } else if (!previous && read.read_class == ReadClass::Check) {
      entries.emplace_back(entry_of(item, read, number)).detail = item.state;
    }
  } else if (item.presentation == 4 && !previous && read.read_class == ReadClass::Choice) {
    // A choice with no entry yet gets one without text, so that it is listed at all.
    entries.push_back(entry_of(item, read, number));
  }
}

// The controls of the snapshot that no entry shows, each inserted before the first entry that lies after it.
void add_missed_controls(std::vector<ReadingEntry>& entries, std::span<const ReadNode> snapshot,
                         const RefPositions& positions) {
  // entry_positions runs parallel to entries and must be changed together with it; shown is
  // indexed by ref and grows as needed.
  std::vector<std::size_t> entry_positions;
  std::vector<bool> shown;
  const auto mark_shown = [&shown](std::uint16_t ref) {
    if (ref >= shown.size()) shown.resize(std::size_t{ref} + 1, false);
    shown[ref] = true;
  };
  std::uint16_t running = 0;
  for (const auto& entry : entries) {
    entry_positions.push_back(positions.find(entry.ref).value_or(0));
    mark_shown(entry.ref);
    // Added controls are numbered on from the highest number in use, so existing entries keep
    // theirs.
    running = std::max(running, entry.number);
  }
  std::size_t added = 0;
  for (std::size_t position = 0; position < snapshot.size() && added < kMaxMissedControls; ++position) {
    const auto& node = snapshot[position];
    // A link is never a control: its detail, the one part that needs its address, does not matter here.
    const auto read = classify(node, std::nullopt);
    // Skips what is not a control, what is excluded or disabled, and what an entry already shows.
    if (!shown_control(read) || node.exclusion != 0 || (node.state & kDisabledStateBit) != 0 ||
        (node.ref < shown.size() && shown[node.ref]))
      continue;
    // Marked at once, so another node with the same ref is not added again.
    mark_shown(node.ref);
    // The 16-bit counter has wrapped from 65535 to 0: stopping here keeps numbers unique and above
    // 0.
    if (++running == 0) return;
    // The search relies on the positions being in ascending order. With entries at 2, 5 and 9, a
    // control at position 6 gives at = 2: it goes between 5 and 9 and takes the section of the
    // entry at 5. Before the first entry the section is 0.
    const auto at = static_cast<std::size_t>(
        std::upper_bound(entry_positions.begin(), entry_positions.end(), position) - entry_positions.begin());
    const std::uint8_t section = at == 0 ? 0 : entries[at - 1].section;
    entries.insert(
        entries.begin() + static_cast<std::ptrdiff_t>(at),
        ReadingEntry{{}, std::nullopt, std::nullopt, read.read_class, read.detail, running, false, section, node.ref});
    // Keeps the two lists aligned, so that the next control is placed against the right entries.
    entry_positions.insert(entry_positions.begin() + static_cast<std::ptrdiff_t>(at), position);
    ++added;
  }
}

struct ReadingTable {
  std::mutex mutex;
  std::unordered_map<ViewKey, std::deque<SharedPageReading>, ViewKeyHash> views;
};
ReadingTable& reading_table() {
  static ReadingTable* table = new ReadingTable;  // shared with other threads for the whole process
  return *table;
}

std::atomic<std::uint64_t> g_next_reading_id{1};

}  // namespace page_reading

namespace pr = page_reading;

// Without a page address no link is marked as leading to the page itself.
ReadNodeClass classify_read_node(const ReadNode& node, std::optional<std::string_view> page_address) {
  return pr::classify(node, page_address ? read_link_address(*page_address) : std::nullopt);
}

std::vector<ReadingEntry> build_reading_entries(std::span<const ReadNode> snapshot, std::span<const FragmentItem> items,
                                                std::optional<std::string_view> page_address) {
  const pr::RefPositions positions(snapshot);
  const auto page_link = page_address ? read_link_address(*page_address) : std::nullopt;
  std::vector<ReadingEntry> entries;
  // Numbers are 16 bits wide and start at 1, so items past the 65535th are left out instead of
  // wrapping.
  const std::size_t numbered = std::min<std::size_t>(items.size(), std::numeric_limits<std::uint16_t>::max());
  for (std::size_t i = 0; i < numbered; ++i) {
    const auto position = positions.find(items[i].ref);
    // An item whose ref is not in the snapshot is skipped but still uses up its number: if the
    // second of three is unknown, the entries are numbered 1 and 3.
    if (!position) continue;
    const auto& node = snapshot[*position];
    pr::add_item(entries, items[i], node, pr::classify(node, page_link), static_cast<std::uint16_t>(i + 1));
  }
  // Comes before the missed controls are added, so that they are placed and numbered against the
  // entries that remain.
  std::erase_if(entries, [](const ReadingEntry& entry) { return !pr::kept(entry); });
  pr::add_missed_controls(entries, snapshot, positions);
  return entries;
}

// No title, or one the bounded read does not return, gives none; the rest goes through
// page_title_or_untitled.
std::optional<std::string> reading_title(std::optional<std::string_view> document_title) {
  if (!document_title) return std::nullopt;
  const auto title = take_bounded_wide_string(*document_title, WideTextBound{kReadingTitleUnits, kReadingTitleBytes});
  if (!title) return std::nullopt;
  return core::page_title_or_untitled(*title);
}

// Relaxed order is enough, because the ids need only differ and nothing else is published through
// the counter.
std::uint64_t next_page_reading_id() { return pr::g_next_reading_id.fetch_add(1, std::memory_order_relaxed); }

std::vector<std::pair<std::uint16_t, std::uint16_t>> reading_numbers(std::span<const ReadingEntry> entries) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> numbers;
  numbers.reserve(entries.size());
  // In entry order, not sorted by number: added controls carry high numbers in the middle of the
  // list.
  for (const auto& entry : entries) numbers.emplace_back(entry.number, entry.ref);
  return numbers;
}

void keep_page_reading(ViewKey view, SharedPageReading reading) {
  auto& table = pr::reading_table();
  // Whatever leaves the table is released after the lock: a reading's observation may be large.
  std::deque<SharedPageReading> dropped;
  {
    const std::lock_guard lock(table.mutex);
    // A new view meeting a full table empties it for all views; a view already present only loses
    // its own oldest readings.
    if (table.views.size() >= kMaxReadingViews && !table.views.contains(view)) {
      for (auto& [key, readings] : table.views) std::ranges::move(readings, std::back_inserter(dropped));
      table.views.clear();
    }
    auto& readings = table.views[view];
    // Makes room before the push, so a view holds at most kMaxReadingsPerView with the new one
    // included.
    while (readings.size() >= kMaxReadingsPerView) {
      dropped.push_back(std::move(readings.front()));
      readings.pop_front();
    }
    readings.push_back(std::move(reading));
  }
}

// Null covers both an unknown view and a reading already pushed out of the table, so callers must
// expect an id they once received to be gone.
SharedPageReading lookup_page_reading(ViewKey view, std::uint64_t reading_id) {
  auto& table = pr::reading_table();
  const std::lock_guard lock(table.mutex);
  const auto found = table.views.find(view);
  if (found == table.views.end()) return nullptr;
  for (const auto& reading : found->second)
    if (reading && reading->id == reading_id) return reading;
  return nullptr;
}

void clear_page_readings() {
  auto& table = pr::reading_table();
  std::unordered_map<ViewKey, std::deque<SharedPageReading>, ViewKeyHash> dropped;
  {
    const std::lock_guard lock(table.mutex);
    // The swap keeps the lock short: the readings are released when dropped goes out of scope,
    // after the lock has ended.
    dropped.swap(table.views);
  }
}

}  // namespace nomvel::engine
