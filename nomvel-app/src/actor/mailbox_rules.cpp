// Which messages are priority, which class and which coalescing key a message has. The rules read payload fields at
// the byte positions where the producers place them; the meaning of the fields is the shell's.

#include <initializer_list>

#include "nomvel/app/actor/mailbox.hpp"

namespace nomvel::app {

namespace {

// Negative, so it cannot be taken for a real sub-kind: those are read as one byte, and 0 is among
// them (the class 4 row).
constexpr int kAnyKind = -1;
constexpr std::size_t kSubKindAt = 16;

// Where a rule's words come from.
enum class Fields : std::uint8_t {
  none,
  pair,   // two words at `at`, at + 8 (16 bytes)
  one,    // one word at `at`
  three,  // three words at `at`, at + 8, at + 16
  four,   // four words at `at` ... at + 24
};

// One row ties a kind, or an engine sub-kind, to a class. The row {165, 21, 11, Fields::pair, 32}
// puts an engine event with sub-kind 21 in class 11 and takes its two words from bytes 32 and 40.
// Every row in the table describes a message that is_priority_shell_message also accepts.
struct ClassRow {
  std::uint8_t kind;
  int sub_kind;  // for kind 165; kAnyKind otherwise
  std::uint8_t number;
  Fields fields;
  std::uint8_t at;
};

// Kind 87 has class 6 only when byte 8 is 0; that one is decided in code.
constexpr ClassRow kClassRows[] = {
    {13, kAnyKind, 0, Fields::none, 0},    {34, kAnyKind, 5, Fields::none, 0},    {151, kAnyKind, 9, Fields::pair, 64},
    {154, kAnyKind, 19, Fields::pair, 16}, {155, kAnyKind, 15, Fields::pair, 16}, {156, kAnyKind, 16, Fields::pair, 16},
    {165, 0, 4, Fields::none, 0},          {165, 2, 17, Fields::three, 24},       {165, 3, 18, Fields::four, 64},
    {165, 18, 7, Fields::pair, 48},        {165, 19, 8, Fields::pair, 64},        {165, 20, 8, Fields::pair, 64},
    {165, 21, 11, Fields::pair, 32},       {165, 23, 12, Fields::pair, 48},       {165, 25, 13, Fields::pair, 32},
    {165, 28, 1, Fields::pair, 32},        {165, 30, 2, Fields::pair, 32},        {165, 32, 3, Fields::pair, 32},
    {165, 39, 10, Fields::pair, 32},       {165, 40, 10, Fields::pair, 32},       {165, 62, 10, Fields::pair, 32},
    {165, 64, 10, Fields::pair, 32},       {165, 63, 14, Fields::pair, 48},       {165, 69, 20, Fields::one, 24},
};

// Rows may share a key kind and still read different places: sub-kinds 25 and 48 both give key
// kind 36, the one from byte 32, the other from byte 48, so a message of one can match a message
// of the other.
struct KeyRow {
  std::uint8_t kind;
  int sub_kind;
  std::uint8_t key_kind;
  Fields fields;
  std::uint8_t at;
  // Has to agree with coalescing_keys_match. Pairs start at 1 and leave words[0] zero, since the
  // default case there compares words 1 and 2; key kinds 26 and 40 start at 0, and 27 fills words
  // 1 to 4.
  std::uint8_t first_word;  // index into w1-w5 of the first word read
};

// Kinds 87 and 162 choose their key kind by a payload field; they are decided in code.
constexpr KeyRow kKeyRows[] = {
    {46, kAnyKind, 0, Fields::none, 0, 0},    {48, kAnyKind, 1, Fields::none, 0, 0},
    {36, kAnyKind, 2, Fields::none, 0, 0},    {37, kAnyKind, 3, Fields::none, 0, 0},
    {38, kAnyKind, 4, Fields::none, 0, 0},    {13, kAnyKind, 5, Fields::none, 0, 0},
    {34, kAnyKind, 47, Fields::none, 0, 0},   {76, kAnyKind, 41, Fields::none, 0, 0},
    {77, kAnyKind, 42, Fields::none, 0, 0},   {83, kAnyKind, 48, Fields::none, 0, 0},
    {84, kAnyKind, 49, Fields::none, 0, 0},   {85, kAnyKind, 50, Fields::none, 0, 0},
    {86, kAnyKind, 51, Fields::none, 0, 0},   {92, kAnyKind, 54, Fields::none, 0, 0},
    {95, kAnyKind, 55, Fields::none, 0, 0},   {98, kAnyKind, 56, Fields::none, 0, 0},
    {115, kAnyKind, 57, Fields::none, 0, 0},  {116, kAnyKind, 57, Fields::none, 0, 0},
    {149, kAnyKind, 13, Fields::pair, 16, 1}, {150, kAnyKind, 16, Fields::pair, 16, 1},
    {151, kAnyKind, 15, Fields::pair, 64, 1}, {152, kAnyKind, 18, Fields::pair, 16, 1},
    {153, kAnyKind, 19, Fields::pair, 16, 1}, {154, kAnyKind, 28, Fields::pair, 16, 1},
    {155, kAnyKind, 20, Fields::pair, 16, 1}, {156, kAnyKind, 21, Fields::pair, 16, 1},
    {157, kAnyKind, 22, Fields::pair, 16, 1}, {158, kAnyKind, 23, Fields::pair, 16, 1},
    {159, kAnyKind, 24, Fields::none, 0, 0},  {160, kAnyKind, 25, Fields::none, 0, 0},
    {161, kAnyKind, 29, Fields::pair, 16, 1}, {163, kAnyKind, 58, Fields::none, 0, 0},
    {164, kAnyKind, 59, Fields::none, 0, 0},  {165, 2, 26, Fields::three, 24, 0},
    {165, 3, 27, Fields::four, 64, 1},        {165, 6, 38, Fields::pair, 48, 1},
    {165, 7, 39, Fields::pair, 64, 1},        {165, 10, 37, Fields::pair, 32, 1},
    {165, 17, 6, Fields::pair, 48, 1},        {165, 18, 7, Fields::pair, 48, 1},
    {165, 19, 14, Fields::pair, 64, 1},       {165, 20, 14, Fields::pair, 64, 1},
    {165, 23, 34, Fields::pair, 48, 1},       {165, 24, 35, Fields::pair, 32, 1},
    {165, 25, 36, Fields::pair, 32, 1},       {165, 26, 8, Fields::pair, 32, 1},
    {165, 28, 43, Fields::pair, 32, 1},       {165, 29, 46, Fields::pair, 32, 1},
    {165, 30, 44, Fields::pair, 32, 1},       {165, 31, 45, Fields::pair, 32, 1},
    {165, 32, 17, Fields::pair, 32, 1},       {165, 33, 9, Fields::pair, 80, 1},
    {165, 34, 9, Fields::pair, 80, 1},        {165, 35, 10, Fields::pair, 80, 1},
    {165, 36, 11, Fields::pair, 80, 1},       {165, 42, 12, Fields::pair, 32, 1},
    {165, 43, 33, Fields::pair, 32, 1},       {165, 48, 36, Fields::pair, 48, 1},
    {165, 69, 40, Fields::one, 24, 0},
};

// Rows by kind (and by engine sub-kind), built once at compile time: row index + 1, 0 for none.
template <class Row, std::size_t N>
constexpr std::array<std::uint8_t, 512> index_rows(const Row (&rows)[N]) {
  // Slots 0-255 stand for kinds and 256-511 for engine sub-kinds, so that sub-kind 21 (slot 277)
  // cannot collide with kind 21.
  std::array<std::uint8_t, 512> index{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t slot = rows[i].sub_kind == kAnyKind ? rows[i].kind : 256 + rows[i].sub_kind;
    // The entry is one byte with 0 kept for no row, which limits a table to 255 rows. Two rows for
    // one slot raise no error: the later one wins.
    index[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return index;
}

constexpr auto kClassIndex = index_rows(kClassRows);
constexpr auto kKeyIndex = index_rows(kKeyRows);

template <class Row, std::size_t N>
const Row* find_row(const Row (&rows)[N], const std::array<std::uint8_t, 512>& index, const ShellMessage& message) {
  // An engine event is looked up by its sub-kind alone. That is a single byte, so the highest slot
  // is 256 + 255 = 511, the last in the index.
  const std::size_t slot = message.kind() == kShellEngineEvent ? 256 + message.byte(kSubKindAt) : message.kind();
  return index[slot] ? &rows[index[slot] - 1] : nullptr;
}

// Fills words[first] onwards and leaves the others as the caller set them. Nothing here checks the
// room: first plus the count must stay within N, so four words from index 1 need an N of at least
// 5.
template <std::size_t N>
void read_fields(const ShellMessage& message, Fields fields, std::size_t at, std::array<std::uint64_t, N>& words,
                 std::size_t first) {
  const std::size_t count = fields == Fields::one     ? 1
                            : fields == Fields::pair  ? 2
                            : fields == Fields::three ? 3
                            : fields == Fields::four  ? 4
                                                      : 0;
  for (std::size_t i = 0; i < count; ++i) words[first + i] = message.word(at + 8 * i);
}

// Both ends of a range are included: {1, 2} sets 1 and 2, {13, 13} sets just 13. The counter is an
// int, so a range may end at 255.
constexpr std::array<bool, 256> flags(std::initializer_list<std::pair<int, int>> ranges) {
  std::array<bool, 256> set{};
  for (auto [from, to] : ranges) {
    for (int k = from; k <= to; ++k) set[static_cast<std::size_t>(k)] = true;
  }
  return set;
}

constexpr auto kPriorityKinds =
    flags({{1, 2}, {7, 8}, {13, 13}, {34, 34}, {46, 46}, {94, 94}, {103, 105}, {136, 137}, {151, 151}, {154, 156}});
constexpr auto kPriorityEngineEvents = flags({{0, 7},
                                              {10, 10},
                                              {18, 23},
                                              {25, 25},
                                              {28, 28},
                                              {30, 30},
                                              {32, 32},
                                              {39, 40},
                                              {45, 46},
                                              {52, 52},
                                              {54, 60},
                                              {62, 64},
                                              {69, 69}});

// Two scoped fields are the same, with the rule for the bit-field kinds: when the first word is zero, the second
// words are bit sets and match when they share no bit; otherwise the remaining two words must match.
bool bit_rule_match(std::uint64_t first_a, std::uint64_t first_b, std::uint64_t bits_a, std::uint64_t bits_b,
                    std::uint64_t c_a, std::uint64_t c_b, std::uint64_t d_a, std::uint64_t d_b) {
  if (first_a != first_b) return false;
  // With first words of 0, bits 1 and 2 match as they share none, while 1 and 5 share the lowest
  // bit and fall back to the last two words. The relation is not transitive (1 matches 2, 2
  // matches 5), so it cannot serve as equality for a hash or a sort.
  return (first_a == 0 && (bits_a & bits_b) == 0) || (c_a == c_b && d_a == d_b);
}

}  // namespace

bool is_priority_shell_message(const ShellMessage& message) {
  const std::uint8_t kind = message.kind();
  if (kind == kShellEnvelope) {
    const ShellMessage* inner = message.envelope_inner();
    return inner && is_priority_shell_message(*inner);
  }
  if (kind == 78 || kind == 88 || kind == 89) return message.byte(1) == 0;
  // The same byte drives kind 87 in all three rules: 0 means priority, class 6 and key kind 53;
  // any other value means no priority, no class and key kind 52.
  if (kind == 87) return message.byte(8) == 0;
  if (kind == kShellEngineEvent) return kPriorityEngineEvents[message.byte(kSubKindAt)];
  return kPriorityKinds[kind];
}

// Looks at the message as given and does not open envelopes, unlike the priority and key rules.
std::optional<MailboxClass> shell_mailbox_message_class(const ShellMessage& message) {
  if (message.kind() == 87) {
    if (message.byte(8) != 0) return std::nullopt;
    return MailboxClass{6, {}};
  }
  const ClassRow* row = find_row(kClassRows, kClassIndex, message);
  if (!row) return std::nullopt;
  MailboxClass result{row->number, {}};
  read_fields(message, row->fields, row->at, result.words, 0);
  return result;
}

std::optional<CoalescingKey> shell_mailbox_coalescing_key(const ShellMessage& message) {
  if (message.kind() == kShellEnvelope) {
    const ShellMessage* inner = message.envelope_inner();
    if (!inner) return std::nullopt;
    auto key = shell_mailbox_coalescing_key(*inner);
    // Set after the inner call has returned, so with nested envelopes the outermost window stands.
    // A bare message keeps an empty window, which differs even from window 0, so it does not match
    // an enveloped one.
    if (key) key->window = message.word(8);
    return key;
  }
  if (message.kind() == 87)
    return CoalescingKey{std::nullopt, message.byte(8) != 0 ? std::uint8_t{52} : std::uint8_t{53}, {}};
  if (message.kind() == 162) {
    // The word at 16 picks the variant. Just variant 1 carries words, stored from index 1 like the
    // table's pairs; an unknown value gives no key.
    switch (message.word(16)) {
      case 0:
        return CoalescingKey{std::nullopt, 30, {}};
      case 1: {
        CoalescingKey key{std::nullopt, 31, {}};
        read_fields(message, Fields::pair, 64, key.words, 1);
        return key;
      }
      case 2:
        return CoalescingKey{std::nullopt, 32, {}};
      default:
        return std::nullopt;
    }
  }
  const KeyRow* row = find_row(kKeyRows, kKeyIndex, message);
  if (!row) return std::nullopt;
  CoalescingKey key{std::nullopt, row->key_kind, {}};
  read_fields(message, row->fields, row->at, key.words, row->first_word);
  return key;
}

bool same_mailbox_class(const MailboxClass& a, const MailboxClass& b) {
  if (a.number != b.number) return false;
  const auto& x = a.words;
  const auto& y = b.words;
  // Sub-kinds with one class number compare with each other: 39, 40, 62 and 64 are all class 10
  // and match when their two words agree.
  switch (a.number) {
    case 0:
    case 4:
    case 5:
    case 6:
      return true;
    case 17:
      return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    case 20:
      return x[0] == y[0];
    case 18:
      return bit_rule_match(x[0], y[0], x[1], y[1], x[2], y[2], x[3], y[3]);
    // The remaining classes in the table are read as pairs. A new class with more words needs its
    // own case, or the further words go unseen.
    default:
      return x[0] == y[0] && x[1] == y[1];
  }
}

bool coalescing_keys_match(const CoalescingKey& a, const CoalescingKey& b) {
  if (a.window != b.window || a.kind != b.kind) return false;
  const auto& x = a.words;  // x[0] is w1
  const auto& y = b.words;
  const std::uint8_t kind = a.kind;
  // Key kinds without words: the same kind and the same window are enough.
  if (kind <= 5 || kind == 24 || kind == 25 || kind == 30 || kind == 32 || kind == 41 || kind == 42 ||
      (kind >= 47 && kind <= 59)) {
    return true;
  }
  switch (kind) {
    case 26:
      return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    case 40:
      return x[0] == y[0];
    case 27:
      // The same rule as for class 18, one index further on because this key's words start at 1.
      return bit_rule_match(x[1], y[1], x[2], y[2], x[3], y[3], x[4], y[4]);
    default:
      return x[1] == y[1] && x[2] == y[2];
  }
}

}  // namespace nomvel::app
