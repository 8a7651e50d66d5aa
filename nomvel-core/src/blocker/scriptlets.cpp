/*
 * Holds a small table of JavaScript functions that trap a property chain on window, and looks them
 * up by name. The function bodies call chainNames and trapChain, so the helper text must be in
 * scope wherever one of them runs. A chain with an empty part, such as "a..b", makes them return
 * without touching the page.
 */
#include "nomvel/core/blocker/scriptlets.hpp"

#include <array>

namespace nomvel::core::blocker {

namespace {

// `trapChain(owner, names, leaf)`: puts the accessor pair `leaf` on the last property of the chain. An object of the
// chain that is not there yet is replaced by an accessor that keeps what the page sets and traps inside it then.
constexpr std::string_view kHelpers = R"js(const trapChain = (owner, names, leaf) => {
  const name = names[0];
  if (names.length === 1) {
    const held = { value: undefined };
    try { held.value = owner[name]; } catch (e) {}
    try { Object.defineProperty(owner, name, { configurable: true, get: () => leaf.get(held), set: (v) => leaf.set(held, v) }); } catch (e) {}
    return;
  }
  let inner;
  try { inner = owner[name]; } catch (e) { return; }
  if (inner instanceof Object) { trapChain(inner, names.slice(1), leaf); return; }
  try {
    Object.defineProperty(owner, name, { configurable: true, get: () => inner, set: (v) => { inner = v; if (v instanceof Object) trapChain(v, names.slice(1), leaf); } });
  } catch (e) {}
};
const chainNames = (chain) => { const names = String(chain).split('.'); return names.every((n) => n.length > 0) ? names : null; };
)js";

// The named values are factories, so an object or function is created only when chosen, and the
// own-property test keeps inherited names such as "toString" from matching. Numbers take one to
// five digits: "-42" becomes -42, while "123456" installs no trap. Page writes are swallowed by
// the empty setter.
constexpr std::string_view kSetConstant = R"js(function (chain, raw) {
  const names = chainNames(chain);
  if (!names) return;
  const named = { 'undefined': () => undefined, 'null': () => null, 'true': () => true, 'false': () => false,
    'noopFunc': () => function () {}, 'trueFunc': () => function () { return true; },
    'falseFunc': () => function () { return false; }, "''": () => '', 'emptyStr': () => '', 'emptyArr': () => [],
    'emptyObj': () => ({}) };
  let value;
  if (Object.prototype.hasOwnProperty.call(named, raw)) value = named[raw]();
  else if (/^-?[0-9]{1,5}$/.test(String(raw))) value = Number(raw);
  else return;
  trapChain(window, names, { get: () => value, set: () => {} });
})js";

constexpr std::string_view kAbortOnRead = R"js(function (chain) {
  const names = chainNames(chain);
  if (!names) return;
  trapChain(window, names, { get: () => { throw new ReferenceError(String(chain)); }, set: (held, v) => { held.value = v; } });
})js";

// Reads keep returning the value held when the trap was installed; only assignment throws.
constexpr std::string_view kAbortOnWrite = R"js(function (chain) {
  const names = chainNames(chain);
  if (!names) return;
  trapChain(window, names, { get: (held) => held.value, set: () => { throw new ReferenceError(String(chain)); } });
})js";

constexpr std::array<Scriptlet, 3> kLibrary{{
    {"set-constant", kSetConstant},
    {"abort-on-property-read", kAbortOnRead},
    {"abort-on-property-write", kAbortOnWrite},
}};

}  // namespace

const Scriptlet* find_scriptlet(std::string_view name) {
  // Both "set-constant" and "set-constant.js" find the same entry.
  if (name.ends_with(".js")) name.remove_suffix(3);
  for (const auto& scriptlet : kLibrary) {
    if (scriptlet.name == name) return &scriptlet;
  }
  return nullptr;
}

std::string_view scriptlet_helpers() { return kHelpers; }

}  // namespace nomvel::core::blocker
