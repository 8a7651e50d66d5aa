#pragma once
// Packages from the extension store: the two GET forms of its update service, the reading of the service's small
// XML answer, extension version texts and published digests, and the download itself through the program's one
// HTTP client, which follows the service's redirect only into the store operator's download domains.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/import_sources.hpp"

namespace nomvel::http {
class HttpClient;
}

namespace nomvel::desktop {

inline constexpr std::string_view kStoreUnreachableText = "The Chrome Web Store could not be reached.";
// "The Chrome Web Store answered <status>."
std::string store_status_text(int status);

// ---- The update service's protocol ----------------------------------------------------------------------------------

// The download form: the service answers it with a redirect to the package.
std::string build_package_download_url(std::string_view endpoint, std::string_view id, std::string_view version);

struct XmlTag {
  std::string_view name;
  std::string_view attributes;  // unparsed
  bool is_end = false;
  bool self_closing = false;
};
// The next tag at or after `position`, which moves past it; none at the end. Comments, processing instructions and
// declarations are stepped over, never seen as tags.
std::optional<XmlTag> read_xml_tag(std::string_view text, std::size_t& position);
// The decoded value of the first attribute named exactly `name`; none when absent, valueless or unterminated.
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name);

struct UpdateAnswer {
  std::string id;
  std::string status;  // empty when the answer gives none
  std::optional<std::string> version;
  std::optional<std::string> hash_sha256;
  friend bool operator==(const UpdateAnswer&, const UpdateAnswer&) = default;
};
// One answer per usable "app" element, in document order; what cannot be used is skipped, never an error.
std::vector<UpdateAnswer> read_update_answer(std::string_view text);

// Four dotted numbers, missing or unreadable parts 0.
std::strong_ordering compare_extension_versions(std::string_view a, std::string_view b);
// The published hexadecimal SHA-256 (any case, spaces around) is exactly the package's.
bool package_matches_hash(std::string_view package, std::string_view published);

// ---- The store's HTTP side ------------------------------------------------------------------------------------------

struct ResponseBound {
  std::size_t limit = 0;
  std::string_view too_large;
  std::string_view interrupted;
};
inline constexpr ResponseBound kPackageDownloadBound{268'435'456, "The extension is too large.",
                                                     "The download was interrupted."};
inline constexpr ResponseBound kUpdateCheckBound{1'048'576, "The update check answered too much.",
                                                 "The update check was interrupted."};

inline constexpr std::size_t kMaxStoreAddressesVisited = 5;

// Where the store is: its update service (https, path "/service/update2/crx") and the operator's download domains a
// redirect may lead into (a host equal to one, or ending in "." and one).
struct StoreConfiguration {
  std::string update_endpoint;
  std::vector<std::string> download_domains;
};
StoreConfiguration default_store_configuration();

// Whether the store's redirect policy follows a redirect to `next` after `visited` addresses.
bool store_redirect_allowed(const StoreConfiguration& store, std::size_t visited, std::string_view next);

// The store's client: 10 s to connect, 90 s per request, HTTPS only. Tests hand a maker of their own that routes the
// same hosts to a stand-in.
using StoreClientMaker = std::function<std::unique_ptr<http::HttpClient>()>;
std::unique_ptr<http::HttpClient> build_store_http_client();

class ExtensionStore {
 public:
  explicit ExtensionStore(StoreConfiguration configuration, StoreClientMaker maker = build_store_http_client);
  const StoreConfiguration& configuration() const { return configuration_; }
  // Blocking (run on the blocking pool): the package bytes of `id`, or the failure's sentence.
  std::expected<std::string, std::string> download_package(std::string_view id) const;
  // Blocking: the update check's answer text for these extensions, or the failure's sentence.
  std::expected<std::string, std::string> check_updates(std::span<const ExtensionUpdateProbe> probes) const;
  // Blocking: one GET of the store through its redirect policy, its body read within `bound`.
  std::expected<std::string, std::string> fetch(std::string url, const ResponseBound& bound) const;

 private:
  StoreConfiguration configuration_;
  StoreClientMaker maker_;
};

}  // namespace nomvel::desktop
