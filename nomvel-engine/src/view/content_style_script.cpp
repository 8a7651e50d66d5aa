/*
 * Builds the script text that, run inside a document, keeps that document's style slots, generic
 * hides and element picker in one closure behind a frozen global. A caller starts with
 * inspectEncoded, since its answer holds the token and URL that later style calls must repeat. A
 * subscription with index true starts the watch for class and id names; pullGeneric then hands
 * them out in batches, and applyGeneric takes selectors only for the number of the latest pull. A
 * changed subscription fingerprint clears the names, that number and the generic sheet together.
 * The picker has its own session and shares only the adopted sheets and the token.
 */
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/picker_kit.hpp"

namespace nomvel::engine {

namespace {

// The content-style helper, run once per document in its own isolated world. It holds the document's sheets as
// constructed style sheets adopted into the document, one slot each: the subscription (the lists' hides for the
// document), "personal" (the person's own styles for the site) and "page-style" (the site's page styles), and the
// generic hides the engine unlocks for the class and id names the page uses. Every call must name the document's
// token and URL exactly; generations are 16 lower-case hexadecimal digits and never go back; fingerprints are 64.
// The content blocker's element picker lives here too, so that the page can neither drive nor read it.
// Selectors go in one rule each through insertRule, so a text that is not one selector is refused by the parser
// instead of becoming rules of its own.
constexpr std::string_view kContentStyleScript = R"js(
const NAME = "__nomvel_content_style_v1__";
if (!Object.hasOwn(globalThis, NAME)) {
  const GENERATION = /^[0-9a-f]{16}$/, FINGERPRINT = /^[0-9a-f]{64}$/, NAME_CHARS = /^[A-Za-z0-9_-]{1,4096}$/;
  const MAX_TEXT = 1048576, MAX_URL = 32768, BATCH = 256, BATCH_BYTES = 65536, MAX_NAMES = 65536;
  const MAX_SELECTORS = 2048, MAX_SERIAL = 9007199254740991, HIDE = "{display:none!important}";
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const token = Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("");
  const own = (t, u) => t === token && u === location.href;
  const text = (s) => typeof s === "string" && s.length <= MAX_TEXT;

  const adopted = (sheet) => document.adoptedStyleSheets.includes(sheet);
  const swap = (old, sheet) => {
    const sheets = Array.from(document.adoptedStyleSheets);
    const at = old ? sheets.indexOf(old) : -1;
    if (at >= 0) sheets[at] = sheet; else sheets.push(sheet);
    document.adoptedStyleSheets = sheets;
  };
  // Whether a slot takes this generation and fingerprint.
  const takes = (slot, generation, fingerprint) => {
    if (typeof generation !== "string" || !GENERATION.test(generation)) return false;
    if (typeof fingerprint !== "string" || !FINGERPRINT.test(fingerprint)) return false;
    if (!slot) return true;
    if (generation < slot.generation) return false;
    return generation !== slot.generation || fingerprint === slot.fingerprint;
  };
  // An unchanged sheet still in place only moves on to the new generation.
  const place = (slot, generation, fingerprint, css) => {
    if (slot && slot.fingerprint === fingerprint && adopted(slot.sheet)) {
      slot.generation = generation;
      return slot;
    }
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    swap(slot && slot.sheet, sheet);
    return { generation, fingerprint, sheet };
  };

  const slots = new Map();
  let subscription = null;

  // The class and id names met in the document, each handed to the engine once per subscription.
  const seen = new Set();
  let waiting = [];
  let serial = 0, pulled = 0, observer = null, generic = null;
  const meet = (name) => {
    if (seen.size >= MAX_NAMES || seen.has(name) || !NAME_CHARS.test(name.slice(1))) return;
    seen.add(name);
    waiting.push(name);
  };
  const note = (element) => {
    if (element.id) meet("#" + element.id);
    for (const c of element.classList) meet("." + c);
  };
  const scan = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    note(node);
    for (const element of node.querySelectorAll("[id],[class]")) note(element);
  };
  const watch = () => {
    if (observer) return;
    if (document.documentElement) scan(document.documentElement);
    observer = new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === "attributes") note(record.target);
        else for (const node of record.addedNodes) scan(node);
      }
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "id"] });
  };
  const restartGeneric = () => {
    seen.clear();
    waiting = [];
    pulled = 0;
    if (generic) generic.replaceSync("");
    if (observer) { observer.disconnect(); observer = null; }
  };

  const inspectEncoded = () => {
    if (location.href.length > MAX_URL) return null;
    const held = subscription && adopted(subscription.sheet) ? subscription.fingerprint : null;
    return JSON.stringify({ token, url: location.href, subscription: held });
  };
  const subscribe = (t, u, generation, fingerprint, css, index, exceptions) => {
    if (!own(t, u) || !text(css) || !text(exceptions)) return false;
    if (typeof index !== "boolean" && !text(index)) return false;
    if (!takes(subscription, generation, fingerprint)) return false;
    const changed = !subscription || subscription.fingerprint !== fingerprint;
    subscription = place(subscription, generation, fingerprint, css);
    const engineDriven = index === true;
    if (changed || !engineDriven) restartGeneric();
    subscription.generic = engineDriven;
    if (engineDriven) watch();
    return true;
  };
  const reuseSubscription = (t, u, generation, fingerprint) => {
    if (!own(t, u) || !subscription || subscription.fingerprint !== fingerprint || !adopted(subscription.sheet)) {
      return false;
    }
    if (!takes(subscription, generation, fingerprint)) return false;
    subscription.generation = generation;
    return true;
  };
  const apply = (kind, t, u, generation, fingerprint, css) => {
    if ((kind !== "personal" && kind !== "page-style") || !own(t, u) || !text(css)) return false;
    const slot = slots.get(kind);
    if (!takes(slot, generation, fingerprint)) return false;
    slots.set(kind, place(slot, generation, fingerprint, css));
    return true;
  };
  const pullGeneric = (t, u, fingerprint) => {
    if (!own(t, u) || !subscription || !subscription.generic || fingerprint !== subscription.fingerprint) return null;
    if (waiting.length === 0 || serial >= MAX_SERIAL) return null;
    const tokens = [];
    let bytes = 0;
    while (waiting.length > 0 && tokens.length < BATCH && bytes + waiting[0].length <= BATCH_BYTES) {
      bytes += waiting[0].length;
      tokens.push(waiting.shift());
    }
    if (tokens.length === 0) return null;
    pulled = ++serial;
    return JSON.stringify({ tokens, token, url: location.href, subscription: fingerprint, serial: pulled });
  };
  const applyGeneric = (t, u, fingerprint, number, selectors) => {
    if (!own(t, u) || !subscription || !subscription.generic || fingerprint !== subscription.fingerprint) return false;
    if (number !== pulled || !Array.isArray(selectors) || selectors.length > MAX_SELECTORS) return false;
    if (!generic) generic = new CSSStyleSheet();
    for (const selector of selectors) {
      if (typeof selector !== "string" || selector.length > MAX_TEXT) continue;
      try { generic.insertRule(selector + HIDE, generic.cssRules.length); } catch (e) {}
    }
    if (!adopted(generic)) swap(null, generic);
    return waiting.length > 0;
  };

  // The element picker: a cover over the page follows the pointer; a click picks the element under it and holds
  // it (a later click picks again), the arrow keys pick wider or narrower, Escape ends the picker. The engine reads
  // the pick as its selector, label and count; a preview hides what the pick matches through the "preview" sheet.
  // The picker ends by itself when the page goes and after two minutes without input.
  const SESSION = /^[0-9a-f]{16}$/, PICKER_IDLE_MS = 120000;
  let picker = null;
  const preview = new CSSStyleSheet();
  // The pick's one rule goes in through insertRule as every selector here does; none empties the sheet.
  const showPreview = (selector) => {
    preview.replaceSync("");
    if (!selector) return;
    try { preview.insertRule(selector + HIDE, 0); } catch (e) { return; }
    if (!adopted(preview)) swap(null, preview);
  };
  const endPicker = () => {
    if (!picker) return;
    const ended = picker;
    picker = null;
    clearTimeout(ended.idle);
    for (const [target, type, listener] of ended.listeners) target.removeEventListener(type, listener, true);
    ended.kit.close();
    showPreview("");
  };
  const picked = () => (picker && picker.picked && picker.picked.isConnected ? picker.picked : null);
  const beginEncoded = (session) => {
    if (typeof session !== "string" || !SESSION.test(session) || location.href.length > MAX_URL) return null;
    endPicker();
    const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
    const kit = pickerKit.session(false, pickerKit.describe, reduced);
    const running = { session, kit, picked: null, idle: 0, listeners: [] };
    picker = running;
    const awake = () => {
      clearTimeout(running.idle);
      running.idle = setTimeout(() => { if (picker === running) endPicker(); }, PICKER_IDLE_MS);
    };
    const listen = (target, type, listener) => {
      running.listeners.push([target, type, listener]);
      target.addEventListener(type, listener, true);
    };
    // While a pick is held the box stays on it: the cover's own pointer moves go no further.
    listen(kit.cover, "pointermove", (event) => {
      if (!event.isTrusted) return;
      awake();
      if (running.picked) event.stopImmediatePropagation();
    });
    listen(kit.cover, "click", (event) => {
      if (!event.isTrusted) return;
      event.preventDefault();
      awake();
      const element = kit.under(event.clientX, event.clientY);
      if (!element) return;
      kit.show(element);
      running.picked = element;
      showPreview("");
    });
    listen(window, "keydown", (event) => {
      if (!event.isTrusted || picker !== running) return;
      awake();
      if (event.key === "Escape") endPicker();
      else if (event.key === "ArrowUp") kit.widen();
      else if (event.key === "ArrowDown") kit.narrow();
      else return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (picker === running && running.picked) {
        running.picked = kit.target();
        showPreview("");
      }
    });
    listen(window, "pagehide", () => { if (picker === running) endPicker(); });
    awake();
    return JSON.stringify({ token, url: location.href, active: true });
  };
  const mine = (t, u, session) => own(t, u) && typeof session === "string" && picker && picker.session === session;
  const pickerEncoded = (t, u, session) => {
    if (!own(t, u)) return null;
    const running = mine(t, u, session) && picker.kit.cover.isConnected;
    const element = running ? picked() : null;
    return JSON.stringify({ active: Boolean(running), selection: element ? pickerKit.candidate(element) : null });
  };
  const previewPick = (t, u, session, enabled) => {
    if (!mine(t, u, session) || typeof enabled !== "boolean") return false;
    const element = picked();
    const chosen = element ? pickerKit.candidate(element) : null;
    if (enabled && !chosen) return false;
    showPreview(enabled ? chosen.selector : "");
    return true;
  };
  const stopPicker = (t, u) => {
    if (!own(t, u)) return false;
    endPicker();
    return true;
  };

  Object.defineProperty(globalThis, NAME, {
    value: Object.freeze({
      version: 1, inspectEncoded, subscription: subscribe, reuseSubscription, apply, pullGeneric, applyGeneric,
      beginEncoded, pickerEncoded, preview: previewPick, stopPicker,
    }),
    writable: false, configurable: false, enumerable: false,
  });
}
)js";

// The install's own check: the global must be the helper's, fixed in place.
constexpr std::string_view kContentStyleCheck =
    ";const descriptor=Object.getOwnPropertyDescriptor(globalThis,\"__nomvel_content_style_v1__\");"
    "return descriptor!==undefined&&!descriptor.writable&&!descriptor.configurable&&"
    "Object.isFrozen(descriptor.value)&&descriptor.value.version===1?\"I1\":\"F1\";}";

}  // namespace

// Joins the install text in a fixed order, because beginEncoded and the two functions that read
// the pick use the name pickerKit, which the first text has to define. The check comes last and
// ends in a closing brace that it does not open itself, so it fits only behind the opening that
// isolated_helper_declaration puts around the whole. Running it twice in one document keeps the
// first token and slots: the script body is skipped when the global exists, and the check still
// answers I1. The version number stands in both the script and the check, and the two must change
// together.
std::string content_style_install_declaration() {
  // The picker kit goes in front: the helper's picker is built on it.
  return isolated_helper_declaration(std::string(picker_kit_script()) + std::string(kContentStyleScript),
                                     kContentStyleCheck);
}

}  // namespace nomvel::engine
