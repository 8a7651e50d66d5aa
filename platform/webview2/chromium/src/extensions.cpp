/*
 * Sends extension commands over the connection and answers each caller's completion from the
 * reply. known_ maps an id to the one ChromiumExtension object handed out for it, so adds and
 * listings refresh the object a caller may already hold. A switched-off extension lives on only in
 * that map, so listings merge the map with the browser's answer and switching on is a fresh load.
 * The extension objects link back weakly and forward Enable and Remove to their owner. Bad
 * arguments are refused by the return value with the completion uncalled; later failures reach the
 * completion.
 */
#include "extensions.hpp"

#include <nlohmann/json.hpp>

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// The browser's list: each entry's id, name and whether it is on.
struct Listed {
  std::string id;
  std::string name;
  // For an extension first met in a listing, this becomes the folder that switching it on again
  // loads.
  std::string folder;
  // An entry that does not say counts as on.
  bool enabled = true;
};

// Parsing without exceptions turns malformed text into a discarded value, which fails the object
// test, so a bad answer reads as an empty list.
std::vector<Listed> listed_of(const std::string& result) {
  std::vector<Listed> out;
  const Json answer = Json::parse(result, nullptr, false);
  if (!answer.is_object() || !answer.contains("extensions") || !answer["extensions"].is_array()) return out;
  for (const Json& entry : answer["extensions"]) {
    if (!entry.is_object()) continue;
    Listed listed{entry.value("id", ""), entry.value("name", ""), entry.value("path", ""),
                  entry.value("enabled", true)};
    // The id is the key into known_, so an entry without one cannot be tracked and is dropped.
    if (!listed.id.empty()) out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace

void BrowserExtensions::load(const std::string& folder,
                             std::move_only_function<void(std::optional<std::string> id)> loaded) {
  connection_.send("", "Extensions.loadUnpacked", Json{{"path", folder}}.dump(),
                   [loaded = std::move(loaded)](cdp::Reply reply) mutable {
                     // A failed reply becomes a null value, so refusals and malformed answers
                     // leave through the same check below.
                     const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
                     if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) {
                       return loaded(std::nullopt);
                     }
                     loaded(answer["id"].get<std::string>());
                   });
}

Hr BrowserExtensions::AddBrowserExtension(std::string extension_folder_path,
                                          ProfileAddBrowserExtensionCompleted completed) {
  if (!completed) return E_POINTER;
  if (extension_folder_path.empty()) return E_INVALIDARG;
  // Only a weak reference goes into the replies: one arriving after this object is gone still
  // answers the caller, with E_FAIL.
  std::weak_ptr<BrowserExtensions> weak = weak_from_this();
  load(extension_folder_path, [weak, folder = extension_folder_path, completed = std::move(completed)](
                                  std::optional<std::string> id) mutable {
    auto self = weak.lock();
    if (!self || !id) return completed(E_FAIL, nullptr);
    // Its name is the browser's reading of its manifest.
    self->connection_.send("", "Extensions.getExtensions", "",
                           [weak, id = *id, folder, completed = std::move(completed)](cdp::Reply reply) mutable {
                             auto owner = weak.lock();
                             if (!owner) return completed(E_FAIL, nullptr);
                             std::string name;
                             if (reply.ok) {
                               // If the listing fails or lacks this id, the name stays empty and
                               // the add still succeeds, since the extension is already loaded.
                               for (const Listed& listed : listed_of(reply.result)) {
                                 if (listed.id == id) name = listed.name;
                               }
                             }
                             auto& slot = owner->known_[id];
                             // Adding a known id again reuses its object, so pointers from an
                             // earlier add or listing stay current.
                             if (!slot) slot = std::make_shared<ChromiumExtension>(weak, id, name, folder);
                             slot->set_name(name);
                             // The load has just succeeded, so a record that was switched off is
                             // on again.
                             slot->set_enabled(true);
                             completed(S_OK, slot);
                           });
  });
  return S_OK;
}

Hr NamedProfileExtensions::AddBrowserExtension(std::string, ProfileAddBrowserExtensionCompleted completed) {
  // The null check comes first, so a null completion gets E_POINTER here too; otherwise the
  // refusal is the return value and the completion is dropped.
  if (!completed) return E_POINTER;
  return E_NOTIMPL;
}

Hr NamedProfileExtensions::GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) {
  if (!completed) return E_POINTER;
  // Answered later, as a listing the browser gives.
  if (!loop_.post([completed = std::move(completed)]() mutable { completed(S_OK, {}); })) return E_FAIL;
  return S_OK;
}

Hr BrowserExtensions::GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) {
  if (!completed) return E_POINTER;
  std::weak_ptr<BrowserExtensions> weak = weak_from_this();
  connection_.send("", "Extensions.getExtensions", "",
                   [weak, completed = std::move(completed)](cdp::Reply reply) mutable {
                     auto self = weak.lock();
                     if (!self || !reply.ok) return completed(E_FAIL, {});
                     std::vector<std::shared_ptr<BrowserExtension>> out;
                     for (Listed& listed : listed_of(reply.result)) {
                       auto& slot = self->known_[listed.id];
                       // An extension this object did not add itself gets its record here, and
                       // from then on can be switched and removed like the others.
                       if (!slot) {
                         slot = std::make_shared<ChromiumExtension>(weak, listed.id, listed.name, listed.folder);
                       }
                       slot->set_name(std::move(listed.name));
                       slot->set_enabled(listed.enabled);
                       out.push_back(slot);
                     }
                     // Those switched off here are gone from the browser, and still the profile's.
                     for (auto& [id, extension] : self->known_) {
                       // With a on and b off in known_, the browser lists only a: the loop above
                       // puts a in out, and this one appends b. The search compares pointers,
                       // which works because both come from the same map.
                       if (!*extension->get_IsEnabled() && std::ranges::find(out, extension) == out.end()) {
                         out.push_back(extension);
                       }
                     }
                     completed(S_OK, std::move(out));
                   });
  return S_OK;
}

Hr BrowserExtensions::enable(const std::shared_ptr<ChromiumExtension>& extension, bool enabled,
                             BrowserExtensionEnableCompleted done) {
  if (!done) return E_POINTER;
  if (extension->removed) return E_INVALIDARG;
  // Nothing to change, but the answer is still posted to the loop, so done does not run inside the
  // caller's own call.
  if (*extension->get_IsEnabled() == enabled) {
    post([done = std::move(done)]() mutable { done(S_OK); });
    return S_OK;
  }
  if (!enabled) {
    connection_.send("", "Extensions.uninstall", Json{{"id", *extension->get_Id()}}.dump(),
                     [extension, done = std::move(done)](cdp::Reply reply) mutable {
                       // The record stays in known_ with its folder, which switching on needs.
                       // When the browser refuses, the flag keeps its old value.
                       if (reply.ok) extension->set_enabled(false);
                       done(reply.ok ? S_OK : E_FAIL);
                     });
    return S_OK;
  }
  load(extension->folder(), [extension, done = std::move(done)](std::optional<std::string> id) mutable {
    // The folder changed under it into another extension: that one stays loaded, this one stays off.
    if (id && *id != *extension->get_Id()) return done(E_FAIL);
    if (id) extension->set_enabled(true);
    done(id ? S_OK : E_FAIL);
  });
  return S_OK;
}

Hr BrowserExtensions::remove(const std::shared_ptr<ChromiumExtension>& extension,
                             BrowserExtensionRemoveCompleted done) {
  if (!done) return E_POINTER;
  if (extension->removed) return E_INVALIDARG;
  const std::string id = *extension->get_Id();
  // A switched-off extension is already uninstalled, so only the record goes and the browser is
  // not asked.
  if (!*extension->get_IsEnabled()) {
    extension->removed = true;
    known_.erase(id);
    post([done = std::move(done)]() mutable { done(S_OK); });
    return S_OK;
  }
  std::weak_ptr<BrowserExtensions> weak = weak_from_this();
  connection_.send("", "Extensions.uninstall", Json{{"id", id}}.dump(),
                   [weak, extension, id, done = std::move(done)](cdp::Reply reply) mutable {
                     // On refusal the record is untouched and still known, so the caller can try
                     // again.
                     if (!reply.ok) return done(E_FAIL);
                     extension->removed = true;
                     extension->set_enabled(false);
                     // The captured extension keeps the object alive past this erase. If the owner
                     // is gone, so is its map, and the removal still counts as done.
                     if (auto self = weak.lock()) self->known_.erase(id);
                     done(S_OK);
                   });
  return S_OK;
}

// A caller may hold the extension longer than its owner lives; the call then fails by its return
// value and completed is not called.
Hr ChromiumExtension::Remove(BrowserExtensionRemoveCompleted completed) {
  auto owner = owner_.lock();
  if (!owner) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return owner->remove(shared_from_this(), std::move(completed));
}

Hr ChromiumExtension::Enable(bool is_enabled, BrowserExtensionEnableCompleted completed) {
  auto owner = owner_.lock();
  if (!owner) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return owner->enable(shared_from_this(), is_enabled, std::move(completed));
}

}  // namespace nomvel::platform::webview2::chromium
