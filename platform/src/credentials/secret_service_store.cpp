// In a unit of its own: GLib's TRUE and FALSE are macros.
#include "nomvel/platform/credentials/secret_service_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <libsecret/secret.h>

namespace nomvel::platform::credentials {

namespace {

using Error = CredentialStoreError;

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made;
    std::memset(&made, 0, sizeof made);
    made.name = kSecretSchemaName.data();
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = kSecretTargetAttribute.data();
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return &schema;
}

// The answer of a libsecret call: a failure of the bus or the service is never told apart from others, and its
// message (which may quote the item) is never logged.
bool failed(GError*& error) {
  if (error == nullptr) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// libsecret hands its value over in memory of its own; the layer wipes it before giving it back, whatever happens.
struct HeldValue {
  SecretValue* value = nullptr;
  ~HeldValue() {
    if (value == nullptr) return;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    wipe_bytes(const_cast<gchar*>(bytes), length);
    secret_value_unref(value);
  }
};

// The copy handed to libsecret carries its length in front of it, so that the release libsecret calls with the
// pointer alone can wipe it.
gchar* wiped_copy_for_libsecret(std::span<const std::uint8_t> secret) {
  auto* block = static_cast<std::uint8_t*>(g_try_malloc(sizeof(std::size_t) + secret.size() + 1));
  if (block == nullptr) return nullptr;
  const std::size_t length = secret.size();
  std::memcpy(block, &length, sizeof length);
  if (!secret.empty()) std::memcpy(block + sizeof length, secret.data(), secret.size());
  block[sizeof length + secret.size()] = 0;
  return reinterpret_cast<gchar*>(block + sizeof length);
}

void release_wiped_copy(gpointer copy) {
  auto* block = static_cast<std::uint8_t*>(copy) - sizeof(std::size_t);
  std::size_t length = 0;
  std::memcpy(&length, block, sizeof length);
  wipe_bytes(copy, length);
  g_free(block);
}

}  // namespace

bool session_bus_is_set_up() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat status{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::unique_ptr<SecretServiceStore> SecretServiceStore::connect(std::chrono::milliseconds wait) {
  // Asked without a bus, GLib would try to start one for the session.
  if (!session_bus_is_set_up()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr || failed(error)) return nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(wait.count()), nullptr,
                                                 &error);
  g_object_unref(bus);
  if (answer != nullptr) g_variant_unref(answer);
  if (answer == nullptr || failed(error)) return nullptr;
  return std::unique_ptr<SecretServiceStore>(new SecretServiceStore());
}

std::expected<SecretBytes, CredentialStoreError> SecretServiceStore::read(std::string_view target) {
  const std::string name(target);
  GError* error = nullptr;
  HeldValue held{secret_password_lookup_binary_sync(credential_schema(), nullptr, &error,
                                                    kSecretTargetAttribute.data(), name.c_str(), nullptr)};
  if (failed(error)) return std::unexpected(Error::Platform);
  if (held.value == nullptr) return std::unexpected(Error::NotFound);
  gsize length = 0;
  const gchar* bytes = secret_value_get(held.value, &length);
  // Not copied at all: the operation refuses it, and a copy would only be more to wipe.
  if (length > kMaxCredentialBytes) return std::unexpected(Error::Invalid);
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
}

std::expected<void, CredentialStoreError> SecretServiceStore::write(std::string_view target,
                                                                    std::span<const std::uint8_t> secret) {
  gchar* copy = wiped_copy_for_libsecret(secret);
  if (copy == nullptr) return std::unexpected(Error::Capacity);
  SecretValue* value = secret_value_new_full(copy, static_cast<gssize>(secret.size()), "application/octet-stream",
                                             release_wiped_copy);
  const std::string name(target);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value, nullptr,
                                        &error, kSecretTargetAttribute.data(), name.c_str(), nullptr);
  secret_value_unref(value);
  if (failed(error) || !stored) return std::unexpected(Error::Platform);
  return {};
}

std::expected<void, CredentialStoreError> SecretServiceStore::remove(std::string_view target) {
  const std::string name(target);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error,
                                                      kSecretTargetAttribute.data(), name.c_str(), nullptr);
  if (failed(error)) return std::unexpected(Error::Platform);
  if (!removed) return std::unexpected(Error::NotFound);
  return {};
}

std::expected<std::vector<std::string>, CredentialStoreError> SecretServiceStore::enumerate(std::string_view prefix) {
  // The service matches attributes exactly, never by prefix: every item of the schema is listed (attributes only,
  // no secret is loaded or unlocked) and the names are filtered here.
  GError* error = nullptr;
  GList* items = secret_password_search_sync(credential_schema(), SECRET_SEARCH_ALL, nullptr, &error, nullptr);
  if (failed(error)) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(Error::Platform);
  }
  std::vector<std::string> names;
  bool over = false;
  try {
    for (GList* at = items; at != nullptr && !over; at = at->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
      if (attributes == nullptr) continue;
      const auto* target = static_cast<const gchar*>(g_hash_table_lookup(attributes, kSecretTargetAttribute.data()));
      if (target != nullptr && std::string_view(target).starts_with(prefix)) {
        over = names.size() == kMaxEnumeratedCredentials;
        if (!over) names.emplace_back(target);
      }
      g_hash_table_unref(attributes);
    }
  } catch (const std::bad_alloc&) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(Error::Capacity);
  }
  g_list_free_full(items, g_object_unref);
  if (over) return std::unexpected(Error::Capacity);
  return names;
}

}  // namespace nomvel::platform::credentials
