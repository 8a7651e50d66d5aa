#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/picker_kit.hpp"

namespace nomvel::engine {

namespace {

// The page helper, run once per document in the helper's own isolated world: it shares the page's DOM but none of
// its scripts, so the page can neither call it nor pre-empt its global. It draws the numbered marks, the quote
// highlight and the element picker inside one closed shadow root, and answers the "Q1:" texts.
constexpr std::string_view kScript = R"js(
const NAME = "__nomvelPageAssistV1";
if (!Object.hasOwn(globalThis, NAME)) {
  const MAX_MARKS = 12, MAX_PICKS = 3, PICK_IDLE_MS = 120000, SELECTION_CHARS = 4096, QUOTE_CHARS = 2048;
  const PICK_ID = /^[1-9][0-9]{0,15}$/;
  const chars = (s) => Array.from(s);
  const cut = (s, n) => chars(s).slice(0, n).join("");
  const collapse = (s) => String(s ?? "").replace(/\s+/g, " ").trim();
  const reducedMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;
  const parse = (text) => { try { return JSON.parse(text); } catch (e) { return undefined; } };
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  let touched = false;
  // A page scrolling itself fires trusted scroll events too: the person's scrolling is read from its wheel, keys and
  // touches instead.
  for (const type of ["pointerdown", "keydown", "wheel", "touchstart"]) {
    addEventListener(type, (event) => { if (event.isTrusted) touched = true; }, { capture: true, passive: true });
  }

  // The overlay: one host element with a closed shadow root, drawn over the page and never hit by the pointer.
  let overlay = null;
  const layer = () => {
    if (overlay && overlay.host.isConnected) return overlay.root;
    const host = document.createElement("nomvel-page-assist");
    host.style.cssText = "all:initial;position:absolute;left:0;top:0;width:0;height:0;" +
      "z-index:2147483647;pointer-events:none";
    const root = host.attachShadow({ mode: "closed" });
    const style = document.createElement("style");
    style.textContent = ".b{position:absolute;box-sizing:border-box;border:2px solid #6b4eff;border-radius:4px}" +
      ".b.f{border-color:#ff7a1a;box-shadow:0 0 0 3px rgba(255,122,26,.35)}" +
      ".b.h{border-style:dashed;background:rgba(107,78,255,.08)}.b.k{border-color:#1a9e5f}" +
      ".n{position:absolute;left:-2px;top:-18px;font:600 11px/16px sans-serif;color:#fff;background:#6b4eff;" +
      "padding:0 5px;border-radius:8px}.f .n{background:#ff7a1a}";
    root.append(style);
    (document.body || document.documentElement).append(host);
    overlay = { host, root };
    return root;
  };
  const drawn = [];  // [box, element] of every mark and kept pick
  const place = (box, element) => {
    const r = element.getBoundingClientRect();
    box.style.left = (r.left + scrollX - 2) + "px";
    box.style.top = (r.top + scrollY - 2) + "px";
    box.style.width = (r.width + 4) + "px";
    box.style.height = (r.height + 4) + "px";
  };
  const box = (element, cls, label) => {
    const b = document.createElement("div");
    b.className = "b " + cls;
    if (label !== undefined) {
      const n = document.createElement("span");
      n.className = "n";
      n.textContent = label;
      b.append(n);
    }
    layer().append(b);
    place(b, element);
    drawn.push([b, element]);
    return b;
  };
  const unbox = (b) => {
    b.remove();
    const at = drawn.findIndex((d) => d[0] === b);
    if (at >= 0) drawn.splice(at, 1);
  };
  addEventListener("resize", () => { for (const [b, e] of drawn) place(b, e); }, { passive: true });

  // ---- Marks ----
  const KINDS = {
    link: "a[href],[role=link]",
    heading: "h1,h2,h3,h4,h5,h6,[role=heading]",
    button: "button,input[type=button],input[type=submit],input[type=reset],[role=button],[role=menuitem]",
    field: "input:not([type=button]):not([type=submit]):not([type=reset]):not([type=checkbox])" +
      ":not([type=radio]):not([type=hidden]),textarea,select,[role=textbox],[role=combobox],[role=searchbox]," +
      "[role=spinbutton],[role=slider]",
    check: "input[type=checkbox],input[type=radio],[role=checkbox],[role=radio]",
    item: "li,[role=listitem],[role=option]",
    cell: "td,th,[role=cell],[role=gridcell],[role=columnheader],[role=rowheader]",
    image: "img,[role=img]",
    text: "p,span,div,label,dt,dd,blockquote,figcaption",
  };
  const altText = (e) => collapse(e.getAttribute("aria-label") || e.getAttribute("alt") || e.getAttribute("title") ||
    e.getAttribute("placeholder") || "");
  const ownText = (e) => collapse(e.innerText ?? e.textContent);
  const textMatches = (actual, wanted, prefix) =>
    wanted === undefined || (prefix ? actual.startsWith(wanted) : actual === wanted);
  const findMark = (m) => {
    const selector = KINDS[m.k];
    if (!selector) return null;
    let seen = 0;
    for (const e of document.querySelectorAll(selector)) {
      if (!textMatches(ownText(e), m.t, m.p === true) || !textMatches(altText(e), m.a, m.p === true)) continue;
      if (m.h !== undefined && e.getAttribute("href") !== m.h && e.href !== m.h) continue;
      if (seen++ === m.o) return e;
    }
    return null;
  };
  let marks = new Map();  // number -> box
  let motionReduced = false;
  const clearMarks = () => { for (const b of marks.values()) unbox(b); marks = new Map(); };
  const placeMarks = (recipe) => {
    if (!isObject(recipe) || !Array.isArray(recipe.m) || recipe.m.length > MAX_MARKS) return "E";
    for (const m of recipe.m) {
      if (!isObject(m) || !Number.isInteger(m.n) || m.n < 1 || m.n > 99 || typeof m.k !== "string" ||
          !Number.isInteger(m.o) || m.o < 0 || m.o > 4096) return "E";
    }
    clearMarks();
    motionReduced = recipe.r === true;
    const placed = [];
    for (const m of recipe.m) {
      if (marks.has(m.n)) continue;
      const e = findMark(m);
      if (!e) continue;
      marks.set(m.n, box(e, "m", String(m.n)));
      placed.push(m.n);
    }
    return "M:" + placed.join(",");
  };
  const focusMark = (request) => {
    if (!isObject(request) || !(request.n === null || Number.isInteger(request.n)) ||
        typeof request.s !== "boolean") return "E";
    for (const b of marks.values()) b.classList.remove("f");
    if (request.n === null) return "1";
    const b = marks.get(request.n);
    if (!b) return "0";
    b.classList.add("f");
    if (request.s) {
      const element = drawn.find((d) => d[0] === b)[1];
      const tall = element.getBoundingClientRect().height > innerHeight * 0.8;
      element.scrollIntoView({ block: tall ? "start" : "center",
                               behavior: motionReduced || reducedMotion() ? "auto" : "smooth" });
    }
    return "1";
  };

  // ---- The quote highlight ----
  let quoteStyle = null;
  const markQuote = (quote) => {
    if (typeof quote !== "string") return "E";
    const wanted = collapse(quote);
    if (!wanted || chars(wanted).length > QUOTE_CHARS || !document.body) return "0";
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const nodes = [];
    let text = "";
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      nodes.push([n, text.length]);
      text += n.data;
    }
    // Searched in the text with its runs of white space collapsed, mapped back to the nodes' offsets. The pieces are
    // joined once: reading the end of a growing string would flatten it at every character, quadratic in the page.
    const pieces = [];
    const at = [];
    let spaced = true;  // at the start or after a space, white space adds nothing
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (/\s/.test(c)) {
        if (spaced) continue;
        pieces.push(" ");
        spaced = true;
      } else {
        pieces.push(c);
        spaced = false;
      }
      at.push(i);
    }
    const folded = pieces.join("");
    const found = folded.indexOf(wanted);
    if (found < 0) return "0";
    const locate = (offset) => {
      let k = nodes.length - 1;
      while (k > 0 && nodes[k][1] > offset) k--;
      return [nodes[k][0], offset - nodes[k][1]];
    };
    const range = document.createRange();
    range.setStart(...locate(at[found]));
    const [endNode, endOffset] = locate(at[found + wanted.length - 1]);
    range.setEnd(endNode, endOffset + 1);
    const target = range.startContainer.parentElement;
    if (target) target.scrollIntoView({ block: "center", behavior: reducedMotion() ? "auto" : "smooth" });
    if (typeof Highlight !== "function" || !globalThis.CSS || !CSS.highlights) return "2";
    if (!quoteStyle) {
      quoteStyle = document.createElement("style");
      quoteStyle.textContent = "::highlight(nomvel-quote){background-color:rgba(255,214,0,.55)}";
      (document.head || document.documentElement).append(quoteStyle);
    }
    CSS.highlights.set("nomvel-quote", new Highlight(range));
    return "1";
  };

  // ---- Picks ----
  const kept = new Map();  // pick id -> { record, box }
  let picking = null;      // the pick in progress
  let ended = null;        // "C" or "P:..." until read once
  const contentLabel = (element) =>
    cut(altText(element) || collapse((element.innerText || "").split("\n")[0]) || pickerKit.describe(element), 64);
  const recordOf = (id, element) => ({
    p: id,
    l: contentLabel(element),
    t: cut(ownText(element), 4000),
    s: pickerKit.candidate(element)?.selector ?? null,
  });
  const stopPicking = (outcome) => {
    if (!picking) return;
    const p = picking;
    picking = null;
    clearTimeout(p.idle);
    for (const [target, type, handler] of p.handlers) target.removeEventListener(type, handler, true);
    try { p.view.close(); } catch (e) {}
    ended = outcome;
  };
  const keepPick = (id, element) => {
    if (kept.has(id)) unbox(kept.get(id).box);
    kept.delete(id);
    while (kept.size >= MAX_PICKS) {
      const [oldest, entry] = kept.entries().next().value;
      unbox(entry.box);
      kept.delete(oldest);
    }
    const record = recordOf(id, element);
    kept.set(id, { record, box: box(element, "k", "\u25ce " + record.l) });
    return record;
  };
  const startPick = (text) => {
    // The id is read from the text itself: sixteen digits lose their last ones as a JavaScript number.
    const id = /^\{"p":([1-9][0-9]{0,15}),"r":(true|false)\}$/.exec(text);
    if (!id) return "E";
    if (!document.body) return "0";
    stopPicking("C");
    ended = null;
    let view;
    try {
      view = pickerKit.session(true, pickerKit.describe, id[2] === "true" || reducedMotion());
    } catch (e) {
      return "0";
    }
    const p = { id: id[1], handlers: [], view, idle: 0 };
    const idle = () => { clearTimeout(p.idle); p.idle = setTimeout(() => stopPicking("C"), PICK_IDLE_MS); };
    const on = (type, handler, target = globalThis) => {
      p.handlers.push([target, type, handler]);
      target.addEventListener(type, handler, true);
    };
    // While a pick runs the page hears none of the person's presses, clicks or keys: the first listeners of the
    // window's capture phase swallow them before any of the page's own below it.
    const swallow = (event) => { event.preventDefault(); event.stopImmediatePropagation(); };
    for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "auxclick", "contextmenu"]) {
      on(type, (event) => { if (event.isTrusted) swallow(event); });
    }
    on("pointermove", (event) => { if (event.isTrusted) idle(); });
    on("click", (event) => {
      if (!event.isTrusted) return;
      swallow(event);
      if (event.button !== 0) return;
      const e = view.under(event.clientX, event.clientY) || view.target();
      if (!e || e === document.documentElement) return;
      stopPicking("P:" + JSON.stringify(keepPick(p.id, e)));
    });
    on("keydown", (event) => {
      if (!event.isTrusted) return;
      swallow(event);
      idle();
      if (event.key === "Escape") stopPicking("C");
      else if (event.key === "ArrowUp") view.widen();
      else if (event.key === "ArrowDown") view.narrow();
    });
    on("pagehide", () => stopPicking("C"));
    on("visibilitychange", () => { if (document.visibilityState === "hidden") stopPicking("C"); }, document);
    picking = p;
    idle();
    return "1";
  };
  const picked = () => {
    if (picking) return "W";
    const outcome = ended;
    ended = null;
    return outcome ?? "N";
  };

  // ---- The outline: the page's landmarks and headings with their colours, and its theme ----
  const OUTLINE_KINDS = [
    ["header", "header,[role=banner]"], ["navigation", "nav,[role=navigation]"], ["main", "main,[role=main]"],
    ["article", "article"], ["aside", "aside,[role=complementary]"], ["footer", "footer,[role=contentinfo]"],
    ["heading", "h1,h2,h3,h4,h5,h6"], ["content", "section,p,ul,ol,table,form"],
    ["control", "button,input,select,textarea"],
  ];
  const NAME_PART = /^[A-Za-z][A-Za-z0-9_-]{0,31}$/;
  const colour = (text) => {
    const c = /^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/.exec(text);
    return c && (c[4] === undefined || Number(c[4]) > 0) ? [Number(c[1]), Number(c[2]), Number(c[3])] : undefined;
  };
  const shortSelector = (e) => {
    let s = e.localName;
    if (!NAME_PART.test(s)) return null;
    if (e.id && NAME_PART.test(e.id)) s += "#" + e.id;
    for (const c of Array.from(e.classList).filter((c) => NAME_PART.test(c)).slice(0, 3)) s += "." + c;
    return s.length <= 96 ? s : e.localName;
  };
  const outline = () => {
    const nodes = new Map();
    for (const [kind, selector] of OUTLINE_KINDS) {
      for (const e of document.querySelectorAll(selector)) {
        if (nodes.size >= 48 && !nodes.has(shortSelector(e))) break;
        const s = shortSelector(e);
        if (!s) continue;
        const node = nodes.get(s);
        if (node) { node.c = Math.min(node.c + 1, 65535); continue; }
        const style = getComputedStyle(e);
        const entry = { s, k: kind, c: 1 };
        const z = Number.parseInt(style.zIndex, 10);
        if (z >= 1 && z <= 200) entry.z = z;
        const b = colour(style.backgroundColor), f = colour(style.color);
        if (b) entry.b = b;
        if (f) entry.f = f;
        nodes.set(s, entry);
      }
    }
    const root = getComputedStyle(document.body || document.documentElement);
    const link = document.querySelector("a[href]");
    const answer = { n: Array.from(nodes.values()) };
    const fonts = root.fontFamily.split(",").map((f) => f.trim().replace(/^["']|["']$/g, ""))
      .filter((f) => /^[A-Za-z0-9 _-]{1,47}$/.test(f)).slice(0, 3);
    if (fonts.length) answer.ft = fonts;
    const bg = colour(root.backgroundColor), tx = colour(root.color);
    if (bg) answer.bg = bg;
    if (tx) answer.tx = tx;
    if (link) { const ln = colour(getComputedStyle(link).color); if (ln) answer.ln = ln; }
    const ac = colour(root.accentColor);
    if (ac) answer.ac = ac;
    answer.dk = matchMedia("(prefers-color-scheme: dark)").matches;
    return JSON.stringify(answer);
  };

  // A field that may hold a secret is never read, whatever its type claims: its kind, its autocomplete purpose, a
  // one-character code box, or a name, id, label or placeholder that hints at one.
  const SECRET_HINT = /pass|pwd|otp|one-time|pin|cvv|cvc|csc|card|ccnum|cc-|security code|verification/i;
  const isProtectedField = (e) => {
    if (String(e.type).toLowerCase() === "password") return true;
    const purpose = String(e.getAttribute("autocomplete") || "").toLowerCase();
    if (purpose.includes("cc-") || purpose.includes("one-time-code") || purpose.includes("password")) return true;
    if (e.getAttribute("maxlength") === "1") return true;
    for (const name of ["name", "id", "aria-label", "placeholder"]) {
      if (SECRET_HINT.test(String(e.getAttribute(name) || "").slice(0, 256))) return true;
    }
    return false;
  };
  const selection = () => {
    const active = document.activeElement;
    if (active && (active.localName === "input" || active.localName === "textarea")) {
      if (isProtectedField(active)) return "N";
      let value = "";
      try { value = active.value.slice(active.selectionStart ?? 0, active.selectionEnd ?? 0); } catch (e) {}
      const chosen = collapse(value);
      if (chosen) return "T:" + cut(chosen, SELECTION_CHARS);
    }
    const text = collapse(getSelection()?.toString());
    return text ? "T:" + cut(text, SELECTION_CHARS) : "N";
  };

  // ---- The elements the engine records for page recipes: each mark kind's elements in document order, with the
  // texts and address a recipe step matches on. A text is cut one character past what a step keeps, so the engine
  // still sees that it was cut. The list stops early rather than grow past what the engine reads of an answer.
  const MAX_ELEMENTS = 1024, ELEMENT_CHARS = 161, ELEMENTS_BUDGET = 65536;
  const ROLE_OF_KIND = { link: "link", heading: "heading", button: "button", field: "textbox", check: "checkbox",
    item: "list_item", cell: "cell", image: "image", text: "paragraph" };
  const ALL_KINDS = Object.values(KINDS).join(",");
  const elements = () => {
    const out = [];
    let size = 2;
    for (const e of document.querySelectorAll(ALL_KINDS)) {
      if (out.length === MAX_ELEMENTS) break;
      const kind = Object.keys(KINDS).find((k) => e.matches(KINDS[k]));
      const entry = { r: ROLE_OF_KIND[kind] };
      const t = cut(ownText(e), ELEMENT_CHARS), a = cut(altText(e), ELEMENT_CHARS);
      if (t) entry.t = t;
      if (a) entry.a = a;
      // A longer address makes no recipe target.
      if (kind === "link" && typeof e.href === "string" && e.href && e.href.length <= 2048) entry.h = e.href;
      size += JSON.stringify(entry).length + 1;
      if (size > ELEMENTS_BUDGET) break;
      out.push(entry);
    }
    return "L:" + JSON.stringify(out);
  };

  const after = (text, prefix) => text.startsWith(prefix) ? text.slice(prefix.length) : undefined;
  const recipe = (encoded) => {
    if (typeof encoded !== "string") return "E";
    let rest;
    switch (encoded) {
      case "Q1:touched": { const was = touched; touched = false; return was ? "1" : "0"; }
      case "Q1:selection": return selection();
      case "Q1:outline": return outline();
      case "Q1:elements": return elements();
      case "Q1:picked": return picked();
      case "Q1:pickcancel": stopPicking("C"); return "1";
      case "Q1:clear":
        stopPicking("C");
        clearMarks();
        for (const entry of kept.values()) unbox(entry.box);
        kept.clear();
        if (globalThis.CSS && CSS.highlights) CSS.highlights.delete("nomvel-quote");
        return "1";
      case "Q1:overlay":
        return JSON.stringify({ marks: marks.size, picking: picking !== null, picks: kept.size });
    }
    if ((rest = after(encoded, "Q1:marks:")) !== undefined) return placeMarks(parse(rest));
    if ((rest = after(encoded, "Q1:markfocus:")) !== undefined) return focusMark(parse(rest));
    if ((rest = after(encoded, "Q1:mark:")) !== undefined) return markQuote(parse(rest));
    if ((rest = after(encoded, "Q1:pick:")) !== undefined) return startPick(rest);
    if ((rest = after(encoded, "Q1:pickread:")) !== undefined) {
      if (!PICK_ID.test(rest)) return "E";
      const entry = kept.get(rest);
      return entry ? "P:" + JSON.stringify(entry.record) : "N";
    }
    if ((rest = after(encoded, "Q1:pickclear:")) !== undefined) {
      if (!PICK_ID.test(rest)) return "E";
      const entry = kept.get(rest);
      if (entry) { unbox(entry.box); kept.delete(rest); }
      return "1";
    }
    return "E";
  };
  Object.defineProperty(globalThis, NAME, {
    value: Object.freeze({ recipe }), writable: false, configurable: false, enumerable: false,
  });
}
)js";

// The install's own check: the global must be the helper's, fixed in place.
constexpr std::string_view kCheck =
    ";const descriptor=Object.getOwnPropertyDescriptor(globalThis,\"__nomvelPageAssistV1\");"
    "return descriptor!==undefined&&!descriptor.writable&&!descriptor.configurable&&"
    "Object.isFrozen(descriptor.value)&&typeof descriptor.value.recipe===\"function\"?\"I1\":\"F1\";}";

}  // namespace

std::string page_assist_install_declaration() {
  std::string script(picker_kit_script());
  script += kScript;
  return isolated_helper_declaration(script, kCheck);
}

}  // namespace nomvel::engine
