#pragma once
// The browsers data can be imported from, each with the identifier the front-end contract writes and the name the
// person sees, and the address with which the extension update check asks the store for updates.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::desktop {

struct ImportSource {
  std::string_view id;
  std::string_view name;
};
// The browsers an import can read, in the order of their source numbers.
inline constexpr std::array<ImportSource, 17> kImportSources{{
    {"arc", "Arc"},         {"zen", "Zen"},           {"chrome", "Chrome"},     {"safari", "Safari"},
    {"brave", "Brave"},     {"helium", "Helium"},     {"dia", "Dia"},           {"firefox", "Firefox"},
    {"edge", "Edge"},       {"vivaldi", "Vivaldi"},   {"opera", "Opera"},       {"opera-gx", "Opera GX"},
    {"comet", "Comet"},     {"chromium", "Chromium"}, {"floorp", "Floorp"},     {"librewolf", "LibreWolf"},
    {"waterfox", "Waterfox"},
}};

// One of the 17 sources above; a value is made only from its number through `import_source_kind`.
enum class ImportSourceKind : std::uint8_t {
  Arc, Zen, Chrome, Safari, Brave, Helium, Dia, Firefox, Edge, Vivaldi, Opera, OperaGx, Comet, Chromium, Floorp,
  LibreWolf, Waterfox,
};
// Nothing for a number no source has.
std::optional<ImportSourceKind> import_source_kind(std::uint8_t value);
std::string_view import_source_id(ImportSourceKind kind);
std::string_view import_source_display_name(ImportSourceKind kind);

// The browser version the update check reports.
inline constexpr std::string_view kUpdateCheckBrowserVersion = "152.0.0.0";

// One installed extension as the update check sees it.
struct ExtensionUpdateProbe {
  std::string id;
  std::string version;
  friend bool operator==(const ExtensionUpdateProbe&, const ExtensionUpdateProbe&) = default;
};
// The probe of one installed extension; nothing when the text is no extension identifier, which would otherwise be
// sent to the store inside an "x" parameter.
std::optional<ExtensionUpdateProbe> update_check_entry(std::string_view id, std::string_view version);
// The GET form of the store's update check: the endpoint, the three fixed parameters, then one "x" parameter per
// extension in list order, whose value is itself an encoded parameter list.
std::string build_extension_update_check_url(std::string_view endpoint, std::string_view version,
                                             std::span<const ExtensionUpdateProbe> probes);

}  // namespace nomvel::desktop
