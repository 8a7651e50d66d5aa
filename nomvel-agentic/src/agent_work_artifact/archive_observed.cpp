#include <algorithm>
#include <map>

#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::agentic::agent_work_artifact {

namespace {

std::array<std::uint8_t, 16> ulid_bytes(core::Ulid id) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return out;
}

bool holds_money(const std::vector<ObservedField>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const ObservedField& f) {
    if (std::holds_alternative<ObservedMoney>(f.value)) return true;
    const auto* rows = std::get_if<ObservedRows>(&f.value);
    return rows && std::any_of(rows->items.begin(), rows->items.end(), holds_money);
  });
}

// Turns the extraction's values into archived ones, gathering each cited node once.
class Archiver {
 public:
  Archiver(const ArchiveCallerContext& caller, core::ids::ProfileId profile, const ObservedExtraction& extraction)
      : caller_(caller), profile_(profile), extraction_(extraction), money_(holds_money(extraction.fields)) {}

  std::optional<ArchiveFault> fields(const std::vector<ObservedField>& in, std::vector<ArchivedField>& out) {
    out.reserve(in.size());
    for (const auto& field : in) {
      ArchivedField archived{field.name, {}};
      if (auto f = std::visit([&](const auto& v) { return value(v, archived.value); }, field.value)) return f;
      out.push_back(std::move(archived));
    }
    return std::nullopt;
  }

  std::vector<ArchivedSource> sources() && {
    std::vector<ArchivedSource> out;
    out.reserve(sources_.size());
    for (auto& [id, source] : sources_) out.push_back(std::move(source));
    return out;
  }

 private:
  std::optional<ArchiveFault> refs(const ObservedRefs& refs, std::vector<std::uint16_t>& ids) {
    if (!(refs.snapshot == extraction_.snapshot)) return ArchiveFault::Uncertain;
    const auto& table = extraction_.reference_table;
    if (std::size_t{refs.start} + refs.count > table.size()) return ArchiveFault::Uncertain;
    for (std::size_t i = refs.start; i < std::size_t{refs.start} + refs.count; ++i) {
      if (table[i] >= extraction_.nodes.size()) continue;
      const auto& node = extraction_.nodes[table[i]];
      if (node.profile != profile_.value() || node.context != caller_.browsing_context || node.exclusion != 0)
        return ArchiveFault::Transition;
      ids.push_back(node.source_id);
      if (!sources_.contains(node.source_id)) sources_.emplace(node.source_id, source_of(node));
    }
    return std::nullopt;
  }

  ArchivedSource source_of(const ObservedNode& node) const {
    ArchivedSource s;
    if (money_) s.fields_complete = node.fields_complete;
    s.observation = extraction_.observation;
    s.observation_generation = extraction_.generation;
    s.captured_millis = extraction_.captured_millis;
    s.id = node.source_id;
    s.origin = node.origin;
    s.role = node.role;
    s.field = static_cast<std::uint8_t>(node.field_kind + 1);
    s.context = node.context;
    s.context_generation = node.context_generation;
    s.navigation_epoch = node.navigation_epoch;
    s.frame = node.frame;
    s.frame_generation = node.frame_generation;
    s.invocation = node.invocation;
    s.snapshot = node.snapshot;
    s.reference = node.reference;
    s.browser_derived = node.browser_derived;
    s.content = node.content;
    return s;
  }

  std::optional<ArchiveFault> value(const ObservedMoney& v, ArchivedValue& out) {
    wires::ArchivedMoney money{v.amount, v.currency, {}};
    if (auto f = refs(v.refs, money.sources)) return f;
    out = std::move(money);
    return std::nullopt;
  }
  template <class Archived, class Observed>
  std::optional<ArchiveFault> valued(const Observed& v, ArchivedValue& out) {
    Archived archived{v.value, {}};
    if (auto f = refs(v.refs, archived.sources)) return f;
    out = std::move(archived);
    return std::nullopt;
  }
  std::optional<ArchiveFault> value(const ObservedImageUrl& v, ArchivedValue& out) {
    return valued<wires::ArchivedImageUrl>(v, out);
  }
  std::optional<ArchiveFault> value(const ObservedUrl& v, ArchivedValue& out) {
    return valued<wires::ArchivedUrl>(v, out);
  }
  std::optional<ArchiveFault> value(const ObservedText& v, ArchivedValue& out) {
    return valued<wires::ArchivedTextValue>(v, out);
  }
  std::optional<ArchiveFault> value(const ObservedBoolean& v, ArchivedValue& out) {
    return valued<wires::ArchivedBoolean>(v, out);
  }
  std::optional<ArchiveFault> value(const ObservedUnsigned& v, ArchivedValue& out) {
    return valued<wires::ArchivedUnsigned>(v, out);
  }
  std::optional<ArchiveFault> value(const ObservedTextList& v, ArchivedValue& out) {
    wires::ArchivedTextList list;
    if (auto f = refs(v.refs, list.sources)) return f;
    list.items.reserve(v.items.size());
    for (const auto& item : v.items) {
      wires::ArchivedText text{item.value, {}};
      if (auto f = refs(item.refs, text.sources)) return f;
      list.items.push_back(std::move(text));
    }
    out = std::move(list);
    return std::nullopt;
  }
  std::optional<ArchiveFault> value(const ObservedRows& v, ArchivedValue& out) {
    wires::ArchivedRows rows;
    rows.items.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if (auto f = fields(v.items[i], rows.items[i])) return f;
    out = std::move(rows);
    return std::nullopt;
  }

  const ArchiveCallerContext& caller_;
  core::ids::ProfileId profile_;
  const ObservedExtraction& extraction_;
  const bool money_;
  std::map<std::uint16_t, ArchivedSource> sources_;
};

bool any_value(const std::vector<ArchivedField>& fields, auto&& test) {
  return std::any_of(fields.begin(), fields.end(), [&](const ArchivedField& f) {
    if (test(f.value)) return true;
    const auto* rows = std::get_if<wires::ArchivedRows>(&f.value);
    return rows && std::any_of(rows->items.begin(), rows->items.end(),
                               [&](const std::vector<ArchivedField>& row) { return any_value(row, test); });
  });
}

}  // namespace

std::uint8_t archive_version_for(const ArchivedDocument& d) {
  const auto has_kind = [&](std::uint8_t kind) {
    return std::any_of(d.sources.begin(), d.sources.end(), [&](const ArchivedSource& s) { return s.field == kind; });
  };
  const auto is = [](auto tag) {
    return [](const ArchivedValue& v) { return std::holds_alternative<decltype(tag)>(v); };
  };
  if (d.page_title) return 8;
  if (has_kind(8)) return 7;
  if (any_value(d.fields, is(wires::ArchivedMoney{}))) return 6;
  if (has_kind(7)) return 5;
  if (has_kind(6) || any_value(d.fields, is(wires::ArchivedUrl{}))) return 4;
  if (std::any_of(d.fields.begin(), d.fields.end(),
                  [](const ArchivedField& f) { return std::holds_alternative<wires::ArchivedRows>(f.value); }))
    return 3;
  return 2;
}

std::expected<ArchiveRecord, ArchiveFault> archive_observed_value(const ArchiveCallerContext& caller,
                                                                  core::ids::ProfileId profile,
                                                                  const ObservedExtraction& extraction) {
  if (!caller.completed || extraction.pending) return std::unexpected(ArchiveFault::Transition);
  ArchivedDocument d;
  Archiver archiver(caller, profile, extraction);
  if (auto f = archiver.fields(extraction.fields, d.fields)) return std::unexpected(*f);
  d.sources = std::move(archiver).sources();
  d.page_title = extraction.page_title;
  d.version = archive_version_for(d);
  d.id = ulid_bytes(core::new_ulid());
  d.profile = profile.to_string();
  d.key = caller.key;
  d.schema = extraction.schema;
  d.observation = extraction.observation;
  d.generation = extraction.generation;
  d.captured_millis = extraction.captured_millis;
  if (auto f = check_archived_document(d)) return std::unexpected(*f);
  auto json = write_archived_document(d);
  if (!json) return std::unexpected(ArchiveFault::Uncertain);
  if (json->size() > kMaxArchiveJsonBytes) return std::unexpected(ArchiveFault::Capacity);
  ArchiveRecord record;
  record.caller = caller;
  record.key = caller.key;
  record.digest = core::work::sha256_digest(*json);
  record.id = d.id;
  record.length = json->size();
  record.json = std::make_shared<const std::string>(std::move(*json));
  return record;
}

}  // namespace nomvel::agentic::agent_work_artifact
