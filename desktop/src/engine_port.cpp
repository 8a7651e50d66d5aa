#include "nomvel/desktop/engine_port.hpp"

#include <algorithm>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/content_policy.hpp"

namespace nomvel::desktop {

namespace {

engine::ViewKey view_of(core::ids::ItemId item) { return engine::key_of(item.value()); }
std::uint8_t byte_of(engine::PortAnswer answer) { return static_cast<std::uint8_t>(answer); }

}  // namespace

// The engine's answers are the app's bytes: handed 0, refused 1, unsupported 2.
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Handed) == app::kEngineQueued);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Refused) == app::kEngineNotAdmitted);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Unsupported) == app::kEngineUnsupported);

std::uint8_t DesktopEnginePort::reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::hard_reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view_ignoring_cache(view_of(item)));
}
std::uint8_t DesktopEnginePort::go_back(core::ids::ItemId item) { return byte_of(engine_->go_back(view_of(item))); }
std::uint8_t DesktopEnginePort::go_forward(core::ids::ItemId item) {
  return byte_of(engine_->go_forward(view_of(item)));
}
bool DesktopEnginePort::request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) {
  return engine_->query_navigation_history(view_of(item), request_id) != engine::PortAnswer::Handed;
}
std::uint8_t DesktopEnginePort::open_item_devtools(core::ids::ItemId item) {
  return byte_of(engine_->open_devtools_window(view_of(item)));
}
std::uint8_t DesktopEnginePort::close_view(core::ids::ItemId item) {
  return byte_of(engine_->close_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::find_in_page(core::ids::ItemId item, std::optional<std::string_view> query,
                                             bool forward) {
  return byte_of(engine_->find_in_page(view_of(item), query, forward));
}
std::uint8_t DesktopEnginePort::print_item(core::ids::ItemId item) {
  return byte_of(engine_->show_print_ui(view_of(item)));
}

// The engine answers on the UI thread once it cleaned up; a task it drops unanswered closes the slot.
bool DesktopEnginePort::post_native_cleanup(base::ReplySender<bool> acknowledgement) {
  return engine_->begin_native_cleanup(
      [acknowledgement = std::move(acknowledgement)](bool clean) mutable {
        static_cast<void>(acknowledgement.send(clean));
      });
}

std::uint8_t DesktopEnginePort::install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                                            const app::PolicyCompilation& compilation) {
  const bool carries_rules = compilation.coverage.accepted_rules > 0 ||
                             compilation.coverage.blocking_rule_entries > 0 ||
                             std::ranges::any_of(compilation.artifacts, [](const auto& artifact) { return !!artifact; });
  if (carries_rules) return app::kEngineUnsupported;
  auto filters = std::make_shared<const engine::ContentFilterSet>(core::hex_lower(compilation.digest));
  return byte_of(engine_->set_content_rule_policy(engine::key_of(profile.value()),
                                                  engine::PortPayload::of(engine::ContentRulePolicy{ticket, filters}),
                                                  {}));
}

}  // namespace nomvel::desktop
