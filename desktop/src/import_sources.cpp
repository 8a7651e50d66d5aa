/*
 * Maps stored import-source numbers to table rows and builds the query URL that asks an extension
 * store for updates. Probes from update_check_entry carry a parsed id, which the URL builder does
 * not check again.
 */
#include "nomvel/desktop/import_sources.hpp"

#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

// Enum values index kImportSources directly, so the last enumerator must match the last row.
static_assert(static_cast<std::size_t>(ImportSourceKind::Waterfox) + 1 == kImportSources.size());

std::optional<ImportSourceKind> import_source_kind(std::uint8_t value) {
  if (value >= kImportSources.size()) return std::nullopt;
  return static_cast<ImportSourceKind>(value);
}

std::string_view import_source_id(ImportSourceKind kind) { return kImportSources.at(static_cast<std::size_t>(kind)).id; }

std::string_view import_source_display_name(ImportSourceKind kind) {
  return kImportSources.at(static_cast<std::size_t>(kind)).name;
}

std::optional<ExtensionUpdateProbe> update_check_entry(std::string_view id, std::string_view version) {
  const auto parsed = core::parse_extension_id(id);
  if (!parsed) return std::nullopt;
  return ExtensionUpdateProbe{std::string(*parsed), std::string(version)};
}

std::string build_extension_update_check_url(std::string_view endpoint, std::string_view version,
                                             std::span<const ExtensionUpdateProbe> probes) {
  std::string out(endpoint);
  // The endpoint must not already contain a query, since "?" is appended unconditionally.
  out += "?response=updatecheck&prodversion=";
  out += url::form_urlencode(version);
  out += "&acceptformat=crx3";
  for (const ExtensionUpdateProbe& probe : probes) {
    out += "&x=";
    // Encoded as one value, so the inner "id=a&v=1&uc" becomes "id%3Da%26v%3D1%26uc" and its
    // separators don't split the outer query.
    out += url::form_urlencode("id=" + probe.id + "&v=" + probe.version + "&uc");
  }
  return out;
}

}  // namespace nomvel::desktop
