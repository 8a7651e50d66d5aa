/*
 * Declares the JSON shapes for tool servers, their secrets, test results and command-line
 * programs, and holds the rules for what a stdio server may be given and how its credential
 * entries are named. Servers nest a transport, which nests the environment variables; those are
 * written through a wrapper that drops secret values. Secrets travel in a draft beside the server
 * instead. The validity checks are separate from reading, so a record that parses has not yet
 * passed them. Entry names are built in layers: base, then secret prefix, then the manifest or
 * numbered pieces under it.
 */
#include "nomvel/ipc/work_connections.hpp"

#include <cstdint>

#include "module_paths.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::connections {

NOMVEL_JSON_TYPE(WorkServerAuthV1) {
  using A = WorkServerAuthV1;
  static const auto& decl =
      json::enumeration<A>(modules::kWorkConnections, "WorkServerAuthV1")
          .rename_all(json::Rename::SnakeCase)
          .value(A::None, "None")
          .value(A::Bearer, "Bearer", " A token the person pasted, sent as `Authorization: Bearer`.")
          // The rename rule would make it "o_auth".
          .value(A::OAuth, "OAuth", " Sign in with the service in the browser.",
                 {.json_name = "oauth", .never_written = false, .never_read = false, .skip = false})
          .build();
  return decl;
}

namespace {

// Read and described as the record; written with the value withheld whenever the variable is secret, whatever the
// record holds, so that a secret value never leaves in a written record even when a producer forgot to empty it.
class SecretEnvDecl final : public json::TypeDecl {
 public:
  // Takes over the module, name and doc of the wrapped record, so the type is known by the same
  // identity as the record itself. Only the reference is stored: the record must outlive this
  // object.
  explicit SecretEnvDecl(const json::TypeDecl& record)
      : TypeDecl(record.module(), record.name(), record.doc()), record_(record) {}
  // Reading withholds nothing: a secret that arrives with a value keeps it in the object. It is
  // `stdio_env_is_valid` that refuses such an entry.
  bool read(json::Reader& reader, void* out) const override { return record_.read(reader, out); }
  void write(json::Writer& writer, const void* in) const override {
    const auto& env = *static_cast<const WorkServerEnvV1*>(in);
    // Plain variables, and secret ones that already have no value, are written as they stand. Only
    // a secret with a value needs the copy below.
    if (!env.secret || !env.value) return record_.write(writer, in);
    // The copy is made from the name alone, so the caller's object keeps its value. For example,
    // name "API_KEY", secret true and value "abc" goes out with the same name and flag and a null
    // value. A field added to `WorkServerEnvV1` has to be added here too, or it is lost for secret
    // entries.
    const WorkServerEnvV1 withheld{env.name, true, std::nullopt};
    record_.write(writer, &withheld);
  }
  // The description comes from the plain record, so the wrapper does not show in the registered
  // shape: `value` stays a field that may be null.
  void describe(json::Registry& registry, json::TypeEntry& entry) const override { record_.describe(registry, entry); }
  void set_default(void* out) const override { record_.set_default(out); }

 private:
  const json::TypeDecl& record_;
};

}  // namespace

NOMVEL_JSON_TYPE(WorkServerEnvV1) {
  using E = WorkServerEnvV1;
  // This inner declaration would write a secret's value as it stands. It must not be returned
  // directly; the wrapper below is what callers get.
  static const auto& record =
      json::record<E>(modules::kWorkConnections, "WorkServerEnvV1", " One environment variable a stdio server gets.")
          .field("name", &E::name, json::required)
          .field("secret", &E::secret, json::required,
                 " Kept in the credential store; `value` is then always absent.\n Its secret name there is "
                 "`env.NAME`.")
          .field("value", &E::value, json::null_when_none)
          .build();
  // Declared after `record`, which it refers to. Function-local statics are destroyed in the
  // reverse order of their construction, so the reference holds for the wrapper's whole life.
  static const SecretEnvDecl decl(record);
  return decl;
}

// The transport's "kind" is read as text only: a server stands in no other tagged record's body, where alone the
// front-end's reader would take a variant's position for its name, so an integer "kind" is refused as an invalid
// type. JSON keys are always text and the enumerations here are read from strings, so no reader of these records
// takes a position either, and the position-bound refusals ("field index 0 <= i < 3", "variant index 0 <= i < 10"
// and the like) have nothing to refuse until one does.
namespace transport {
NOMVEL_JSON_TYPE(WorkServerTransportV1) {
  // The tag sits beside the variant's fields, as in `{"kind": "http", "url": ..., "auth":
  // "oauth"}`. A stdio server has no `auth` and an HTTP server has no `env`, so each kind brings
  // its own way of passing credentials.
  static const auto& decl =
      json::tagged_union<WorkServerTransportV1>(modules::kWorkConnections, "WorkServerTransportV1", {},
                                                json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Stdio>("Stdio", {},
                          json::fields<Stdio>()
                              .field("command", &Stdio::command, json::required,
                                     " A program name looked up on the search path, or an absolute path.")
                              .field("args", &Stdio::args, json::required)
                              .field("env", &Stdio::env, json::required))
          .variant<Http>("Http", {},
                         json::fields<Http>()
                             .field("url", &Http::url, json::required)
                             .field("auth", &Http::auth, json::required))
          .build();
  return decl;
}
}  // namespace transport

NOMVEL_JSON_TYPE(WorkServerV1) {
  using S = WorkServerV1;
  static const auto& decl = json::record<S>(modules::kWorkConnections, "WorkServerV1")
                                .field("id", &S::id, json::required)
                                .field("name", &S::name, json::required)
                                .field("transport", &S::transport, json::required)
                                .field("enabled", &S::enabled, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerRowV1) {
  using R = WorkServerRowV1;
  // `secrets` lists names and not values, which lets a reader see what is stored without receiving
  // it. OAuth has its own flag because its credentials are not among the names listed there.
  static const auto& decl =
      json::record<R>(modules::kWorkConnections, "WorkServerRowV1")
          .field("server", &R::server, json::required)
          .field("secrets", &R::secrets, json::required,
                 " Secrets the credential store holds for this server: `bearer`, and\n `env.NAME` for each secret "
                 "environment variable.")
          .field("signed_in", &R::signed_in, json::required, " OAuth credentials are held.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerSecretV1) {
  using S = WorkServerSecretV1;
  // The value travels here because an environment entry loses it on writing. `account` uses the
  // same names as the row's `secrets`, so the two can be matched directly.
  static const auto& decl =
      json::record<S>(modules::kWorkConnections, "WorkServerSecretV1",
                      " A new secret for a server; a secret a draft does not send keeps what the\n credential store "
                      "holds.")
          .field("account", &S::account, json::required, " `bearer` or `env.NAME`.")
          .field("value", &S::value, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerDraftV1) {
  using D = WorkServerDraftV1;
  // `server` is the complete new record, while `secrets` holds just the ones being set. With a
  // rename, `server` carries the new id and `previous` the old one; without one, `previous` is
  // null.
  static const auto& decl =
      json::record<D>(modules::kWorkConnections, "WorkServerDraftV1",
                      " Adds a server, or replaces the one with the same id.")
          .field("server", &D::server, json::required)
          .field("secrets", &D::secrets, json::required)
          .field("previous", &D::previous, json::null_when_none, " The id it had before an edit renamed it.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerToolV1) {
  using T = WorkServerToolV1;
  static const auto& decl = json::record<T>(modules::kWorkConnections, "WorkServerToolV1")
                                .field("name", &T::name, json::required)
                                .field("title", &T::title, json::null_when_none)
                                .field("asks", &T::asks, json::required, " Calls stop for a Confirm.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerOutcomeV1) {
  using O = WorkServerOutcomeV1;
  // Written in snake case, so `SignIn` becomes "sign_in" and `NotFound` becomes "not_found".
  static const auto& decl = json::enumeration<O>(modules::kWorkConnections, "WorkServerOutcomeV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(O::Ready, "Ready")
                                .value(O::SignIn, "SignIn", " The server wants the person to sign in.")
                                .value(O::Cancelled, "Cancelled", " Sign-in was closed or timed out.")
                                .value(O::NotFound, "NotFound", " The program was not found or could not start.")
                                .value(O::Timeout, "Timeout", " It did not answer in time.")
                                .value(O::Failed, "Failed", " It answered outside the protocol or closed.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerCheckV1) {
  using C = WorkServerCheckV1;
  // `tools` is required whatever the outcome, so a check that found none sends an empty list and
  // not null.
  static const auto& decl =
      json::record<C>(modules::kWorkConnections, "WorkServerCheckV1", " What testing a server found.")
          .field("version", &C::version, json::required)
          .field("profile", &C::profile, json::required)
          .field("id", &C::id, json::required)
          .field("outcome", &C::outcome, json::required)
          .field("server_name", &C::server_name, json::null_when_none, " The name the server gives itself.")
          .field("tools", &C::tools, json::required)
          .field("error", &C::error, json::null_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCliStatusV1) {
  using S = WorkCliStatusV1;
  static const auto& decl = json::enumeration<S>(modules::kWorkConnections, "WorkCliStatusV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::SignedIn, "SignedIn")
                                .value(S::SignedOut, "SignedOut")
                                .value(S::Ready, "Ready", " Installed and needs no account (git).")
                                .value(S::Missing, "Missing")
                                .value(S::Unknown, "Unknown")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCliRowV1) {
  using R = WorkCliRowV1;
  // The optional fields differ when empty: `version` and `account` are written as null, while the
  // `path` key is left out altogether. A reader has to accept a row without it.
  static const auto& decl = json::record<R>(modules::kWorkConnections, "WorkCliRowV1")
                                .field("id", &R::id, json::required)
                                .field("status", &R::status, json::required)
                                .field("version", &R::version, json::null_when_none)
                                .field("path", &R::path, json::omit_when_none)
                                .field("account", &R::account, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkConnectionsResponseV1) {
  using R = WorkConnectionsResponseV1;
  static const auto& decl = json::record<R>(modules::kWorkConnections, "WorkConnectionsResponseV1")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("clis", &R::clis, json::required)
                                .field("servers", &R::servers, json::required)
                                .field("error", &R::error, json::null_when_none)
                                .build();
  return decl;
}

// ---- List rules ---------------------------------------------------------------------------------------------------

namespace {

// Accepts well-formed UTF-8 without control characters, up to a limit counted in bytes and not in
// characters. An empty argument passes, since the loop has nothing to look at.
bool arg_is_valid(std::string_view arg) {
  if (arg.size() > kMaxStdioArgBytes) return false;
  for (std::size_t pos = 0; pos < arg.size();) {
    // Decoding moves `pos` past the code point it read, which is why the loop header has no step
    // of its own. A malformed sequence gives no code point and ends the check at once.
    const auto c = core::utf8::next(arg, pos);
    if (!c || core::utf8::is_control(*c)) return false;
  }
  return true;
}

// Allows A to Z, digits and underscore, with no digit in front: "API_KEY2" passes, while "2KEY",
// "api_key" and "API-KEY" do not.
bool env_name_is_valid(std::string_view name) {
  // The empty test has to come first, because `front()` on an empty view is undefined.
  if (name.empty() || name.size() > kMaxStdioEnvNameBytes || core::utf8::is_ascii_digit(name.front())) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || core::utf8::is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

// An absent value is fine for both kinds of entry, while an empty string counts as a value: a
// plain variable may hold it, a secret one may not.
bool env_entry_is_valid(const WorkServerEnvV1& entry) {
  if (!env_name_is_valid(entry.name)) return false;
  if (!entry.value) return true;
  if (entry.secret) return false;
  // The value may hold line breaks or other bytes, but no NUL, which would end the string early in
  // a process environment.
  return entry.value->size() <= kMaxStdioEnvValueBytes && entry.value->find('\0') == std::string::npos;
}

}  // namespace

// Stops at the first bad argument. An empty list is valid.
bool stdio_args_are_valid(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (!arg_is_valid(arg)) return false;
  }
  return true;
}

// Judges each entry by itself and does not compare names between entries. An empty list is valid.
bool stdio_env_is_valid(std::span<const WorkServerEnvV1> env) {
  for (const auto& entry : env) {
    if (!env_entry_is_valid(entry)) return false;
  }
  return true;
}

// ---- Credential entry names ---------------------------------------------------------------------------------------

std::string hex_lower(std::string_view bytes) {
  // Writes two lowercase digits per byte, so "ab" becomes "6162". The result never contains "." or
  // "/", which lets the entry names below use those as separators. The cast only views the
  // characters as unsigned bytes; nothing is copied before the call.
  return core::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Gives the `env.NAME` form that rows and drafts use for a variable's secret. The name is not
// checked here, so callers pass one that has already met the environment rules.
std::string env_secret_name(std::string_view variable) {
  std::string name(kEnvSecretNamePrefix);
  name += variable;
  return name;
}

// Hex keeps the two parts apart whatever they contain: profile "a" with server "bc" ends in
// "61.6263", and profile "ab" with server "c" in "6162.63". Changing this form would make entries
// stored under the old names unreachable.
std::string connection_entry_base(std::string_view profile, std::string_view server) {
  return std::string(kConnectionEntryPrefix) + hex_lower(profile) + "." + hex_lower(server);
}

std::string connection_secret_prefix(std::string_view profile, std::string_view server, std::string_view secret) {
  // The closing slash keeps one secret's prefix from being the start of another's: "a" gives "61/"
  // and "ab" gives "6162/", where a bare "61" would match both.
  return connection_entry_base(profile, server) + "/" + hex_lower(secret) + "/";
}

// Nothing is put between the two parts, so the argument must be a full result of
// `connection_secret_prefix`, closing slash included.
std::string connection_manifest_entry(std::string_view secret_prefix) {
  return std::string(secret_prefix) + std::string(kSecretManifestEntry);
}

// Names the entries that a value of this many bytes is split over, in piece order. A value over
// the limit gives no list at all, while an empty value gives an empty list; callers must tell
// these two apart.
std::optional<std::vector<std::string>> connection_piece_entries(std::string_view secret_prefix,
                                                                 std::string_view generation,
                                                                 std::size_t value_bytes) {
  // Checked before the sum below, which could otherwise wrap around for a huge size and give too
  // few pieces.
  if (value_bytes > kMaxConnectionSecretBytes) return std::nullopt;
  // Rounds up: a value of exactly one piece's size needs one entry, and one byte more needs two.
  const std::size_t pieces = (value_bytes + kMaxSecretPieceBytes - 1) / kMaxSecretPieceBytes;
  std::vector<std::string> names;
  names.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::string number = std::to_string(i);
    // Numbers are padded to three digits, so piece 7 ends in "007" and names sort in piece order.
    // The fixed width also marks where the generation ends, as no separator follows it. The two
    // size limits must allow at most 1000 pieces: a four-digit number would make the unsigned
    // subtraction wrap around.
    names.push_back(std::string(secret_prefix) + std::string(generation) + std::string(3 - number.size(), '0') + number);
  }
  return names;
}

}  // namespace nomvel::ipc::work::connections
