#include "nomvel/desktop/keymap.hpp"

#include <mutex>

#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

Keymap::Keymap(const Keymap& other) : overrides_(other.overrides()) {
  for (std::size_t i = 0; i < features_.size(); ++i) features_[i].store(other.features_[i].load());
  recording_.store(other.recording_.load());
}

Keymap& Keymap::operator=(const Keymap& other) {
  if (this == &other) return *this;
  core::KeymapOverrides copied = other.overrides();
  {
    std::unique_lock lock(mutex_);
    overrides_ = std::move(copied);
  }
  for (std::size_t i = 0; i < features_.size(); ++i) features_[i].store(other.features_[i].load());
  recording_.store(other.recording_.load());
  return *this;
}

core::KeymapOverrides Keymap::overrides() const {
  std::shared_lock lock(mutex_);
  return overrides_;
}

std::optional<std::string> Keymap::binding(std::string_view action) const {
  std::shared_lock lock(mutex_);
  const auto found = overrides_.find(action);
  if (found == overrides_.end()) return std::nullopt;
  return found->second.value_or(std::string());
}

std::vector<core::KeymapEntry> Keymap::effective_entries() const {
  std::shared_lock lock(mutex_);
  return core::effective_keymap(core::AcceleratorPlatform::Windows, overrides_, false);
}

bool Keymap::feature_enabled(std::string_view feature) const {
  for (std::size_t i = 0; i < app::kFeatureNames.size(); ++i) {
    if (app::kFeatureNames[i] == feature) return features_[i].load();
  }
  return true;
}

bool Keymap::set_feature_switch(std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < app::kFeatureSettings.size(); ++i) {
    if (app::kFeatureSettings[i] != key) continue;
    const bool enabled = value != app::kSwitchedOff;
    if (features_[i].exchange(enabled) == enabled) return false;
    apply_shortcut_policy();
    return true;
  }
  return false;
}

bool Keymap::exchange_recording(bool active) { return recording_.exchange(active ? 1 : 0) != 0; }

void Keymap::apply_shortcut_policy() const {
  if (policy_hook_) policy_hook_(*this);
}

std::string keymap_setting_text(const core::KeymapOverrides& overrides) {
  std::string out = "{";
  for (const auto& [id, accelerator] : overrides) {
    if (out.size() > 1) out += ',';
    json::append_escaped(out, id);
    out += ':';
    json::append_escaped(out, accelerator.value_or(std::string()));
  }
  out += '}';
  return out;
}

}  // namespace nomvel::desktop
