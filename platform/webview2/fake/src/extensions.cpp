// The fake's browser extensions: a profile's list of added folders, enabled or not.

#include <algorithm>
#include <functional>

#include "objects.hpp"

namespace nomvel::platform::webview2::fake {
namespace {

// 32 letters a..p, as the browser writes extension ids, from the folder's path.
std::string extension_id_of(const std::string& folder) {
  // std::hash promises equal results only within one run of the program, so a test should ask for
  // an id and not write one down.
  std::size_t hash = std::hash<std::string>{}(folder);
  std::string id;
  for (int i = 0; i < 32; ++i) {
    id.push_back(static_cast<char>('a' + (hash & 0xF)));
    // Rotates right by four bits, so each turn takes the next hex digit: a hash ending in 0x2B
    // gives 'l' (11) and then 'c' (2). The shift by 60 assumes a 64-bit size_t.
    hash = (hash >> 4) | (hash << 60);
    // Sixteen turns of four bits bring the hash back to where it began. Hashing the folder with
    // the first 16 letters keeps the second half from repeating the first.
    if (i % 16 == 15) hash = std::hash<std::string>{}(folder + id);
  }
  return id;
}

// The folder without trailing slashes: the same folder however it is written.
std::string trimmed(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // "/ext/demo//" becomes "/ext/demo", while "/" alone stays, because the loop stops at one
  // character.
  return folder;
}

// Expects a trimmed folder: "/ext/demo" gives "demo", but "/ext/demo/" would give an empty name. A
// path without a slash is its own last component.
std::string last_component(const std::string& folder) {
  const auto slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

}  // namespace

Hr FakeProfile::AddBrowserExtension(std::string extension_folder_path, ProfileAddBrowserExtensionCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("AddBrowserExtension");
  // An error injected at the call comes back as the return value, before the completion is wrapped
  // or anything is queued.
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  if (extension_folder_path.empty()) return E_INVALIDARG;
  // As on the browser: extensions load into a browser's default profile only.
  if (!name_.empty()) return E_NOTIMPL;
  auto done = std::make_shared<CountedCompletion<Hr, std::shared_ptr<BrowserExtension>>>(
      world_.shared_ledger(), "AddBrowserExtension", std::move(completed));
  // A dropped answer looks accepted to the caller: S_OK is returned, the completion is told it was
  // dropped, and no task is queued.
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  // The task shares the shelf and not the profile, so the folder can still be added if the profile
  // goes before the answer is due.
  auto answer = [&world = world_, profile = name_, shelf = extensions_, folder = std::move(extension_folder_path),
                 done, injected] {
    if (injected.failed()) return (*done)(injected, nullptr);
    const std::string id = extension_id_of(trimmed(folder));
    // Adding a folder again creates nothing: the caller gets the object already on the shelf, with
    // its enabled state as it stands.
    auto found = std::ranges::find_if(shelf->installed, [&](const auto& e) { return *e->get_Id() == id; });
    if (found == shelf->installed.end()) {
      shelf->installed.push_back(std::make_shared<FakeBrowserExtension>(world, shelf, id, last_component(trimmed(folder))));
      // push_back may move the vector's storage, so the iterator is taken again and points to the
      // new last element.
      found = std::prev(shelf->installed.end());
    }
    world.note("profile " + profile + " AddBrowserExtension id=" + id);
    (*done)(S_OK, *found);
  };
  // A delayed answer comes when its time is up, after a caller that stopped waiting.
  if (entry.injected == FakeWorld::Injected::delay) {
    (void)world_.loop().start_timer(entry.delay, std::move(answer));
  } else {
    (void)world_.loop().post(std::move(answer));
  }
  return S_OK;
}

Hr FakeProfile::GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("GetBrowserExtensions");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, std::vector<std::shared_ptr<BrowserExtension>>>>(
      world_.shared_ledger(), "GetBrowserExtensions", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  // The shelf is read when the answer runs, so additions and removals done by then count. The
  // caller gets its own vector, which later changes to the shelf do not touch, though the
  // extension objects in it are shared.
  auto answer = [shelf = extensions_, done, injected] {
    if (injected.failed()) return (*done)(injected, {});
    (*done)(S_OK, std::vector<std::shared_ptr<BrowserExtension>>(shelf->installed.begin(), shelf->installed.end()));
  };
  if (entry.injected == FakeWorld::Injected::delay) {
    (void)world_.loop().start_timer(entry.delay, std::move(answer));
  } else {
    (void)world_.loop().post(std::move(answer));
  }
  return S_OK;
}

Hr FakeBrowserExtension::Remove(BrowserExtensionRemoveCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("Remove");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "Remove", std::move(completed));
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), done, injected] {
    if (injected.failed()) return (*done)(injected);
    // The lock fails when the shelf went with its profile, and that is answered like a second
    // removal.
    auto shelf = self->shelf_.lock();
    // Removed once: a second removal finds nothing to remove.
    if (!shelf || std::erase(shelf->installed, self) == 0) return (*done)(E_INVALIDARG);
    // The shelf has let go of the extension by now; the captured self keeps it alive for its id.
    self->world_.note("extension " + self->id_ + " Remove");
    (*done)(S_OK);
  });
  return S_OK;
}

Hr FakeBrowserExtension::Enable(bool is_enabled, BrowserExtensionEnableCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("Enable");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "Enable", std::move(completed));
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), is_enabled, done, injected] {
    if (injected.failed()) return (*done)(injected);
    auto shelf = self->shelf_.lock();
    // A removed extension cannot be switched, and its flag keeps the last value. For one still
    // listed the flag changes only here on the loop, so get_IsEnabled answers the old value until
    // then.
    if (!shelf || std::ranges::find(shelf->installed, self) == shelf->installed.end()) return (*done)(E_INVALIDARG);
    self->enabled_ = is_enabled;
    self->world_.note("extension " + self->id_ + " Enable " + (is_enabled ? "1" : "0"));
    (*done)(S_OK);
  });
  return S_OK;
}

}  // namespace nomvel::platform::webview2::fake
