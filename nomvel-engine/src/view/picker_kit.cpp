/*
 * Supplies, as one script text, the page-side `pickerKit` object with which a person points at an
 * element and gets a selector for it. `session` lays a cover over the window, follows the pointer
 * and keeps the chosen element for `target()`, while `candidate` turns an element into a selector,
 * a label and a match count, or null. `layer` makes a separate drawing host that lets pointer
 * events through. Target, trail and pending frame live in each session's closure. A session needs
 * `close` at its end: that cancels the pending frame and removes the cover, which otherwise keeps
 * taking the page's input.
 */
#include "nomvel/engine/picker_kit.hpp"

namespace nomvel::engine {

namespace {

// Every node is made with the document prototype's own createElement and DOM calls, never from markup, and the
// drawings live behind closed shadow roots with constructed style sheets: the page can neither restyle nor read
// them, and its style policy does not apply to them.
constexpr std::string_view kPickerKitScript = R"js(
const pickerKit = (() => {
  const doc = document;
  const createElement = Document.prototype.createElement;
  const make = (name) => createElement.call(doc, name);
  const NAMES = Object.freeze({
    __proto__: null, iframe: "Embedded content", img: "Image", picture: "Image", video: "Video",
    audio: "Audio player", aside: "Sidebar", nav: "Navigation", header: "Header", footer: "Footer", form: "Form",
    dialog: "Dialog", button: "Button", a: "Link", ul: "List", ol: "List", table: "Table", svg: "Graphic",
    canvas: "Graphic",
  });
  // Words a layout framework puts in its class names: they describe the layout, never the content.
  const LAYOUT_WORDS = new Set(["css", "jsx", "sc", "col", "row", "flex", "grid", "wrapper", "container", "inner",
                                "outer"]);
  const words = (value) => {
    const text = String(value ?? "").replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/[-_]+/g, " ").trim()
      .toLowerCase();
    if (!/^[a-z][a-z ]{2,39}$/.test(text)) return "";
    for (const word of text.split(/ +/)) if (LAYOUT_WORDS.has(word)) return "";
    return text;
  };
  const capital = (text) => text ? text[0].toUpperCase() + text.slice(1) : text;
  const describe = (element) => {
    let text = words(element.id);
    if (!text) {
      for (const name of element.classList) {
        text = words(name);
        if (text) break;
      }
    }
    return capital(text || NAMES[element.localName] || "Section");
  };
  const MAX_SELECTOR = 2048, MAX_MATCHES = 100, MAX_ID = 128, MAX_CLASS = 80, MAX_DEPTH = 8, MAX_SIBLINGS = 10000;
  const TAG = /^[a-z][a-z0-9-]{0,63}$/;
  const GENERATED_CLASS = /^(css|jsx|sc)-/;
  const quoted = (value) =>
    '"' + value.replace(/[\u0000-\u001f\u007f"\\]/g, (c) => "\\" + c.charCodeAt(0).toString(16) + " ") + '"';
  const positionalPath = (element) => {
    const steps = [];
    for (let e = element; e && e !== doc.body && e !== doc.documentElement && steps.length < MAX_DEPTH;
         e = e.parentElement) {
      const name = e.localName;
      if (!TAG.test(name)) return "";
      let k = 1;
      for (let s = e.previousElementSibling; s; s = s.previousElementSibling) {
        if (s.localName === name && ++k > MAX_SIBLINGS) return "";
      }
      steps.unshift(name + ":nth-of-type(" + k + ")");
    }
    return steps.join(" > ");
  };
  const candidate = (element) => {
    if (!element || element.nodeType !== 1 || element === doc.documentElement || element === doc.body) return null;
    let selector = "";
    let positional = false;
    const id = element.id;
    if (id && id.length <= MAX_ID) {
      selector = "[id=" + quoted(id) + "]";
    } else {
      const classes = Array.from(element.classList)
        .filter((name) => name.length <= MAX_CLASS && !GENERATED_CLASS.test(name)).slice(0, 2);
      selector = classes.map((name) => "[class~=" + quoted(name) + "]").join("");
    }
    if (!selector) {
      positional = true;
      selector = positionalPath(element);
    }
    if (!selector || selector.length > MAX_SELECTOR) return null;
    let count = 0;
    try {
      count = doc.querySelectorAll(selector).length;
    } catch (e) {
      return null;
    }
    if (count < 1 || count > MAX_MATCHES) return null;
    const result = Object.create(null);
    result.selector = selector;
    result.label = Array.from(describe(element)).slice(0, 64).join("");
    result.count = count;
    result.positional = positional;
    return result;
  };
  const styled = (root, css) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    root.adoptedStyleSheets = [sheet];
  };
  const SESSION_CSS =
    ".h{position:fixed;box-sizing:border-box;border:2px solid #6b4eff;background:rgba(107,78,255,.12);" +
    "border-radius:3px;pointer-events:none}" +
    ".c{position:fixed;font:600 12px/20px sans-serif;color:#fff;background:#6b4eff;padding:0 8px;" +
    "border-radius:10px;white-space:nowrap;pointer-events:none}" +
    ".r{position:fixed;left:50%;bottom:16px;transform:translateX(-50%);font:13px/28px sans-serif;color:#fff;" +
    "background:rgba(20,20,28,.92);padding:0 14px;border-radius:14px;white-space:nowrap;pointer-events:none}" +
    ".r b{font-weight:600}.r kbd{font:inherit;border:1px solid #888;border-radius:4px;padding:0 4px;margin:0 4px}";
  // A full-window cover in the top layer: the page below gets no pointer or key input while it is shown.
  const session = (bar, label, reduced) => {
    const cover = make("div");
    cover.setAttribute("popover", "manual");
    cover.style.cssText = "all:initial;position:fixed;inset:0;width:100vw;height:100vh;margin:0;padding:0;" +
      "border:0;background:transparent;z-index:2147483647;cursor:crosshair;overflow:hidden";
    const root = cover.attachShadow({ mode: "closed" });
    styled(root, SESSION_CSS + (reduced ? "" : ".h{transition:all 80ms linear}"));
    const hover = make("div");
    hover.className = "h";
    const chip = make("div");
    chip.className = "c";
    root.append(hover, chip);
    if (bar) {
      const hint = make("div");
      hint.className = "r";
      const part = (tag, text) => { const n = make(tag); n.textContent = text; return n; };
      hint.append(part("b", "Click what to add"), " \u00b7 \u2191 \u2193 ", part("span", "wider or narrower"),
                  " \u00b7 ", part("kbd", "esc"), part("span", "cancel"));
      root.append(hint);
    }
    (doc.body || doc.documentElement).append(cover);
    try { cover.showPopover(); } catch (e) {}
    let target = null;
    let trail = [];
    const show = (element) => {
      target = element;
      if (!element) { hover.style.display = chip.style.display = "none"; return; }
      const r = element.getBoundingClientRect();
      hover.style.display = chip.style.display = "block";
      hover.style.left = r.left + "px";
      hover.style.top = r.top + "px";
      hover.style.width = r.width + "px";
      hover.style.height = r.height + "px";
      chip.textContent = label(element) + " \u00b7 " + Math.round(r.width) + "\u00d7" + Math.round(r.height);
      const size = chip.getBoundingClientRect();
      const above = r.top - 24;
      const top = above >= 4 ? above : Math.min(r.bottom + 4, innerHeight - size.height - 4);
      chip.style.top = Math.max(4, top) + "px";
      chip.style.left = Math.max(4, Math.min(r.left, innerWidth - size.width - 4)) + "px";
    };
    const under = (x, y) => {
      for (const e of doc.elementsFromPoint(x, y)) if (e !== cover) return e;
      return null;
    };
    let frame = 0;
    let at = null;
    const move = (event) => {
      if (!event.isTrusted) return;
      at = [event.clientX, event.clientY];
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const e = under(at[0], at[1]);
        if (e && e !== target) { trail = []; show(e); }
      });
    };
    cover.addEventListener("pointermove", move);
    const widen = () => {
      if (target && target.parentElement && target.parentElement !== doc.documentElement) {
        trail.push(target);
        show(target.parentElement);
      }
    };
    const narrow = () => { if (trail.length) show(trail.pop()); };
    const close = () => {
      if (frame) cancelAnimationFrame(frame);
      cover.removeEventListener("pointermove", move);
      try { cover.hidePopover(); } catch (e) {}
      cover.remove();
    };
    const reset = () => { trail = []; show(null); };
    show(null);
    return Object.freeze({ target: () => target, reset, show, close, widen, narrow, cover, under });
  };
  // One drawing host under a random name, positioned against the initial containing block so that its drawings
  // scroll with the document.
  const layer = (css) => {
    let name = "x-";
    for (let i = 0; i < 8; i++) name += Math.floor(Math.random() * 36).toString(36);
    const host = make(name);
    host.setAttribute("popover", "manual");
    host.style.cssText = "all:initial;position:absolute;left:0;top:0;width:0;height:0;margin:0;padding:0;border:0;" +
      "overflow:visible;background:transparent;z-index:2147483647;pointer-events:none";
    const root = host.attachShadow({ mode: "closed" });
    styled(root, css);
    (doc.body || doc.documentElement).append(host);
    try { host.showPopover(); } catch (e) {}
    return Object.freeze({ host, root });
  };
  return Object.freeze({ make, words, capital, describe, candidate, session, layer, NAMES });
})();
)js";

}  // namespace

// The view points at a literal, so it stays valid for the whole run. The text declares a `const`,
// so evaluating it twice in one global scope is a syntax error. `candidate` tries the id first:
// `ad` gives `[id="ad"]`. Without an id, the classes `css-1x promo big` give
// `[class~="promo"][class~="big"]`. With neither, the third `div` in the body's first `section`
// gives `section:nth-of-type(1) > div:nth-of-type(3)`, marked positional. A selector matching over
// 100 elements is refused without trying the next form. `widen` pushes the current target on the
// trail for `narrow` to pop; hovering another element empties it.
std::string_view picker_kit_script() { return kPickerKitScript; }

}  // namespace nomvel::engine
