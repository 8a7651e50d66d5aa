/*
 * Judges page snapshots, nodes and short texts by fixed word lists and size limits, to tell bot
 * walls, sign-in fields and loading signs from ordinary content. assess_bot_wall gathers marks
 * over all frames and turns them into Clear, Suspect or Wall, which classify_page_substance maps
 * to a code and page_settle_schedule to a list of waits. The other functions test one text or
 * node, or add up text sizes. No state is kept between calls, and texts are lowered before they
 * meet the lists, so list entries must be in lower case.
 */
#include "nomvel/agent_controller/recognisers.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agent_controller {

namespace {

namespace utf8 = core::utf8;

// A snapshot with more nodes than this is Clear without a look at its texts.
constexpr std::size_t kBotWallNodeLimit = 48;
constexpr std::size_t kBotWallTextLimit = 96;
constexpr std::size_t kBotWallBareNodeLimit = 4;
constexpr std::size_t kBotWallBareTextBytes = 64;
constexpr float kRecaptchaWallWidth = 290;
constexpr std::size_t kLoadingTextLimit = 64;

// Compared with the start of a trimmed, lowered text; one match is enough for Wall.
constexpr std::array<std::string_view, 14> kBotWallSurePhrases = {
    "verify you are human",
    "please verify you are human",
    "let's confirm you are human",
    "confirm you are human",
    "are you a human",
    "are you a robot",
    "prove you are human",
    "press & hold",
    "press and hold",
    "human verification",
    "please complete the security check",
    "complete the security check",
    "i'm not a robot",
    "pardon our interruption",
};
// One of these alone leads to Suspect, and a sure mark elsewhere in the snapshot outranks it.
constexpr std::array<std::string_view, 7> kBotWallWeakPhrases = {
    "just a moment",
    "checking your browser",
    "checking if the site connection is secure",
    "verifying you are human",
    "performing security verification",
    "please wait while we verify",
    "please stand by, while we are checking your browser",
};
constexpr std::array<std::string_view, 5> kBotWallSureFrameWords = {
    "hcaptcha", "recaptcha challenge", "captcha", "verify you are human", "arkose",
};
// Tested before the sure frame words, so a name that holds words from both lists counts as weak.
constexpr std::array<std::string_view, 2> kBotWallWeakFrameWords = {"cloudflare security challenge", "device check"};
constexpr std::array<std::string_view, 9> kLoadingWords = {
    "loading",      "searching",    "please wait", "fetching", "ładowanie",
    "wczytywanie", "wyszukiwanie", "wird geladen", "chargement",
};
// Matched against the whole text, so "Login" hits and "login page" does not. The field words below
// may stand anywhere in a name.
constexpr std::array<std::string_view, 11> kSignInWords = {
    "sso", "mfa", "2fa", "otp", "login", "oauth", "signin", "sign-in", "sign_in", "authorize", "accountchooser",
};
constexpr std::array<std::string_view, 7> kSignInFieldWords = {
    "email", "username", "workspace", "organization", "verification", "authentication", "code",
};

std::string recogniser_normalise(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  // Full Unicode lower-casing maps ASCII letters exactly as ASCII lower-casing does, so the common ASCII text skips
  // the round trip through UTF-16.
  const bool ascii =
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? utf8::ascii_lower(trimmed) : utf8::to_lower_full(trimmed);
}

template <std::size_t N>
bool recogniser_contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool recogniser_starts_with_any(std::string_view normalised, const std::array<std::string_view, N>& phrases) {
  for (const auto phrase : phrases) {
    if (normalised.starts_with(phrase)) return true;
  }
  return false;
}

// Marks are gathered from the whole snapshot before they are judged, so node order does not
// matter. client_challenge and verifying count only when both are set.
struct BotWallMarks {
  bool sure = false;
  bool weak = false;
  bool client_challenge = false;
  bool verifying = false;
};

void bot_wall_look_at_frame_name(const SnapshotNode& node, BotWallMarks& marks) {
  const std::string name = recogniser_normalise(*node.name);
  // A frame with exactly this name counts only with a box at least 290 wide. A smaller or boxless
  // one leaves no mark, because this branch keeps it from reaching the word "captcha" in the sure
  // list.
  if (name == "recaptcha") {
    if (node.box && node.box->width >= kRecaptchaWallWidth) marks.sure = true;
  } else if (recogniser_contains_any(name, kBotWallWeakFrameWords)) {
    marks.weak = true;
  } else if (recogniser_contains_any(name, kBotWallSureFrameWords)) {
    marks.sure = true;
  }
}

void bot_wall_look_at_text(const SnapshotNode& node, std::string_view raw, BotWallMarks& marks) {
  const std::string text = recogniser_normalise(raw);
  // The limit is in UTF-8 bytes after trimming and lowering, not in letters: 60 letters of two
  // bytes each make 120 and are skipped.
  if (text.size() > kBotWallTextLimit) return;
  if ((node.role == SnapshotRole::document || node.role == SnapshotRole::heading) && text == "client challenge") {
    marks.client_challenge = true;
  }
  if (text.starts_with("verifying your browser") || text.find(" is verifying your browser") != std::string::npos) {
    marks.verifying = true;
  }
  // Only the start of the text counts: "press and hold to continue" is sure, while "to continue,
  // press and hold" leaves no mark.
  if (recogniser_starts_with_any(text, kBotWallSurePhrases)) {
    marks.sure = true;
  } else if (recogniser_starts_with_any(text, kBotWallWeakPhrases)) {
    marks.weak = true;
  }
}

}  // namespace

// Weighs evidence from strong to weak: a sure mark gives Wall, then a weak mark or the challenge
// pair gives Suspect, and only an unmarked snapshot reaches the test for a bare page.
BotWallSign assess_bot_wall(const SemanticSnapshot& snapshot) {
  std::size_t nodes = 0;
  for (const auto& frame : snapshot.frames) nodes += frame.nodes.size();
  if (nodes > kBotWallNodeLimit) return BotWallSign::Clear;

  BotWallMarks marks;
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      if (node.role == SnapshotRole::frame_boundary && node.name) {
        bot_wall_look_at_frame_name(node, marks);
        // A named frame boundary is judged by its name alone and skips the text phrases.
        continue;
      }
      if (node.name) bot_wall_look_at_text(node, *node.name, marks);
      if (node.second_text) bot_wall_look_at_text(node, *node.second_text, marks);
    }
  }
  if (marks.sure) return BotWallSign::Wall;
  if (marks.weak || (marks.client_challenge && marks.verifying)) return BotWallSign::Suspect;
  if (snapshot.frames.empty()) return BotWallSign::Clear;

  // A bare page: little more than a frame, with almost no text of its own.
  if (nodes > kBotWallBareNodeLimit) return BotWallSign::Clear;
  // Suspicion needs a frame boundary and little text: with 20 bytes in total the page is Suspect,
  // with 64 it is Clear. A heading, or a node other than a document or boundary with one of its
  // two lowest state bits set, clears the page at once.
  bool has_frame = false;
  std::size_t text_bytes = 0;
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      if (node.role == SnapshotRole::frame_boundary) has_frame = true;
      if (node.role == SnapshotRole::heading) return BotWallSign::Clear;
      const bool structural = node.role == SnapshotRole::document || node.role == SnapshotRole::frame_boundary;
      if (!structural && (node.states & 0b11) != 0) return BotWallSign::Clear;
    }
    text_bytes += total_text_bytes(frame.nodes);
  }
  if (!has_frame) return BotWallSign::Clear;
  return text_bytes >= kBotWallBareTextBytes ? BotWallSign::Clear : BotWallSign::Suspect;
}

// The codes do not rise with severity: 0 is Suspect, 1 is Wall and 2 is Clear. Compare them for
// equality, not by order.
std::uint8_t classify_page_substance(const SemanticSnapshot& snapshot) {
  switch (assess_bot_wall(snapshot)) {
    case BotWallSign::Suspect:
      return 0;
    case BotWallSign::Wall:
      return 1;
    case BotWallSign::Clear:
      break;
  }
  return 2;
}

// The span points into a static table, so it stays valid after the call. Clear gets 2000, 3000 and
// 4000; Suspect gets two waits of 1000, or six when extended; Wall gets none. Changing the table's
// length or order shifts what first and last pick.
std::span<const std::uint32_t> page_settle_schedule(BotWallSign sign, bool extended_waits) {
  static constexpr std::array<std::uint32_t, 9> kSettleSchedule = {2'000, 3'000, 4'000, 1'000, 1'000,
                                                                   1'000, 1'000, 1'000, 1'000};
  const std::span<const std::uint32_t> schedule(kSettleSchedule);
  switch (sign) {
    case BotWallSign::Clear:
      return schedule.first(3);
    case BotWallSign::Suspect:
      return schedule.last(extended_waits ? 6 : 2);
    case BotWallSign::Wall:
      break;
  }
  return {};
}

// Only the text is normalised, so the caller must pass phrases in lower case. An empty phrase
// matches every text.
bool starts_with_any(std::string_view text, std::span<const std::string_view> phrases) {
  const std::string normalised = recogniser_normalise(text);
  for (const auto phrase : phrases) {
    if (normalised.starts_with(phrase)) return true;
  }
  return false;
}

// A node without a box never counts, whatever its role. With one, a password node or a secret
// textbox is enough, and another textbox needs a field word in its name, as in "Work email".
bool is_sign_in_field(const SnapshotNode& node) {
  if (!node.box) return false;
  if (node.role == SnapshotRole::password) return true;
  if (node.role != SnapshotRole::textbox) return false;
  if (node.secret) return true;
  return node.name && recogniser_contains_any(utf8::ascii_lower(*node.name), kSignInFieldWords);
}

bool is_sign_in_word(std::string_view text) {
  const std::string lowered = utf8::ascii_lower(text);
  for (const auto word : kSignInWords) {
    if (lowered == word) return true;
  }
  return false;
}

bool is_sign_in_segment(std::string_view segment) { return is_sign_in_word(segment); }

// The size limit keeps out longer sentences that merely begin with a loading word: "Loading
// results" passes, but a text of 65 bytes does not.
bool is_loading_word(std::string_view text) {
  const std::string normalised = recogniser_normalise(text);
  return normalised.size() <= kLoadingTextLimit && recogniser_starts_with_any(normalised, kLoadingWords);
}

// The role must fit first; after that either of the two texts may carry the loading word.
bool is_loading_indicator(const SnapshotNode& node) {
  if (node.role != SnapshotRole::progress && node.role != SnapshotRole::status) return false;
  return (node.name && is_loading_word(*node.name)) || (node.second_text && is_loading_word(*node.second_text));
}

// The comparison is exact, so a trailing slash or a fragment on one side makes the addresses
// differ.
bool links_to(const SnapshotNode& node, std::string_view address) {
  return node.role == SnapshotRole::link && !node.secret && node.destination && *node.destination == address;
}

// Counts bytes, not letters, so "ł" adds two. A missing text adds nothing, and names of frame
// boundaries count as well.
std::size_t total_text_bytes(std::span<const SnapshotNode> nodes) {
  std::size_t bytes = 0;
  for (const auto& node : nodes) {
    bytes += node.name ? node.name->size() : 0;
    bytes += node.second_text ? node.second_text->size() : 0;
  }
  return bytes;
}

}  // namespace nomvel::agent_controller
