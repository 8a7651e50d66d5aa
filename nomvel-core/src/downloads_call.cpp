/*
 * Decides whether a download request may be acted on, and declares how such requests are read from
 * and written to JSON. The two halves work separately: decoding fixes the shape of a call, while
 * the validity check looks at the values inside it. Overload resolution picks the check for the
 * alternative that the variant holds. The JSON declaration is built once and shared by later
 * callers.
 */
#include "nomvel/core/downloads_call.hpp"

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::downloads {

namespace {

// Matches call types by the presence of a member named id, so a new call with that member gets the
// id check without being listed anywhere.
template <class C>
concept NamesDownload = requires(const C& c) {
  c.id;
};

// Both ends of the limit range are accepted, and 0 is refused. A missing before passes, but one
// that is present must be a canonical id text.
bool valid(const call::List& c) {
  return c.limit >= 1 && c.limit <= kDownloadListMaxLimit && (!c.before || is_canonical_id_text(*c.before));
}
bool valid(const call::ClearSince& c) { return c.since > 0; }
template <NamesDownload C>
bool valid(const C& c) {
  return is_canonical_id_text(c.id);
}
// Updates, RetryCleanup, Clear, Preferences, ChooseDirectory and SetAskDestination carry nothing to check.
template <class C>
requires(!NamesDownload<C>) bool valid(const C&) { return true; }

}  // namespace

// The overloads must be declared above this point: the call types live in namespace call, so
// argument-dependent lookup would not find one added below. A new type without an id falls to the
// catch-all and passes unchecked until it gets its own overload.
bool download_call_is_valid(const DownloadCall& call) {
  return std::visit([](const auto& c) { return valid(c); }, call);
}

namespace call {

namespace {

// Takes a temporary builder and hands back a reference, so the result must be used within the same
// full expression, as the variant calls below do.
template <class C>
json::Fields<C>& id_fields(json::Fields<C>&& fields) {
  return fields.field("id", &C::id, json::required).ignore_unknown_keys_except(json::Rules::FrontEnd);
}
}  // namespace

NOMVEL_JSON_TYPE(DownloadCall) {
  static const auto& decl =
      json::tagged_union<DownloadCall>(modules::kDownloads, "DownloadCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Updates>("Updates")
          .unit<RetryCleanup>("RetryCleanup")
          .variant<List>("List", {},
                         json::fields<List>()
                             .field("before", &List::before, json::null_when_none)
                             .field("limit", &List::limit, json::required)
                             .ignore_unknown_keys_except(json::Rules::FrontEnd))
          .variant<Cancel>("Cancel", {}, id_fields(json::fields<Cancel>()))
          .variant<Pause>("Pause", " Stops receiving and keeps what was received for `Resume`.",
                          id_fields(json::fields<Pause>()))
          .variant<Resume>("Resume", {}, id_fields(json::fields<Resume>()))
          .variant<Keep>("Keep", " Publishes a finished download that was held for its type.",
                         id_fields(json::fields<Keep>()))
          .variant<Discard>("Discard", " Deletes a finished download that was held for its type.",
                            id_fields(json::fields<Discard>()))
          .variant<Open>("Open", {}, id_fields(json::fields<Open>()))
          .variant<Reveal>("Reveal", {}, id_fields(json::fields<Reveal>()))
          .variant<Forget>("Forget", {}, id_fields(json::fields<Forget>()))
          .unit<Clear>("Clear")
          // Never crosses to the front-end: refused on reading, and nothing hands one to the writer.
          .variant<ClearSince>("ClearSince", {},
                               json::fields<ClearSince>().field("since", &ClearSince::since, json::required),
                               {.json_name = {}, .never_written = true, .never_read = true, .skip = true})
          .unit<Preferences>("Preferences")
          .unit<ChooseDirectory>("ChooseDirectory")
          .variant<SetAskDestination>("SetAskDestination", {},
                                      json::fields<SetAskDestination>()
                                          .field("enabled", &SetAskDestination::enabled, json::required)
                                          .ignore_unknown_keys_except(json::Rules::FrontEnd))
          .build();
  return decl;
}

}  // namespace call

}  // namespace nomvel::core::downloads

template class nomvel::base::OutOfLineVariant<nomvel::core::downloads::DownloadCall::Union>;
