#pragma once
// The private native storage root: a folder tree below the user's home folder that holds the protected Work
// database. It is opened from "/" downwards strictly by descriptor, each child by name relative to its held parent
// and never through a symbolic link; every folder and the anchor lock file stay open for the life of the namespace,
// and the anchor's exclusive lock keeps a second process out. Before and after every use the whole chain is checked
// again (identity, owner and rights, name, file system); the first doubt quarantines the namespace for good.
//
// Unlike the handles of other systems, held descriptors do not stop the user's own processes from renaming a
// folder of the chain: such a rename is only noticed by the next revalidation, which then fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/descriptor_chain.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/private_fs/error.hpp"
#include "nomvel/private_fs/security.hpp"

namespace nomvel::private_fs {

inline constexpr std::string_view kMarkerFolderName = ".nomvel-native-v1";
inline constexpr std::string_view kQaSessionsFolderName = "qa-sessions";
inline constexpr std::string_view kSessionFolderPrefix = "session-";
inline constexpr std::string_view kAnchorLockFileName = ".nomvel-native-anchor-lock-v1";

// The application a namespace belongs to; each has its own folder below the marker folder.
enum class StorageAppKind : std::uint8_t {
  App = 0,
  Dev = 1,
  ReviewQa = 2,
  WebextQa = 3,  // the one kind that may run QA sessions
  FilesIntegrationQa = 4,
  Performance = 5,
  ProtectionQa = 6,
  WorkIntegration = 7,
  WorkNavigationProbe = 8,
  WorkRenderingProbe = 9,
};
inline constexpr std::size_t kStorageAppKindCount = 10;

// "app.nomvel", "app.nomvel.dev", ...
std::string_view app_folder_name(StorageAppKind kind);

inline constexpr std::size_t kQaSessionIdMaxChars = 48;

// 1 to 48 ASCII letters, digits and "-".
class QaSessionId {
 public:
  const std::string& text() const { return text_; }

 private:
  friend std::expected<QaSessionId, PrivateFsError> validate_qa_session_id(std::string_view text);
  explicit QaSessionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// `Unsafe` for anything but 1 to 48 ASCII letters, digits and "-".
std::expected<QaSessionId, PrivateFsError> validate_qa_session_id(std::string_view text);

// Which private native storage the program uses: the application's kind and, for a QA run, its session.
struct StorageIdentity {
  StorageAppKind kind = StorageAppKind::App;
  std::optional<QaSessionId> session;
};

// The application identifier is one of the ten folder names byte for byte ("app.nomvel", "app.nomvel.dev", ...);
// a session text is allowed with `WebextQa` alone and must pass `validate_qa_session_id`. Anything else is `Unsafe`.
std::expected<StorageIdentity, PrivateFsError> parse_storage_identity(std::string_view identifier,
                                                                      std::optional<std::string_view> session);

inline constexpr std::size_t kComponentNameMaxBytes = 128;

enum class ComponentNameRefusal : std::uint8_t {
  Empty,
  TooLong,             // more than 128 bytes, before or after NFKC
  BadCharacter,        // a non-ASCII character that is not a letter or number, a mark, a Hangul filler, bad UTF-8
  DotName,             // "." or ".."
  ForbiddenCharacter,  // a control byte, 0x7F or one of "#%*/:<>?\|
  Trailing,            // ends in a space or "."
  Reserved,            // a device name as stem
};

// The bytes no name component may hold: the C0 controls, DEL and each of "#%*/:<>?\|. The test is on bytes of
// the UTF-8 text, so no character beyond ASCII ever matches.
bool is_forbidden_name_byte(unsigned char byte);
bool has_forbidden_name_byte(std::string_view name);

// The component texts of a relative path, split at "/" and "\" alike, repeated separators as one and a "." after
// the first component dropped. `Unsafe`, with nothing collected, for a root (a leading separator, which also covers
// a "\\server\share" prefix), a drive prefix (a first component of an ASCII letter and ":"), a leading ".", a
// ".." anywhere, or a component that is not UTF-8. An empty path gives no components.
std::expected<std::vector<std::string>, PrivateFsError> relative_path_components(std::string_view path);

// A device stem: the text before the first "." equals CON, PRN, AUX, NUL, CONIN$ or CONOUT$ (ASCII case ignored),
// or is COM1..COM9 / LPT1..LPT9 (COM0 and LPT0 are ordinary names).
bool is_reserved_device_name(std::string_view name);
// The rules for names of files in the namespace. An accepted name is returned as given, never in its normalized
// form; names with non-ASCII characters must also pass the rules after NFKC, so that no name turns into a
// forbidden one where names are compared in compatibility form.
std::expected<std::string, ComponentNameRefusal> check_component_name(std::string_view name);

using platform::NodeIdentity;

// The file systems the namespace may live on: local ones with Unix modes (ext4, xfs, btrfs, f2fs), by the f_type
// that fstatfs reports. Network and user-space file systems are refused.
std::span<const std::uint64_t> local_file_systems();

struct NativeStorageOptions {
  // The f_type values allowed from the home folder downwards (tests add the type of their scratch folder).
  std::vector<std::uint64_t> file_systems{local_file_systems().begin(), local_file_systems().end()};
};

// One folder of the chain, from "/" to the deepest folder.
struct DirectoryRecord {
  platform::File handle;
  std::optional<std::string> name;  // none for "/"
  NodeIdentity identity;
  bool is_private = false;  // the application folder and every folder below it
  SecuritySummary summary;
};

struct PrivateNamespace {
  PrivateNamespace();
  PrivateNamespace(PrivateNamespace&&) noexcept;
  PrivateNamespace& operator=(PrivateNamespace&&) noexcept;
  ~PrivateNamespace();

  std::vector<DirectoryRecord> chain;  // never empty once opened
  std::string home;                    // the home folder's path text, as checked
  std::size_t home_index = 0;          // the chain index of the home folder: the file system is checked from here
  std::vector<std::uint64_t> file_systems;
  platform::File anchor;
  NodeIdentity anchor_identity;
  bool quarantined = false;  // once set, stays set

  const DirectoryRecord& deepest() const { return chain.back(); }
  // The deepest folder as path text, for the database files that are opened by path.
  std::string deepest_path() const;
};

// A file of the deepest folder.
struct FileNode {
  std::string name;
  platform::File handle;
  NodeIdentity identity;
  NodeIdentity parent_identity;  // the deepest folder's, when the node was opened
  SecuritySummary summary;
};

// Opens (creating what is missing) the namespace of `kind` below $HOME, locked against every other opener. A
// session is allowed with `WebextQa` alone. $HOME unset is `Unsupported`; a relative $HOME or one with "." or ".."
// components is `Unsafe`. A failure after something was created is `SettlementUnknown` (but `LockUnavailable`
// stays itself).
std::expected<PrivateNamespace, PrivateFsError> open_native_storage_root(StorageAppKind kind,
                                                                         const std::optional<QaSessionId>& session,
                                                                         const NativeStorageOptions& options = {});

// Checks the whole chain and the anchor again; any failure quarantines the namespace.
std::expected<void, PrivateFsError> revalidate_namespace(PrivateNamespace& ns);
// Opens an existing file of the deepest folder (read-only); a name the component rules refuse is `Unsafe`.
std::expected<FileNode, PrivateFsError> open_file_node(PrivateNamespace& ns, std::string_view name);
// Creates a new file (mode 0600) in the deepest folder. Once the file exists, any further failure quarantines
// the namespace and is `SettlementUnknown`.
std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name);
// Checks that `node` is still the file it was, in the folder it was opened in; failures quarantine.
std::expected<void, PrivateFsError> admit_native_storage(const FileNode& node, PrivateNamespace& ns);
// Flushes the deepest folder's entries to disk between two revalidations.
std::expected<void, PrivateFsError> sync_namespace_directory(PrivateNamespace& ns);

}  // namespace nomvel::private_fs
