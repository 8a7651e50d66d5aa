/*
 * Checks media and subject objects field by field against fixed limits and link rules, and ends at
 * the first refusal. Both check_object_fields overloads share one WorkObjectValidation, which
 * builds their refusals and takes the url sizes, so the order of the calls decides which fault a
 * caller sees. A media url is parsed first because the provider test needs its host, which goes to
 * is_media_provider_host. A subject sends its people and facts through check_pairs and has its url
 * checked last.
 */
#include "nomvel/core/work/media_objects.hpp"

#include <span>
#include <string>

#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/links.hpp"
#include "work/object_fields.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
// The rule numbers that go out with the refusals. kMediaTiming serves both duration and
// start_secs, so the path beside it tells the two apart.
constexpr std::uint8_t kMediaUrl = 111;
constexpr std::uint8_t kMediaProvider = 112;
constexpr std::uint8_t kMediaTitle = 113;
constexpr std::uint8_t kMediaPoster = 114;
constexpr std::uint8_t kMediaTiming = 115;
constexpr std::uint8_t kSubjectNoun = 123;
constexpr std::uint8_t kSubjectReference = 124;
constexpr std::uint8_t kSubjectTitle = 125;
constexpr std::uint8_t kSubjectState = 126;
constexpr std::uint8_t kSubjectPeople = 127;
constexpr std::uint8_t kSubjectFacts = 128;
constexpr std::uint8_t kSubjectLabels = 129;
constexpr std::uint8_t kSubjectSummary = 130;
constexpr std::uint8_t kSubjectUrl = 131;

constexpr std::uint32_t kMediaTitleChars = 80;
constexpr std::uint32_t kMediaDurationChars = 16;

constexpr std::uint32_t kNounChars = 24;
constexpr std::uint32_t kReferenceChars = 48;
constexpr std::uint32_t kSubjectTitleChars = 160;
constexpr std::uint32_t kStateLabelChars = 20;
// This and kMaxFacts count pairs, not characters; the texts inside each pair are held to
// kPairLabelChars and kPairValueChars.
constexpr std::uint32_t kMaxPeople = 4;
constexpr std::uint32_t kMaxFacts = 6;
constexpr std::uint32_t kPairLabelChars = 20;
constexpr std::uint32_t kPairValueChars = 40;
constexpr std::uint32_t kMaxLabels = 6;
constexpr std::uint32_t kLabelChars = 24;
constexpr std::uint32_t kSummaryChars = 400;

// The provider's main domain, its short-link domain and its privacy-enhanced embedding domain.
constexpr std::array<std::string_view, 3> kYoutubeHosts = {"youtube.com", "youtu.be", "youtube-nocookie.com"};
constexpr std::array<std::string_view, 1> kVimeoHosts = {"vimeo.com"};

// The spans view constexpr arrays with static storage, so they stay valid after the return. File
// has no hosts: its span is empty, and is_media_provider_host then answers false for every host.
std::span<const std::string_view> provider_hosts(WorkMediaProviderV1 provider) {
  switch (provider) {
    case WorkMediaProviderV1::Youtube:
      return kYoutubeHosts;
    case WorkMediaProviderV1::Vimeo:
      return kVimeoHosts;
    case WorkMediaProviderV1::File:
      break;
  }
  return {};
}

// A labelled pair of the subject: label and value, each one line within its limit, under the list's path.
WorkCheck check_pairs(const std::vector<WorkLabelledV1>& pairs, std::uint32_t max, std::string_view list_path,
                      std::string_view item_path, std::uint8_t rule, WorkObjectValidation& v) {
  // The count is tested before any pair is read. Five people against kMaxPeople give a refusal at
  // the list's path with limit 4 and count 5, without an index.
  if (pairs.size() > max) return v.refuse_items(list_path, max, pairs.size(), rule);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Label and value share the item path and the index, so a refusal points at the pair.
    const auto at = FieldIndexes::of(i);
    NOMVEL_WORK_CHECK(v.check_object_text(pairs[i].label, kPairLabelChars, item_path, rule, at));
    NOMVEL_WORK_CHECK(v.check_object_text(pairs[i].value, kPairValueChars, item_path, rule, at));
  }
  return kAccepted;
}
}  // namespace

// Compares without regard to ASCII case and accepts the host itself or a name below it. For
// "m.youtube.com" the 11 letters of "youtube.com" match the end of 13, and the character at 13 -
// 11 - 1 = 1 is a dot, so it passes. "notyoutube.com" has a "t" at index 2 and fails.
bool is_media_provider_host(WorkMediaProviderV1 provider, std::string_view host) {
  std::string lowered(host);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Views the lowered copy, which must therefore outlive the loop below.
  const std::string_view name = lowered;
  for (const std::string_view own : provider_hosts(provider)) {
    // A name under the provider's host, never one that merely ends with the same letters.
    if (name == own || (name.ends_with(own) && name.size() > own.size() && name[name.size() - own.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

WorkCheck check_object_fields(const WorkMediaData& data, WorkObjectValidation& v) {
  // The url opens the budget, so a url too long for any object is refused as such before anything else.
  NOMVEL_WORK_CHECK(v.add_text(data.url.size()));
  const auto url = check_work_url_text(data.url);
  if (!url) return v.refuse_field("url", kMediaUrl);
  // An absent provider and File both leave the medium and the host free. A named site demands a
  // video on one of its own hosts.
  if (data.provider && *data.provider != WorkMediaProviderV1::File) {
    if (data.medium != WorkMediaKindV1::Video || !is_media_provider_host(*data.provider, url->host())) {
      return v.refuse_field("provider", kMediaProvider);
    }
  }
  NOMVEL_WORK_CHECK(v.check_optional_object_text(data.title, kMediaTitleChars, "title", kMediaTitle));
  if (data.poster && !check_work_url_text(*data.poster)) return v.refuse_field("poster", kMediaPoster);
  NOMVEL_WORK_CHECK(v.check_optional_object_text(data.duration, kMediaDurationChars, "duration", kMediaTiming));
  // A start at exactly kMaxMediaStartSecs passes.
  if (data.start_secs && *data.start_secs > kMaxMediaStartSecs) return v.refuse_field("start_secs", kMediaTiming);
  return kAccepted;
}

WorkCheck check_object_fields(const WorkSubjectData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(data.noun, kNounChars, "noun", kSubjectNoun));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(data.reference, kReferenceChars, "reference", kSubjectReference));
  NOMVEL_WORK_CHECK(v.check_object_text(data.title, kSubjectTitleChars, "title", kSubjectTitle));
  // Of the state only the label is checked; its tone is an enumeration with no text to measure.
  if (data.state) NOMVEL_WORK_CHECK(v.check_object_text(data.state->label, kStateLabelChars, "state", kSubjectState));
  NOMVEL_WORK_CHECK(check_pairs(data.people, kMaxPeople, "people", "people[]", kSubjectPeople, v));
  NOMVEL_WORK_CHECK(check_pairs(data.facts, kMaxFacts, "facts", "facts[]", kSubjectFacts, v));
  if (data.labels.size() > kMaxLabels) return v.refuse_items("labels", kMaxLabels, data.labels.size(), kSubjectLabels);
  for (std::size_t i = 0; i < data.labels.size(); ++i) {
    NOMVEL_WORK_CHECK(
        v.check_object_text(data.labels[i], kLabelChars, "labels[]", kSubjectLabels, FieldIndexes::of(i)));
  }
  if (data.summary) {
    // Block structure fails like any other summary fault: with the text's own measure.
    if (!is_inline_only_text(*data.summary)) {
      // Measured here so that the refusal carries the text's kind and count beside the 400 limit.
      const auto measure = measure_object_text(*data.summary);
      return v.refuse_fault(
          make_work_field_fault(measure.kind, kSubjectSummary, "summary", kSummaryChars, measure.count));
    }
    NOMVEL_WORK_CHECK(v.check_object_text(*data.summary, kSummaryChars, "summary", kSubjectSummary));
  }
  if (!check_work_url_text(data.url)) return v.refuse_field("url", kSubjectUrl);
  // The url joins the budget only after its form was accepted, and the outcome of that addition is
  // the answer for the whole subject.
  return v.add_text(data.url.size());
}

}  // namespace nomvel::core::work
