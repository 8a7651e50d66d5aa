/*
 * Decides whether a provider's search response can be used, what it cost, and how its citations
 * line up with its text. read_model_search_answer parses the response, checks its envelope and
 * token usage, walks the output items and prices the call, and then picks between an answer, a
 * paid call without a usable answer, and an invalid reading. The message text goes through
 * validate_kept_citations to validate_search_citations, which checks the citations against the
 * original text before strip_citation_tracking_parameters shortens URLs in both. Citation
 * positions count characters, not bytes.
 */
#include <algorithm>
#include <array>
#include <bitset>
#include <limits>

#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {


// Compared whole and case-sensitively with what stands before '=', so utm_term or UTM_SOURCE stays
// in a URL.
constexpr std::array<std::string_view, 3> kCampaignKeys = {"utm_source", "utm_medium", "utm_campaign"};
constexpr std::array<std::string_view, 3> kKnownSearchActions = {"search", "open_page", "find"};

// UTF-8 continuation bytes run from 0x80 to 0xBF and any other byte begins a character: of the
// pair C3 A9, C3 alone counts.
constexpr bool begins_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Packs two bytes into a number from 0 to 65535 that serves as a bit position: 'h' (0x68) and 't'
// (0x74) give 0x6874, or 26740. The caller must make sure that pos + 1 still lies inside the text.
std::size_t opening_at(std::string_view text, std::size_t pos) {
  return static_cast<std::size_t>(static_cast<unsigned char>(text[pos])) << 8 |
         static_cast<unsigned char>(text[pos + 1]);
}

// Characters counted by the bytes that begin one: the same as scalar values for the valid UTF-8 every answer text is.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, begins_char));
}

// The URL without its tracking parameters, or none when it has none.
std::optional<std::string> url_without_tracking(std::string_view url) {
  const std::size_t hash = url.find('#');
  // Looking only before the '#' keeps a question mark inside the fragment from being taken for the
  // start of a query.
  const std::size_t question = url.substr(0, hash).find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view query =
      url.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  std::string kept;
  bool dropped = false;
  bool any_kept = false;
  for (std::size_t begin = 0;;) {
    // Without a further '&', find returns npos and min turns it into the end of the query. A
    // trailing '&' therefore yields one last empty part, which is kept like any other.
    const std::size_t end = std::min(query.find('&', begin), query.size());
    const std::string_view part = query.substr(begin, end - begin);
    // A part without '=' is compared whole, so a bare "utm_source" is dropped too.
    if (std::ranges::find(kCampaignKeys, part.substr(0, part.find('='))) != kCampaignKeys.end()) {
      dropped = true;
    } else {
      // The flag is needed because a kept part can be empty: in "p?&utm_source=x" the kept query
      // is empty, yet its '?' stays and the result is "p?".
      if (any_kept) kept += '&';
      kept += part;
      any_kept = true;
    }
    if (end == query.size()) break;
    begin = end + 1;
  }
  // With nothing dropped the caller gets no value, so it records no replacement for this URL and
  // leaves the text alone.
  if (!dropped) return std::nullopt;
  std::string rebuilt(url.substr(0, question));
  // When every part was a tracking one, the '?' goes as well: "p?utm_source=x#top" becomes
  // "p#top", while "p?utm_source=x&id=7#top" becomes "p?id=7#top".
  if (any_kept) {
    rebuilt += '?';
    rebuilt += kept;
  }
  if (hash != std::string_view::npos) rebuilt += url.substr(hash);
  return rebuilt;
}

// One distinct cited URL with its shortened form. The character counts are kept beside the strings
// because the text is matched in bytes while citations are moved in characters.
struct TrackingPair {
  std::size_t order = 0;
  std::string cited;
  std::string rebuilt;
  std::size_t cited_chars = 0;
  std::size_t rebuilt_chars = 0;
};

// One URL swapped in the text, in character positions: old_start refers to the text before all
// replacements, new_start to the text after them.
struct Replacement {
  std::size_t old_start = 0;
  std::size_t old_length = 0;
  std::size_t new_start = 0;
  std::size_t new_length = 0;
};

// Replacements are in text order and never overlap.
std::uint32_t moved_index(std::uint32_t index, std::span<const Replacement> replacements) {
  // Take a URL at 10 whose length went from 30 to 12. Index 40, just behind it, becomes 22; index
  // 15, inside it, stays 15; index 35 would pass the new end and is held at 22; index 10 does not
  // move.
  std::size_t removed = 0;
  for (const Replacement& r : replacements) {
    if (r.old_start + r.old_length <= index) {
      // Cannot wrap, since a rebuilt URL has lost at least one part and is shorter than the cited
      // one.
      removed += r.old_length - r.new_length;
    } else if (r.old_start < index) {
      return static_cast<std::uint32_t>(r.new_start + std::min<std::size_t>(r.new_length, index - r.old_start));
    } else {
      break;
    }
  }
  return static_cast<std::uint32_t>(index - removed);
}

ModelSearchReading invalid_answer() { return ModelSearchInvalid{}; }

}  // namespace

bool is_known_search_action(std::string_view type) {
  return std::ranges::find(kKnownSearchActions, type) != kKnownSearchActions.end();
}

// Changes the citation URLs first, then each occurrence of those URLs in the text, then the
// citation positions. Both arguments are rewritten together and must belong to each other, with
// positions that refer to the text as passed in.
void strip_citation_tracking_parameters(std::string& text, std::vector<AnswerCitation>& citations) {
  std::vector<TrackingPair> pairs;
  for (AnswerCitation& citation : citations) {
    // Several citations may share a URL. Later ones reuse the first one's result, so each distinct
    // URL has a single pair.
    const auto recorded = std::ranges::find(pairs, citation.url, &TrackingPair::cited);
    if (recorded != pairs.end()) {
      citation.url = recorded->rebuilt;
      continue;
    }
    auto rebuilt = url_without_tracking(citation.url);
    if (!rebuilt) continue;
    // The cited form has to be copied before the next statement overwrites it, because the text
    // still contains that form.
    pairs.push_back({pairs.size(), citation.url, *rebuilt, char_count(citation.url), char_count(*rebuilt)});
    citation.url = std::move(*rebuilt);
  }
  if (pairs.empty()) return;
  // Longest first, so that a URL which begins another cited URL never takes the longer one's place; equal lengths
  // keep their citation order (the pairs were recorded in it).
  std::ranges::sort(pairs, [](const TrackingPair& a, const TrackingPair& b) {
    // The order field settles ties explicitly, as std::ranges::sort does not promise to keep equal
    // elements in place.
    return a.cited.size() != b.cited.size() ? a.cited.size() > b.cited.size() : a.order < b.order;
  });
  // The first two bytes of every cited URL (each holds "?utm_", so it has more than two): the text is compared with
  // the URLs only where one could begin, which in prose is hardly anywhere but at the URLs themselves.
  std::bitset<65'536> openings;
  // One bit for each possible pair of opening bytes, so that most positions cost a single lookup
  // instead of a comparison with every pair.
  for (const TrackingPair& p : pairs) openings.set(opening_at(p.cited, 0));

  std::string rewritten;
  rewritten.reserve(text.size());
  std::vector<Replacement> replacements;
  // These run beside the byte position pos: old_chars counts characters read and new_chars
  // characters written, giving each replacement its two starts.
  std::size_t old_chars = 0;
  std::size_t new_chars = 0;
  // First byte of the text not yet written out. Unchanged stretches are copied in one piece when a
  // URL or the end is reached.
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // The bound comes first because opening_at reads two bytes; the last byte of the text always
    // takes the plain path below.
    if (pos + 1 < text.size() && openings.test(opening_at(text, pos))) {
      const std::string_view rest = std::string_view(text).substr(pos);
      const auto match = std::ranges::find_if(pairs, [&](const TrackingPair& p) { return rest.starts_with(p.cited); });
      if (match != pairs.end()) {
        rewritten.append(text, copied, pos - copied);
        rewritten += match->rebuilt;
        replacements.push_back({old_chars, match->cited_chars, new_chars, match->rebuilt_chars});
        // Jumping past the whole URL keeps replacements from overlapping, which moved_index relies
        // on.
        pos += match->cited.size();
        copied = pos;
        old_chars += match->cited_chars;
        new_chars += match->rebuilt_chars;
        continue;
      }
    }
    // A multi-byte character advances both counters once, at its first byte.
    if (begins_char(text[pos])) {
      ++old_chars;
      ++new_chars;
    }
    ++pos;
  }
  // Copies the tail after the last URL, or the entire text if none was found. It has to read the
  // old text before the next line replaces it.
  rewritten.append(text, copied);
  text = std::move(rewritten);
  // Citations whose own URL did not change are moved too, because a URL shortened earlier in the
  // text shifts whatever follows.
  for (AnswerCitation& citation : citations) {
    citation.start = moved_index(citation.start, replacements);
    citation.end = moved_index(citation.end, replacements);
  }
}

// One bad citation rejects the whole text, as does an empty list. Each annotation must hold an
// OpenAiPublicSearchCitation, since std::get throws on another alternative.
std::optional<ValidatedSearchText> validate_search_citations(std::string_view text,
                                                             std::span<const wires::Annotation> annotations) {
  if (!core::work::check_text_limit(text, core::work::search::kSearchAnswerBytes)) return std::nullopt;
  if (annotations.empty() || annotations.size() > kMaxAnswerCitations) return std::nullopt;
  // Positions are checked in characters: a text made of the two bytes C3 A9 has one character, so
  // the only range it allows is 0 to 1.
  const std::size_t chars = char_count(text);
  ValidatedSearchText validated;
  validated.citations.reserve(annotations.size());
  for (const wires::Annotation& annotation : annotations) {
    const auto& cited = std::get<wires::OpenAiPublicSearchCitation>(annotation);
    if (!core::work::search::is_citation_url(cited.url) || !core::work::search::is_citation_title(cited.title) ||
        cited.start_index >= cited.end_index || cited.end_index > chars) {
      return std::nullopt;
    }
    AnswerCitation citation{cited.url, cited.title, cited.start_index, cited.end_index};
    if (std::ranges::find(validated.citations, citation) != validated.citations.end()) return std::nullopt;
    validated.citations.push_back(std::move(citation));
  }
  validated.text = std::string(text);
  // Comes after the checks because the provider's positions refer to the text before any URL is
  // shortened.
  strip_citation_tracking_parameters(validated.text, validated.citations);
  return validated;
}

namespace {

// Every kept annotation must read as a citation, or the text has none at all.
std::optional<ValidatedSearchText> validate_kept_citations(std::string_view text,
                                                           std::span<const core::work::lead::BlockJsonValue> kept) {
  // Tested before reserve, so the size of the list cannot drive a large allocation.
  if (kept.size() > kMaxAnswerCitations) return std::nullopt;
  std::vector<wires::Annotation> annotations;
  annotations.reserve(kept.size());
  for (const core::work::lead::BlockJsonValue& value : kept) {
    auto citation = wires::read_annotation(value);
    if (!citation) return std::nullopt;
    annotations.emplace_back(std::move(*citation));
  }
  return validate_search_citations(text, annotations);
}

}  // namespace

ModelSearchReading read_model_search_answer(std::string_view answer, const agent_protocol::ModelRoute& route,
                                            std::size_t body_length) {
  // The offer is dereferenced further down, so a route without one ends here.
  if (answer.size() > kMaxPublicSearchAnswerBytes || !route.offer) return invalid_answer();
  auto read = search::read_search_response(answer);
  if (!read) return invalid_answer();
  const search::Response& response = *read;
  const agent_protocol::ModelOffer& offer = *route.offer;
  if (response.object != "response" || response.status != "completed" || response.error ||
      response.incomplete_details || !core::work::search::is_provider_object_id(response.id, "resp_") ||
      !agent_protocol::route_accepts_reported_model(offer, response.model, response.service_tier, std::nullopt) ||
      response.output.size() > kMaxSearchOutputItems) {
    return invalid_answer();
  }

  const bool mini = is_mini_search_model(offer.model_id);
  const search::Usage& usage = response.usage;
  const std::uint64_t input = usage.input_tokens;
  const std::uint64_t output = usage.output_tokens;
  const std::uint64_t reasoning = usage.output_tokens_details.reasoning_tokens;
  // The input may exceed the request's byte length only by the search context allowance, and the
  // reported parts must add up: input 1200 and output 300 require a total of 1500. The sums use 64
  // bits so that they do not wrap at a narrower width.
  if (input == 0 || input > body_length + kSearchContextTokens || output > route.output_token_limit ||
      input + output != usage.total_tokens ||
      std::uint64_t{usage.input_tokens_details.cached_tokens} + usage.input_tokens_details.cache_write_tokens > input ||
      reasoning > output || (mini && reasoning != 0)) {
    return invalid_answer();
  }

  // These views point into the parsed response held by read, so the id that is returned gets
  // copied into a string of its own.
  std::vector<std::string_view> search_ids;
  bool message_seen = false;
  bool refused = false;
  std::optional<ValidatedSearchText> usable;
  // Accepts reasoning and search calls in any mix, then at most one message, which must be the
  // last item. With searches but no message the loop leaves usable empty, and the result is a paid
  // call without an answer.
  for (const wires::SearchOutput& item : response.output) {
    if (std::holds_alternative<wires::OutputReasoning>(item)) {
      if (mini || message_seen) return invalid_answer();
    } else if (const auto* call = std::get_if<wires::WebSearchCall>(&item)) {
      if (message_seen || search_ids.size() == kMaxSearchCalls || call->status != "completed" ||
          !core::work::search::is_provider_object_id(call->id, "ws_") || !is_known_search_action(call->action.type) ||
          std::ranges::find(search_ids, call->id) != search_ids.end()) {
        return invalid_answer();
      }
      search_ids.push_back(call->id);
    } else {
      const auto& message = std::get<wires::SearchMessage>(item);
      if (message_seen || message.role != "assistant" || message.status != "completed" ||
          message.content.size() != 1) {
        return invalid_answer();
      }
      message_seen = true;
      if (const auto* text = std::get_if<wires::SearchText>(&message.content.front())) {
        // Unusable citations do not make the response invalid; an empty value here ends as
        // no_answer, with its cost reported.
        usable = validate_kept_citations(text->text, text->annotations);
      } else {
        refused = true;
      }
    }
  }
  // Without a search nothing explains input beyond the body, so the allowance granted above is
  // withdrawn: 2500 tokens for a 2000-byte body are refused here.
  if (search_ids.empty() && input > body_length) return invalid_answer();

  const std::uint64_t calls = search_ids.size();
  // For a mini model the charge rests on the body length plus a fixed amount per search call, not
  // on the reported input.
  const std::uint64_t priced_input = mini ? body_length + kMiniSearchContextTokens * calls : input;
  const agent_protocol::CallCost priced = agent_protocol::worst_case_call_cost(route, priced_input, output);
  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t fees = kSearchCallFeeMicroUsd * calls;
  // Subtracting the fees from the limit tests the sum before it is formed, so the 32-bit cast
  // below loses nothing.
  if (!priced.no_overflow || priced.cost > kMaxU32 - fees) return invalid_answer();
  const auto cost = static_cast<std::uint32_t>(priced.cost + fees);
  const ModelSearchNoAnswer no_answer{usage.total_tokens, cost};

  // The order matters: a refusal counts as a paid call without an answer even if no search ran,
  // whereas a plain message without a search is invalid.
  if (refused) return no_answer;
  if (search_ids.empty()) return invalid_answer();
  if (!usable) return no_answer;
  // Only the first search call's id is handed on, however many were made.
  return ModelSearchAnswer{.response_id = response.id,
                           .model = response.model,
                           .search_call_id = std::string(search_ids.front()),
                           .text = std::move(usable->text),
                           .citations = std::move(usable->citations),
                           .total_tokens = usage.total_tokens,
                           .cost_micro_usd = cost,
                           .input_tokens = usage.input_tokens,
                           .output_tokens = usage.output_tokens};
}

}  // namespace nomvel::agentic::provider_transport
