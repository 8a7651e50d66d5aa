#include "nomvel/app/ports/stored_session.hpp"

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

std::optional<std::vector<core::ids::ProfileId>> AppStorePort::read_profile_deletion_journal() { return std::nullopt; }

StoredSessionLoad AppStorePort::load_authoritative_session() { return StoredSessionLoad{}; }

std::optional<StoredSessionLoad> AppStorePort::set_session_aside() { return std::nullopt; }

}  // namespace nomvel::app
