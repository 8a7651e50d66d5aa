#include "nomvel/agentic/observation/semantic_read.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

// Frames larger than this are never grouped into records (frames hold at most 512 nodes today).
constexpr std::size_t kMaxGroupedFrameNodes = 2'048;

std::uint16_t add_saturating(std::uint16_t counter, std::size_t amount) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{counter} + amount, UINT16_MAX));
}

bool is_chrome_landmark(LandmarkKind landmark) {
  return landmark == LandmarkKind::Navigation || landmark == LandmarkKind::Banner ||
         landmark == LandmarkKind::Contentinfo || landmark == LandmarkKind::Search;
}

// The link destinations of a subtree: none, exactly one (which) or several.
struct DestinationSummary {
  std::uint8_t count = 0;  // 0, 1 or 2 for several
  std::string_view text{};

  void add(std::string_view destination) {
    if (count == 0) {
      count = 1;
      text = destination;
    } else if (count == 1 && text != destination) {
      count = 2;
    }
  }
  void merge(const DestinationSummary& other) {
    if (other.count == 2) count = 2;
    if (other.count == 1) add(other.text);
  }
};

// Repeated cards: sibling groups, rows or list items outside the page chrome that each lead to one address of
// their own and show a picture or a heading.
void group_records(const SemanticFrame& frame, std::unordered_map<std::uint64_t, std::uint64_t>& keys) {
  const auto& nodes = frame.nodes;
  if (nodes.size() > kMaxGroupedFrameNodes) return;
  struct Marks {
    bool image = false;
    bool heading = false;
    DestinationSummary destinations{};
  };
  std::vector<Marks> marks(nodes.size());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const SemanticNode& node = nodes[i];
    if (node.role == SemanticRole::Image && node.image_source) marks[i].image = true;
    if (node.role == SemanticRole::Heading && (node.name || node.text)) marks[i].heading = true;
    if (node.destination) marks[i].destinations.add(node.destination->href());
    if (node.parent && *node.parent < i) {
      Marks& parent = marks[*node.parent];
      parent.image = parent.image || marks[i].image;
      parent.heading = parent.heading || marks[i].heading;
      parent.destinations.merge(marks[i].destinations);
    }
  }
  std::vector<bool> chrome(nodes.size(), false);
  std::vector<bool> record(nodes.size(), false);
  struct Group {
    std::size_t parent = 0;
    bool image = false;
    bool heading = false;
    std::vector<std::size_t> members{};
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    const bool has_parent = node.parent && *node.parent < i;
    chrome[i] = is_chrome_landmark(node.landmark) || (has_parent && chrome[*node.parent]);
    if (chrome[i] || !has_parent ||
        !role_is_any_of(node.role, {SemanticRole::Group, SemanticRole::ListItem, SemanticRole::Row}) ||
        marks[i].destinations.count != 1 || !(marks[i].image || marks[i].heading)) {
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.parent == *node.parent && g.image == marks[i].image && g.heading == marks[i].heading;
    });
    if (group == groups.end()) {
      groups.push_back(
          Group{.parent = *node.parent, .image = marks[i].image, .heading = marks[i].heading, .members = {}});
      group = std::prev(groups.end());
    }
    group->members.push_back(i);
  }
  for (const Group& group : groups) {
    const std::string_view first = marks[group.members.front()].destinations.text;
    const bool differ = std::any_of(group.members.begin(), group.members.end(),
                                    [&](std::size_t m) { return marks[m].destinations.text != first; });
    if (!differ) continue;
    for (const std::size_t m : group.members) record[m] = true;
  }
  std::vector<std::uint64_t> record_key(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    if (record[i]) {
      record_key[i] = node.runtime_key;
    } else if (node.parent && *node.parent < i) {
      record_key[i] = record_key[*node.parent];
    }
    if (record_key[i] != 0) keys[node.runtime_key] = record_key[i];
  }
}

std::size_t readable_fields(const SemanticNode& node, std::uint8_t fragment_flags) {
  std::size_t fields = 0;
  if (node.name && !node.name->empty()) ++fields;
  if (node.text && !node.text->empty()) ++fields;
  const auto* text_value = std::get_if<std::string>(&node.value);
  if (!std::holds_alternative<NoValue>(node.value) && !(text_value && text_value->empty())) ++fields;
  if (node.destination && (fragment_flags & kReadLinkDestinations) != 0) ++fields;
  if (node.image_source && (fragment_flags & kReadImageSources) != 0) ++fields;
  return fields;
}

TextAsRead address_as_read(std::string_view address) {
  return TextAsRead{.bytes = std::string(address), .full_bytes = address.size(), .cut = false};
}

bool frame_read_partially(const SemanticSnapshot& snapshot, const SemanticFrame& frame) {
  if (frame.completeness != Completeness::Complete) return true;
  return std::any_of(snapshot.frame_links.begin(), snapshot.frame_links.end(), [&](const FrameLink& link) {
    return link.host_frame_number == frame.identity.frame_number &&
           !std::holds_alternative<FrameObserved>(link.outcome);
  });
}

struct Collector {
  FragmentRecorder recorder;
  const ReadSettings& settings;

  void withhold(std::size_t fields) { recorder.counters.withheld = add_saturating(recorder.counters.withheld, fields); }

  void collect_node(const ReadFrame& frame, const SemanticNode& node) {
    const std::size_t fields = readable_fields(node, settings.fragment_flags);
    const bool redacted = std::holds_alternative<RedactedValue>(node.value);
    ReadCounters& counters = recorder.counters;
    if (node.sensitivity == Sensitivity::Sensitive && !settings.private_read) {
      recorder.read_flags |= kReadSensitivityLimit;
      counters.sensitive_left_out = add_saturating(counters.sensitive_left_out, 1);
      if (redacted) {
        recorder.read_flags |= kReadSecret;
        counters.redacted_values = add_saturating(counters.redacted_values, 1);
      }
      return withhold(fields);
    }
    if (node.sensitivity == Sensitivity::Secret) {
      recorder.read_flags |= kReadSecret;
      counters.secret_nodes = add_saturating(counters.secret_nodes, 1);
      if (redacted) counters.redacted_values = add_saturating(counters.redacted_values, 1);
      return withhold(fields);
    }
    if (settings.ref_filter &&
        std::find(settings.ref_filter->begin(), settings.ref_filter->end(), node.ref) == settings.ref_filter->end()) {
      if (fields > 0) recorder.read_flags |= kReadReferenceSelection;
      return withhold(fields);
    }
    if ((settings.role_mask & (1u << static_cast<unsigned>(node.role))) == 0) {
      if (fields > 0) recorder.read_flags |= kReadRoleSelection;
      return withhold(fields);
    }
    if (node.name && !node.name->empty()) offer(frame, node, WholeText{*node.name}, FragmentKind::Name);
    if (node.text && !node.text->empty()) offer(frame, node, WholeText{*node.text}, FragmentKind::Text);
    if (node.destination && (settings.fragment_flags & kReadLinkDestinations) != 0) {
      offer(frame, node, address_as_read(node.destination->href()), FragmentKind::LinkDestination);
    }
    if (node.image_source && (settings.fragment_flags & kReadImageSources) != 0) {
      offer(frame, node, address_as_read(node.image_source->href()), FragmentKind::MediaSource);
    }
    if (redacted) {
      recorder.read_flags |= kReadSecret;
      counters.redacted_values = add_saturating(counters.redacted_values, 1);
      withhold(1);
    } else if (const auto* flag = std::get_if<bool>(&node.value)) {
      offer(frame, node, *flag, FragmentKind::Boolean);
    } else if (const auto* ordinal = std::get_if<std::uint16_t>(&node.value)) {
      offer(frame, node, *ordinal, FragmentKind::Ordinal);
    } else if (const auto* text = std::get_if<std::string>(&node.value); text && !text->empty()) {
      const std::size_t kept = core::utf8::floor_char_boundary(*text, std::min(text->size(), kValuePreviewBytes));
      const bool cut = kept < text->size();
      if (cut) recorder.read_flags |= kReadValuePreviewLimit;
      offer(frame, node, TextAsRead{.bytes = text->substr(0, kept), .full_bytes = text->size(), .cut = cut},
            FragmentKind::ValueText);
    }
  }

  void offer(const ReadFrame& frame, const SemanticNode& node, FragmentContent content, FragmentKind kind) {
    (void)record_fragment(recorder, frame, node, std::move(content), kind);
  }
};

ActionDigest chained_digest(std::string_view tag, const ActionDigest& inner, const ActionDigest* previous,
                            std::uint16_t ref) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(tag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
    if (previous) writer.raw(std::string_view(reinterpret_cast<const char*>(previous->data()), previous->size()));
    writer.u16(ref);
  });
}

std::optional<std::string> page_title_of(const SemanticFrame& frame) {
  for (const SemanticNode& node : frame.nodes) {
    if (node.sensitivity != Sensitivity::Public || node.role != SemanticRole::Paragraph || node.operations != 0 ||
        node.name != "Page title") {
      continue;
    }
    if (!node.text) return std::nullopt;
    const std::string_view trimmed = core::utf8::trim_white_space(*node.text);
    if (core::contains_private_key_block(trimmed)) return std::nullopt;
    return std::string(trimmed.substr(0, core::utf8::floor_char_boundary(trimmed, kMaxPageTitleBytes)));
  }
  return std::nullopt;
}

// The continued basis: the observation must be the scoped look derived from the previous one; a subtree read of
// it is chained to the previous acknowledgement.
std::expected<ReadBasisRecord, std::uint8_t> check_continued(const SemanticObservation& observation,
                                                             const ContinuedReadBasis& basis) {
  const SemanticReadRequest& header = observation.header;
  if (header.follows.invocation == 0 || header.scope == ScopeKind::Initial || !header.anchor) {
    return std::unexpected(kReadBasisUnfit);
  }
  if (basis.previous == nullptr) return std::unexpected(kReadNotContinued);
  const SemanticObservation& previous = *basis.previous;
  const AnchorRef& anchor = *header.anchor;
  const ObservationNumbers previous_numbers{.invocation = previous.header.invocation,
                                            .generation = previous.header.generation};
  if (header.follows != previous_numbers || anchor.observation_invocation != previous_numbers.invocation ||
      anchor.observation_generation != previous_numbers.generation || header.context != previous.header.context) {
    return std::unexpected(kReadNotContinued);
  }
  if (!observation_ack_matches(basis.ack, previous)) return std::unexpected(kReadAckMismatch);
  const auto derived = derive_follow_up_read(previous, header.invocation, anchor.target.ref, anchor.target,
                                             FollowUpScope{.kind = header.scope,
                                                           .bytes_before = header.bytes_before,
                                                           .bytes_after = header.bytes_after,
                                                           .query = header.query},
                                             header.caps);
  if (!derived || *derived != header) return std::unexpected(kReadNotContinued);
  if (header.scope != ScopeKind::Subtree) return ReadBasisRecord{basis.ack};
  const auto& frames = observation.snapshot.frames;
  if (frames.size() != 1 || frames[0].identity != anchor.target.identity ||
      frames[0].generation <= anchor.target.generation || frames[0].nodes.empty() ||
      frames[0].nodes[0].runtime_key != anchor.target.runtime_key) {
    return std::unexpected(kReadNotContinued);
  }
  return ReadBasisRecord{ChainedReadBasis{.previous = basis.ack, .anchor_ref = anchor.target.ref}};
}

}  // namespace

// One sort, then one pass.
void trim_read_fragments(std::vector<ReadFragment>& fragments, ReadCounters& counters, std::uint8_t& read_flags,
                         std::uint16_t fragment_budget, std::uint32_t byte_budget, bool list_mode) {
  if (fragments.size() <= fragment_budget && counters.bytes_read <= byte_budget) return;
  const auto key = [&](std::size_t i) {
    const ReadFragment& f = fragments[i];
    return list_mode ? std::tuple(f.value_class, f.region_class, i) : std::tuple(f.region_class, f.value_class, i);
  };
  std::vector<std::size_t> order(fragments.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  std::vector<bool> dropped(fragments.size(), false);
  std::size_t count = fragments.size();
  for (const std::size_t i : order) {
    const bool over_count = count > fragment_budget;
    const bool over_bytes = counters.bytes_read > byte_budget;
    if (!over_count && !over_bytes) break;
    if (over_count) read_flags |= kReadItemLimit;
    if (over_bytes) read_flags |= kReadByteLimit;
    dropped[i] = true;
    --count;
    counters.bytes_read -= fragment_size(fragments[i]);
    counters.fragments = static_cast<std::uint16_t>(counters.fragments - 1);
    if (fragments[i].sensitivity == 0) {
      counters.public_fragments = static_cast<std::uint16_t>(counters.public_fragments - 1);
    } else {
      counters.private_fragments = static_cast<std::uint16_t>(counters.private_fragments - 1);
    }
    counters.withheld = add_saturating(counters.withheld, 1);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (dropped[i]) continue;
    if (out != i) fragments[out] = std::move(fragments[i]);
    ++out;
  }
  fragments.resize(out);
}

std::expected<BoundedRead, std::uint8_t> read_observation_fragment(const SemanticObservation& observation,
                                                                   const ReadBasis& basis, ReadSettings settings) {
  const SemanticReadRequest& header = observation.header;
  ReadBasisRecord basis_record{};
  if (std::holds_alternative<NoReadBasis>(basis)) {
    if (header.follows.invocation != 0 || header.scope != ScopeKind::Initial) return std::unexpected(kReadBasisUnfit);
  } else if (const auto* acknowledged = std::get_if<AcknowledgedReadBasis>(&basis)) {
    if (!observation_ack_matches(acknowledged->ack, observation)) return std::unexpected(kReadAckMismatch);
    basis_record = acknowledged->ack;
  } else {
    auto continued = check_continued(observation, std::get<ContinuedReadBasis>(basis));
    if (!continued) return std::unexpected(continued.error());
    basis_record = std::move(*continued);
  }

  const auto& frames = observation.snapshot.frames;
  Collector collector{.recorder = FragmentRecorder{.fragments = {},
                                                   .counters = {},
                                                   .read_flags = 0,
                                                   .source_tag = settings.source_tag,
                                                   .list_mode = settings.list_mode,
                                                   .fragment_flags = settings.fragment_flags,
                                                   .observation_invocation = header.invocation,
                                                   .observation_generation = header.generation,
                                                   .record_keys = {}},
                      .settings = settings};
  FragmentRecorder& recorder = collector.recorder;
  recorder.fragments.reserve(settings.fragment_budget);
  std::vector<std::shared_ptr<const PageContextIdentity>> identities;
  identities.reserve(frames.size());
  for (const SemanticFrame& frame : frames) {
    identities.push_back(std::make_shared<const PageContextIdentity>(frame.identity));
    group_records(frame, recorder.record_keys[frame.identity.frame_number]);
  }
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const ReadFrame frame{frames[f], identities[f], frame_has_main_landmark(frames[f])};
    if (frame_read_partially(observation.snapshot, frames[f])) {
      recorder.read_flags |= kReadSourceIncomplete;
      if (recorder.counters.frames_partial < UINT8_MAX) ++recorder.counters.frames_partial;
    }
    for (const SemanticNode& node : frames[f].nodes) collector.collect_node(frame, node);
  }

  if (!frames.empty() && !frames[0].nodes.empty()) {
    const SemanticFrame& top = frames[0];
    const ReadFrame frame{top, identities[0], frame_has_main_landmark(top)};
    if (settings.page_address) {
      const auto named = std::find_if(top.nodes.begin(), top.nodes.end(), [&](const SemanticNode& node) {
        return node.sensitivity == Sensitivity::Public && node.role == SemanticRole::Link && node.operations == 0 &&
               node.name == "Page address" && node.destination && names_frame_origin(top, node.destination->href());
      });
      if (named != top.nodes.end()) {
        collector.offer(frame, *named, address_as_read(named->destination->href()), FragmentKind::PageAddress);
      } else if (top.nodes[0].sensitivity == Sensitivity::Public && top.nodes[0].role == SemanticRole::Document &&
                 names_frame_origin(top, *settings.page_address)) {
        collector.offer(frame, top.nodes[0], address_as_read(*settings.page_address), FragmentKind::PageAddress);
      }
    }
    const bool all_public = std::all_of(frames.begin(), frames.end(), [](const SemanticFrame& f) {
      return std::all_of(f.nodes.begin(), f.nodes.end(),
                         [](const SemanticNode& n) { return n.sensitivity == Sensitivity::Public; });
    });
    if (settings.screenshot && all_public && top.nodes[0].role == SemanticRole::Document) {
      collector.offer(frame, top.nodes[0], address_as_read(kScreenshotFragmentText), FragmentKind::Screenshot);
    }
  }

  trim_read_fragments(recorder.fragments, recorder.counters, recorder.read_flags, settings.fragment_budget,
                      settings.byte_budget, settings.list_mode);
  for (std::size_t i = 0; i < recorder.fragments.size(); ++i) {
    recorder.fragments[i].ref = static_cast<std::uint16_t>(std::min<std::size_t>(i + 1, UINT16_MAX));
  }

  BoundedRead read{};
  read.ack = observation_ack_digest(observation);
  read.digest = read_guard_digest(read.ack, settings.source_tag, recorder.fragments, recorder.read_flags,
                                  recorder.counters, settings.role_mask, settings.fragment_flags);
  if (const auto* chained = std::get_if<ChainedReadBasis>(&basis_record)) {
    read.digest = chained_digest(kSubtreeReadDigestTag, read.digest, &chained->previous.digest, chained->anchor_ref);
  }
  read.basis = std::move(basis_record);
  read.context = header.context;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (const SemanticNode& node : frames[f].nodes) {
      if (node.role != SemanticRole::Image) continue;
      ++read.images;
      if (node.rect && node.rect->w > 63 && node.rect->h > 47) ++read.large_images;
    }
    for (const MediaEvidence& row : frames[f].media) {
      const auto image = std::find_if(frames[f].nodes.begin(), frames[f].nodes.end(),
                                      [&](const SemanticNode& node) { return node.ref == row.image_ref; });
      if (image == frames[f].nodes.end()) continue;
      read.record_units.push_back(
          RecordUnit{.row = row,
                     .source = ExtractionSource{.observation_invocation = header.invocation,
                                                .observation_generation = header.generation,
                                                .frame = identities[f],
                                                .frame_invocation = frames[f].invocation,
                                                .frame_generation = frames[f].generation},
                     .source_tag = settings.source_tag,
                     .anchor_key = image->runtime_key,
                     .anchor_area = image->rect ? std::uint64_t{image->rect->w} * image->rect->h : 0});
    }
  }
  read.source_tag = settings.source_tag;
  read.byte_budget = settings.byte_budget;
  read.fragment_budget = settings.fragment_budget;
  read.invocation = header.invocation;
  read.generation = header.generation;
  if (!frames.empty()) read.page_title = page_title_of(frames[0]);
  read.fragments = std::move(recorder.fragments);
  read.role_mask = settings.role_mask;
  read.counters = recorder.counters;
  read.fragment_flags = settings.fragment_flags;
  read.read_flags = recorder.read_flags;
  read.scoped = settings.ref_filter.has_value() || header.scope != ScopeKind::Initial;
  return read;
}

namespace {

bool schema_is_one_text_list(const ExtractionSchema& schema) {
  return schema.fields.size() == 1 && std::holds_alternative<TextListKind>(schema.fields.front().kind);
}

ReadSettings schema_read_settings(const ExtractionSchema& schema, bool private_read, std::uint32_t byte_budget,
                                  std::uint16_t fragment_budget, ReadSourceTag source_tag) {
  return ReadSettings{.private_read = private_read,
                      .byte_budget = byte_budget,
                      .fragment_budget = fragment_budget,
                      .role_mask = schema.role_mask,
                      .fragment_flags = schema_read_flags(schema),
                      .list_mode = schema_is_one_text_list(schema),
                      .ref_filter = std::nullopt,
                      .page_address = std::nullopt,
                      .screenshot = false,
                      .source_tag = std::move(source_tag)};
}

}  // namespace

std::expected<BoundedRead, std::uint8_t> read_observation_bounded(
    const SemanticObservation& observation, const ReadBasis& basis, const ExtractionSchema& schema, bool private_read,
    std::uint32_t byte_budget, std::uint16_t fragment_budget, ReadSourceTag source_tag) {
  return read_observation_fragment(
      observation, basis,
      schema_read_settings(schema, private_read, byte_budget, fragment_budget, std::move(source_tag)));
}

std::expected<BoundedRead, std::uint8_t> read_observation_with_screenshot(
    const SemanticObservation& observation, const ReadBasis& basis, const ExtractionSchema& schema, bool private_read,
    std::uint32_t byte_budget, std::uint16_t fragment_budget, ReadSourceTag source_tag) {
  ReadSettings settings =
      schema_read_settings(schema, private_read, byte_budget, fragment_budget, std::move(source_tag));
  settings.screenshot = true;
  return read_observation_fragment(observation, basis, std::move(settings));
}

std::expected<BoundedRead, std::uint8_t> read_observation_for_decision(
    const SemanticObservation& observation, const ObservationAck& ack, const ExtractionSchema& schema,
    std::optional<std::vector<std::uint16_t>> ref_filter, std::optional<std::string> page_address,
    ReadSourceTag source_tag) {
  const auto* rows = schema.fields.size() == 1 ? std::get_if<RowsKind>(&schema.fields.front().kind) : nullptr;
  const bool many_rows = rows != nullptr && rows->max_items >= 2;
  ReadSettings settings =
      schema_read_settings(schema, false, many_rows ? kDecisionRowsReadBytes : kDecisionReadBytes,
                           many_rows ? kDecisionRowsReadFragments : kDecisionReadFragments, std::move(source_tag));
  settings.ref_filter = std::move(ref_filter);
  settings.page_address = std::move(page_address);
  return read_observation_fragment(observation, AcknowledgedReadBasis{ack}, std::move(settings));
}

std::expected<BoundedRead, std::uint8_t> read_target_subtree(const SemanticObservation& observation,
                                                             const ObservationAck& ack, std::uint16_t ref,
                                                             bool private_read, std::uint32_t byte_budget,
                                                             std::uint16_t fragment_budget, ReadSourceTag source_tag) {
  constexpr std::uint8_t kNoSuchRef = 0;
  std::vector<std::uint16_t> refs;
  for (const SemanticFrame& frame : observation.snapshot.frames) {
    const auto root =
        std::find_if(frame.nodes.begin(), frame.nodes.end(), [&](const SemanticNode& node) { return node.ref == ref; });
    if (root == frame.nodes.end()) continue;
    const std::size_t start = static_cast<std::size_t>(root - frame.nodes.begin());
    std::vector<bool> inside(frame.nodes.size(), false);
    inside[start] = true;
    refs.push_back(ref);
    for (std::size_t i = start + 1; i < frame.nodes.size(); ++i) {
      const auto& parent = frame.nodes[i].parent;
      if (parent && *parent < i && inside[*parent]) {
        inside[i] = true;
        refs.push_back(frame.nodes[i].ref);
      }
    }
    break;
  }
  if (refs.empty()) return std::unexpected(kNoSuchRef);
  auto read = read_observation_fragment(observation, AcknowledgedReadBasis{ack},
                                        ReadSettings{.private_read = private_read,
                                                     .byte_budget = byte_budget,
                                                     .fragment_budget = fragment_budget,
                                                     .role_mask = kAllRolesMask,
                                                     .fragment_flags = kReadLinkDestinations | kReadImageSources,
                                                     .list_mode = false,
                                                     .ref_filter = std::move(refs),
                                                     .page_address = std::nullopt,
                                                     .screenshot = false,
                                                     .source_tag = std::move(source_tag)});
  if (!read) return read;
  read->digest = chained_digest(kTargetReadDigestTag, read->digest, nullptr, ref);
  read->target_ref = ref;
  return read;
}

bool page_is_image_heavy(const SemanticObservation& observation) {
  std::uint64_t images = 0;
  std::uint64_t text_bytes = 0;
  for (const SemanticFrame& frame : observation.snapshot.frames) {
    for (const SemanticNode& node : frame.nodes) {
      if (node.role == SemanticRole::Image) ++images;
      if (node.text) text_bytes += node.text->size();
    }
  }
  if (text_bytes < 1'200) return true;
  if (images < 6) return false;
  return text_bytes / images < 80;
}

bool page_needs_pixels(const SemanticObservation& observation) {
  if (!page_is_image_heavy(observation)) return false;
  for (const SemanticFrame& frame : observation.snapshot.frames) {
    for (const SemanticNode& node : frame.nodes) {
      if (node.role == SemanticRole::Image) return true;
    }
  }
  return false;
}

}  // namespace nomvel::agentic::observation
