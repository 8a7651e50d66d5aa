// The semantic runtime: reads the live document into a bounded snapshot and routes the media and privacy commands.
// It runs in an isolated world, so the page can neither call it nor see it; every platform function it needs is
// copied at install so that later changes to the world's globals cannot bend its answers.
(() => {
  "use strict";
  const NAME = "__calvornSemanticRuntimeV1";
  if (Object.hasOwn(globalThis, NAME)) return;

  const PROTOCOL_VERSION = 1, WIRE_VERSION = 1;
  const MAX_REQUEST_BYTES = 17707, MAX_NODES = 512, MAX_TEXT_BYTES = 131072;
  const MIN_WIRE_BYTES = 1024, MAX_WIRE_BYTES = 262144, MAX_VISITED_NODES = 32768, MAX_TREE_DEPTH = 32;
  const MAX_NAME_BYTES = 512, MAX_NODE_TEXT_BYTES = 4096, MAX_VALUE_BYTES = 4096;
  const MAX_SURROUNDING_BYTES = 8192, MAX_TRACKED_IDENTITIES = 2048, MAX_DOCUMENT_INVOCATIONS = 4096;
  const MAX_DEFERRED_ANCHORS = 192, MAX_HEADING_ANCHORS = 24, MAX_HEADING_ANCHOR_TEXT = 2048;
  const MAX_QUERY_BYTES = 256, MAX_ADDRESS_BYTES = 2048, MAX_OWNED_OPTIONS = 64;
  const MAX_LABEL_ATTRIBUTE = 256, MAX_LABELLED_BY = 8, MAX_LABELS = 4;

  const stringify = JSON.stringify, parseJson = JSON.parse;
  const computed = getComputedStyle;
  const apply = Reflect.apply;
  const rectOf = Element.prototype.getBoundingClientRect;
  const hasOwn = Object.hasOwn, keysOf = Object.keys, freeze = Object.freeze, defineProperty = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const isSafe = Number.isSafeInteger;
  const decode64 = atob;
  const getRandom = Crypto.prototype.getRandomValues.bind(crypto);
  const elementAt = Document.prototype.elementFromPoint, shadowElementAt = ShadowRoot.prototype.elementFromPoint;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const MouseEventOf = MouseEvent, PointerEventOf = PointerEvent, KeyboardEventOf = KeyboardEvent;
  const InputEventOf = InputEvent, EventOf = Event, MutationObserverOf = MutationObserver;
  const PerformanceObserverOf = typeof PerformanceObserver === "function" ? PerformanceObserver : null;
  const PromiseOf = Promise, setTimer = setTimeout, clearTimer = clearTimeout, now = performance.now.bind(performance);
  const inputValue = describe(HTMLInputElement.prototype, "value").set;
  const areaValue = describe(HTMLTextAreaElement.prototype, "value").set;
  const WeakMapOf = WeakMap, WeakRefOf = WeakRef, MapOf = Map;
  const media = describe(globalThis, "__calvornRecordMediaV1")?.value;
  const privacy = describe(globalThis, "__calvornPixelPrivacyV1")?.value;

  const ROLES = ["group", "document", "landmark", "heading", "paragraph", "link", "button", "textbox", "password",
    "searchbox", "checkbox", "radio", "combobox", "listbox", "option", "spinbutton", "slider", "tab", "menu_item",
    "dialog", "list", "list_item", "table", "row", "cell_header", "cell", "image", "progress", "status",
    "frame_boundary"];
  const CLICK = 1, FILL = 2, SELECT = 4, PRESS = 8, SCROLL = 16;
  const CHECKED = 1, SELECTED = 2, EXPANDED = 4, DISABLED = 8, REQUIRED = 16, INVALID = 32, FOCUSED = 64;
  // The operations a record offers by role; a disabled record offers none.
  const OPERATIONS = {
    link: CLICK | PRESS, button: CLICK | PRESS, checkbox: CLICK | PRESS, radio: CLICK | PRESS,
    option: CLICK | PRESS, slider: CLICK | PRESS, tab: CLICK | PRESS, menu_item: CLICK | PRESS,
    textbox: CLICK | FILL | PRESS, password: CLICK | FILL | PRESS, searchbox: CLICK | FILL | PRESS,
    spinbutton: CLICK | FILL | PRESS, combobox: CLICK | SELECT | PRESS, listbox: SELECT | PRESS,
  };
  // Containers that scroll by themselves offer scrolling; so does the document when the page is taller or wider
  // than its viewport.
  const SCROLL_ROLES = new Set(["group", "document", "landmark", "list", "table", "listbox"]);
  const scrollsItself = (el) => {
    const style = computed(el);
    const open = (overflow) => overflow === "auto" || overflow === "scroll" || overflow === "overlay";
    return (open(style.overflowY) && el.scrollHeight > el.clientHeight) ||
      (open(style.overflowX) && el.scrollWidth > el.clientWidth);
  };
  const pageScrolls = () => {
    const root = document.scrollingElement;
    return root !== null && (root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth);
  };
  // Where a record's own text goes: its name, its prose text, or nowhere (containers).
  const NAME_SINK = new Set(["heading", "button", "option", "tab", "menu_item", "dialog", "image"]);
  const TEXT_SINK = new Set(["paragraph", "link", "list_item", "cell", "cell_header", "status"]);
  const ARIA = {
    group: "group", figure: "group", radiogroup: "group", toolbar: "group", tablist: "group", tabpanel: "group",
    document: "document", article: "document",
    region: "landmark", navigation: "landmark", main: "landmark", banner: "landmark", complementary: "landmark",
    contentinfo: "landmark", form: "landmark", search: "landmark",
    heading: "heading", paragraph: "paragraph", note: "paragraph", link: "link", button: "button",
    textbox: "textbox", searchbox: "searchbox", checkbox: "checkbox", switch: "checkbox", radio: "radio",
    combobox: "combobox", listbox: "listbox", option: "option", treeitem: "option", spinbutton: "spinbutton",
    slider: "slider", tab: "tab", menuitem: "menu_item", menuitemcheckbox: "menu_item", menuitemradio: "menu_item",
    dialog: "dialog", alertdialog: "dialog", list: "list", tree: "list", feed: "list", menu: "list",
    menubar: "list", listitem: "list_item", table: "table", grid: "table", treegrid: "table", row: "row",
    columnheader: "cell_header", rowheader: "cell_header", cell: "cell", gridcell: "cell", img: "image",
    image: "image", progressbar: "progress", meter: "progress", status: "status", alert: "status", log: "status",
  };
  const LANDMARK_TAGS = { main: "main", nav: "navigation", header: "banner", footer: "contentinfo",
    aside: "complementary" };
  const LANDMARK_ROLES = new Set(["main", "navigation", "banner", "complementary", "contentinfo", "form", "search",
    "region"]);
  const PROSE_TAGS = new Set(["P", "PRE", "BLOCKQUOTE", "DT", "DD"]);
  const SKIPPED_TAGS = new Set(["SCRIPT", "STYLE", "TEMPLATE", "NOSCRIPT", "TITLE", "META", "LINK", "HEAD"]);
  const BUTTON_INPUTS = new Set(["button", "submit", "reset", "image"]);
  const INPUT_ROLES = { checkbox: "checkbox", radio: "radio", range: "slider", number: "spinbutton",
    search: "searchbox" };
  const SCOPE_ROLES = {
    region: new Set(["landmark", "group", "document", "dialog", "list", "table", "list_item", "row", "paragraph"]),
    table: new Set(["table"]),
    frame: new Set(["frame_boundary"]),
  };

  class Fault { constructor(code) { this.code = code; } }
  const fault = (code) => { throw new Fault(code); };

  // ---- text ----------------------------------------------------------------------------------------------------

  const utf8Length = (text) => {
    let bytes = 0;
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) { bytes += 4; ++i; } else bytes += 3;
      } else bytes += 3;
    }
    return bytes;
  };
  // Cut at a code point boundary so that the text stays within `limit` UTF-8 bytes.
  const cutBytes = (text, limit) => {
    let bytes = 0, i = 0;
    while (i < text.length) {
      const c = text.codePointAt(i);
      const size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (bytes + size > limit) break;
      bytes += size;
      i += c >= 0x10000 ? 2 : 1;
    }
    return text.slice(0, i);
  };
  const invisible = (c) => c < 0x20 || (c >= 0x7f && c <= 0x9f) || c === 0xad || c === 0x61c || c === 0x180e ||
    c === 0xfeff || c === 0xe0001 || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
    (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) || (c >= 0xfff9 && c <= 0xfffb) ||
    (c >= 0xe0020 && c <= 0xe007f) || (c >= 0xd800 && c <= 0xdfff);
  // Shown text as one line: white space collapsed, invisible and control code points and lone surrogates left out.
  const clean = (text) => {
    let out = "", space = false;
    for (const ch of String(text ?? "")) {
      const c = ch.codePointAt(0);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0c || c === 0xa0) { space = out !== ""; continue; }
      if (invisible(c)) continue;
      if (space) { out += " "; space = false; }
      out += ch;
    }
    return out;
  };
  // A live field value is taken only as it is: no carriage return, lone surrogate or invisible code point.
  const validValue = (text) => {
    for (const ch of text) {
      const c = ch.codePointAt(0);
      if (c === 0x09 || c === 0x0a) continue;
      if (invisible(c)) return false;
    }
    return true;
  };

  const PEM = /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----/;
  const SCHEME_TOKEN = /\b(?:bearer|basic)\s+[A-Za-z0-9._~+\/=-]{12,}/i;
  const KEY_PREFIXES = /(?:^|[^A-Za-z0-9_.-])(?:sk_live_|sk_test_|rk_live_|rk_test_|whsec_|AKIA|ASIA|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|gldt-|xox[abprs]-|AIza|ya29\.|sk-|sk-ant-|npm_|pypi-|SG\.|hf_|shpat_|shpss_|dop_v1_|sq0atp-|EAAC)[A-Za-z0-9_.-]{4,}/;
  const JWT = /[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/g;
  const looksLikeJwt = (text) => {
    for (const match of text.matchAll(JWT)) {
      const head = match[0].split(".")[0];
      try {
        const json = decode64(head.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((head.length + 3) % 4));
        const value = parseJson(json);
        if (value !== null && typeof value === "object" && !Array.isArray(value)) return true;
      } catch (e) { /* not a token */ }
    }
    return false;
  };
  const looksSecret = (text) => {
    const trimmed = String(text ?? "").trim();
    if (trimmed.length < 8) return false;
    return PEM.test(trimmed) || SCHEME_TOKEN.test(trimmed) || KEY_PREFIXES.test(trimmed) || looksLikeJwt(trimmed);
  };
  const CREDENTIAL = /pass(?:word|code|wd)|one[-_ ]?time|\botp\b|verification|security[-_ ]?code|api[-_ ]?key|access[-_ ]?token|secret|private[-_ ]?key|card[-_ ]?number|cc-number|cc-csc|\bcvc\b|\bcvv\b|card security|kennwort|passwort/i;
  const SENSITIVE = /email|tel|name|address|postal|cc-/i;
  const CODE_FIELD = /\b(?:code|otp|pin)\b|one-time-code/i;

  // ---- elements ------------------------------------------------------------------------------------------------

  const styleOf = (el) => computed(el);
  const viewportBox = () => ({ left: 0, top: 0, right: innerWidth, bottom: innerHeight, width: innerWidth,
    height: innerHeight });
  const boxOf = (el) => apply(rectOf, el, []);
  const attr = (el, name, limit) => {
    const value = el.getAttribute(name);
    return value === null ? "" : String(value).slice(0, limit);
  };
  const textOfNode = (node, limit) => clean(String(node.textContent ?? "").slice(0, limit * 2));
  // The author-given name: labelled-by targets, aria-label, label elements, then the element's own attributes.
  const authorName = (el) => {
    const ids = attr(el, "aria-labelledby", MAX_LABEL_ATTRIBUTE).split(/\s+/).filter(Boolean).slice(0, MAX_LABELLED_BY);
    const parts = [];
    for (const id of ids) {
      const target = el.ownerDocument.getElementById(id);
      if (target) parts.push(textOfNode(target, MAX_NAME_BYTES));
    }
    let name = clean(parts.join(" "));
    if (!name) name = clean(attr(el, "aria-label", MAX_NAME_BYTES));
    if (!name && el.labels) {
      const labels = [];
      for (let i = 0; i < el.labels.length && i < MAX_LABELS; ++i) labels.push(textOfNode(el.labels[i], MAX_NAME_BYTES));
      name = clean(labels.join(" "));
    }
    if (!name && el.tagName === "IMG") name = clean(attr(el, "alt", MAX_NAME_BYTES));
    if (!name && el.tagName === "INPUT" && BUTTON_INPUTS.has(el.type)) name = clean(el.value || attr(el, "alt", MAX_NAME_BYTES));
    if (!name) name = clean(attr(el, "placeholder", MAX_NAME_BYTES) || attr(el, "title", MAX_NAME_BYTES));
    return name;
  };
  const isTextField = (role) => role === "textbox" || role === "password" || role === "searchbox" ||
    role === "spinbutton" || role === "combobox";
  // A credential field: its metadata mentions a secret. Metadata past the bounds counts as a credential.
  const credentialField = (el, role, name) => {
    if (role === "password" || (el.tagName === "INPUT" && el.type === "password")) return true;
    for (const key of ["autocomplete", "name", "id"]) {
      const value = el.getAttribute(key);
      if (value !== null && value.length > MAX_LABEL_ATTRIBUTE) return true;
      if (value !== null && CREDENTIAL.test(value)) return true;
    }
    for (const key of ["aria-label", "placeholder", "title"]) {
      const value = el.getAttribute(key);
      if (value !== null && utf8Length(value) > MAX_NAME_BYTES) return true;
      if (value !== null && CREDENTIAL.test(value)) return true;
    }
    return CREDENTIAL.test(name);
  };
  const sensitiveField = (el) => SENSITIVE.test(attr(el, "autocomplete", MAX_LABEL_ATTRIBUTE));

  const ownText = (el, limit) => {
    let count = 0;
    for (let child = el.firstChild; child && count < limit; child = child.nextSibling, ++count) {
      if (child.nodeType === 3 && clean(child.data) !== "") return true;
    }
    return false;
  };
  const isBlock = (style) => style.display !== "inline" && style.display !== "contents";
  const headingLevel = (el) => {
    const level = Number.parseInt(el.getAttribute("aria-level") ?? "", 10);
    return level >= 1 && level <= 6 ? level : 2;
  };

  // The record an element makes, first rule that matches: {r, lm, l, noOps} or null (no record, children walked)
  // or "skip" (subtree left out).
  const classify = (el, style) => {
    const tag = el.tagName;
    if (tag === "IFRAME" || tag === "FRAME") return { r: "frame_boundary" };
    if (tag === "INPUT" && el.type === "hidden") return "skip";
    if (tag === "INPUT" && el.type === "password") return { r: "password" };
    const roleAttr = el.getAttribute("role");
    if (roleAttr) {
      for (const token of roleAttr.toLowerCase().split(/\s+/)) {
        if (token === "none" || token === "presentation") return null;
        const role = ARIA[token];
        if (!role) continue;
        const record = { r: role };
        if (role === "landmark") record.lm = token;
        if (role === "heading") record.l = headingLevel(el);
        return record;
      }
    }
    if (el.isContentEditable && (!el.parentElement || !el.parentElement.isContentEditable)) return { r: "textbox" };
    if ((tag === "DIV" || tag === "SPAN") && (el.getAttribute("tabindex") === "0" || el.getAttribute("tabindex") === "-1") &&
        (el.getAttribute("aria-disabled") === "true" || el.getAttribute("aria-disabled") === "false")) {
      return { r: "button" };
    }
    if ((tag === "DIV" || tag === "SPAN") && style.cursor === "pointer" && ownText(el, 8) &&
        !el.parentElement?.closest("a[href],button,[role=button],[role=link],label,summary")) {
      return { r: "button" };
    }
    if (tag === "VIDEO" || tag === "CANVAS" || tag === "svg") return { r: "image", leaf: true };
    if (tag === "FIELDSET" || tag === "DETAILS") return { r: "group" };
    if (tag === "HTML" || tag === "BODY") return ownText(el, 8) ? { r: "paragraph" } : null;
    if (tag === "DIV") return ownText(el, 8) ? { r: "paragraph" } : null;
    if (tag === "FORM" || tag === "SECTION") {
      if (authorName(el)) return { r: "landmark", lm: tag === "FORM" ? "form" : "region" };
      return tag === "FORM" ? { r: "group" } : (ownText(el, 8) ? { r: "paragraph" } : null);
    }
    if (tag === "FIGURE") return { r: "group" };
    if (tag === "ARTICLE") return { r: "document" };
    if (hasOwn(LANDMARK_TAGS, tag.toLowerCase())) return { r: "landmark", lm: LANDMARK_TAGS[tag.toLowerCase()] };
    if (/^H[1-6]$/.test(tag)) return { r: "heading", l: Number(tag[1]) };
    if (PROSE_TAGS.has(tag)) return { r: "paragraph" };
    if (tag === "A") return el.hasAttribute("href") ? { r: "link" } : (ownText(el, 8) && isBlock(style) ? { r: "paragraph" } : null);
    if (tag === "BUTTON" || tag === "SUMMARY") return { r: "button" };
    if (tag === "INPUT") {
      const type = el.type;
      if (BUTTON_INPUTS.has(type)) return { r: "button" };
      if (hasOwn(INPUT_ROLES, type)) return { r: INPUT_ROLES[type] };
      if (type === "file") return { r: "button", noOps: true };
      return { r: "textbox" };
    }
    if (tag === "TEXTAREA") return { r: "textbox" };
    if (tag === "SELECT") return { r: el.multiple || el.size > 1 ? "listbox" : "combobox" };
    if (tag === "OPTION") return { r: "option" };
    if (tag === "DIALOG") return { r: "dialog" };
    if (tag === "UL" || tag === "OL" || tag === "MENU") return { r: "list" };
    if (tag === "LI") return { r: "list_item" };
    if (tag === "TABLE") return { r: "table" };
    if (tag === "TR") return { r: "row" };
    if (tag === "TH") return { r: "cell_header" };
    if (tag === "TD") return { r: "cell" };
    if (tag === "IMG") return { r: "image", leaf: true };
    if (tag === "PROGRESS" || tag === "METER") return { r: "progress" };
    if (tag === "OUTPUT") return { r: "status" };
    return ownText(el, 8) && isBlock(style) ? { r: "paragraph" } : null;
  };

  // ---- node keys -----------------------------------------------------------------------------------------------

  const keyOfNode = new WeakMapOf();
  const tracked = new MapOf();  // key -> {ref, g}
  let nextKey = 1;
  const inDocument = (node) => node === document || (node.isConnected && node.ownerDocument === document);
  const sweep = (generation) => {
    for (const [key, entry] of tracked) {
      const node = entry.ref.deref();
      if (!node || !inDocument(node) || entry.g < generation - 1) tracked.delete(key);
    }
  };
  const keyFor = (node, generation) => {
    let key = keyOfNode.get(node);
    const entry = key === undefined ? undefined : tracked.get(key);
    if (entry) { if (entry.g < generation) entry.g = generation; return key; }
    if (tracked.size >= MAX_TRACKED_IDENTITIES) sweep(generation);
    if (tracked.size >= MAX_TRACKED_IDENTITIES) fault("identity_exhausted");
    if (key === undefined) { key = nextKey++; keyOfNode.set(node, key); }
    tracked.set(key, { ref: new WeakRefOf(node), g: generation });
    return key;
  };
  const resolveKey = (key) => {
    const node = tracked.get(key)?.ref.deref();
    return node && inDocument(node) ? node : null;
  };
  // A key that the observation numbered `generation` gave out and whose node is still in the document.
  const resolveKeyAt = (key, generation) => {
    const entry = tracked.get(key);
    if (!entry || entry.g < generation) return null;
    const node = entry.ref.deref();
    return node && inDocument(node) ? node : null;
  };

  // Approval identities: one number per actionable element for the document's life, under a nonce of the
  // document, so that an approval given to one element never opens another that took its place.
  const MAX_APPROVAL_IDENTITIES = 2048;
  const approvalNonce = (() => {
    const bytes = new Uint8Array(16);
    do { getRandom(bytes); } while (bytes.every((b) => b === 0));
    let hex = "";
    for (const b of bytes) hex += (b < 16 ? "0" : "") + b.toString(16);
    return hex;
  })();
  const approvalOfNode = new WeakMapOf();
  let nextApproval = 1;
  const approvalFor = (el) => {
    const known = approvalOfNode.get(el);
    if (known !== undefined) return known;
    if (nextApproval > MAX_APPROVAL_IDENTITIES) return 0;
    approvalOfNode.set(el, nextApproval);
    return nextApproval++;
  };

  // ---- requests ------------------------------------------------------------------------------------------------

  const exactKeys = (object, wanted, optional = []) => {
    if (object === null || typeof object !== "object" || Array.isArray(object)) return false;
    const keys = keysOf(object);
    for (const key of wanted) if (!hasOwn(object, key)) return false;
    for (const key of keys) if (!wanted.includes(key) && !optional.includes(key)) return false;
    return true;
  };
  const positive = (value) => isSafe(value) && value > 0;
  const within = (value, low, high) => isSafe(value) && value >= low && value <= high;
  const validQuery = (q) => {
    if (typeof q !== "string") return false;
    const bytes = utf8Length(q);
    if (bytes < 1 || bytes > MAX_QUERY_BYTES || q.trim() === "" || !validValue(q) || /[\t\n]/.test(q)) return false;
    return !looksSecret(q);
  };
  // The request as JSON within its size, or null.
  const parseRequest = (encoded) => {
    if (utf8Length(encoded) > MAX_REQUEST_BYTES) return null;
    try { return parseJson(encoded); } catch (e) { return null; }
  };
  const readRequest = (request) => {
    if (!exactKeys(request, ["v", "i", "g", "s", "b"])) return null;
    if (request.v !== PROTOCOL_VERSION || !positive(request.i) || !positive(request.g)) return null;
    const b = request.b;
    if (!exactKeys(b, ["n", "t", "w", "x", "geo"], ["lu"])) return null;
    if (!within(b.n, 1, MAX_NODES) || !within(b.t, 1, MAX_TEXT_BYTES) || !within(b.w, MIN_WIRE_BYTES, MAX_WIRE_BYTES) ||
        !within(b.x, b.n, MAX_VISITED_NODES) || typeof b.geo !== "boolean" || (hasOwn(b, "lu") && b.lu !== true)) {
      return null;
    }
    const s = request.s;
    if (s === null || typeof s !== "object") return null;
    switch (s.k) {
      case "initial": if (!exactKeys(s, ["k"])) return null; break;
      case "region": case "subtree": case "table": case "frame":
        if (!exactKeys(s, ["k", "a"]) || !positive(s.a)) return null;
        break;
      case "text_search":
        if (!exactKeys(s, ["k", "a", "q"]) || !positive(s.a) || !validQuery(s.q)) return null;
        break;
      case "surrounding_text":
        if (!exactKeys(s, ["k", "a", "p", "n"]) || !positive(s.a) || !within(s.p, 0, MAX_SURROUNDING_BYTES) ||
            !within(s.n, 0, MAX_SURROUNDING_BYTES) || s.p + s.n < 1 || s.p + s.n > MAX_SURROUNDING_BYTES) {
          return null;
        }
        break;
      default: return null;
    }
    return request;
  };

  // ---- the walk ------------------------------------------------------------------------------------------------

  class Walk {
    constructor(request) {
      this.request = request;
      this.budget = request.b;
      this.records = [];
      this.entries = [];  // the DOM node and facts of each record, for the media rows
      this.textBytes = 0;
      this.visited = 0;
      this.completeness = "complete";
      this.stopped = false;
      this.deferred = [];
      this.headings = [];
      this.viewport = { w: innerWidth, h: innerHeight };
      this.focused = document.activeElement;
      this.probe = request.probe === true;
    }
    limit(word) {
      if (this.completeness === "complete") this.completeness = word;
    }
    visit() {
      if (this.visited >= this.budget.x) { this.limit("inspection_limit"); this.stopped = true; return false; }
      ++this.visited;
      return true;
    }
    // Charges `text` against the snapshot's text budget and the field's own limit; the text kept or null.
    charge(text, fieldLimit, record) {
      if (!text) return null;
      let kept = text;
      if (utf8Length(kept) > fieldLimit) { kept = cutBytes(kept, fieldLimit); record.fc = false; this.limit("field_limit"); }
      const left = this.budget.t - this.textBytes;
      const bytes = utf8Length(kept);
      if (bytes > left) {
        this.limit("text_limit");
        if (left <= 0) return null;
        kept = cutBytes(kept, left);
        record.fc = false;
      }
      this.textBytes += utf8Length(kept);
      return kept === "" ? null : kept;
    }
    inViewport(box) {
      return box.right > 0 && box.bottom > 0 && box.left < this.viewport.w && box.top < this.viewport.h;
    }
    depthOf(parent) { return parent < 0 ? -1 : this.entries[parent].depth; }
    // Adds one record under `parent` (an index, or -1 for a root); its index, or -1 when the budget ended.
    add(node, shape, parent, box) {
      if (this.stopped) return -1;
      if (this.records.length >= this.budget.n) { this.limit("node_limit"); this.stopped = true; return -1; }
      const depth = this.depthOf(parent) + 1;
      if (depth > MAX_TREE_DEPTH) { this.limit("depth_limit"); return -1; }
      const generation = this.request.g;
      const record = { k: this.probe ? 0 : keyFor(node, generation) };
      if (parent >= 0) record.p = parent;
      record.r = shape.r;
      if (shape.lm) record.lm = shape.lm;
      if (shape.r === "heading") record.l = shape.l ?? 2;
      const entry = { node, record, depth, box, secret: false, sink: shape.r === "document" ? "none" :
        NAME_SINK.has(shape.r) ? "name" : TEXT_SINK.has(shape.r) ? "text" : "none", name: "", text: "" };
      if (node.nodeType === 1) this.describeElement(node, shape, record, entry);
      else if (node === document) {
        const title = clean(document.title);
        if (title) record.n = this.charge(title, MAX_NAME_BYTES, record) ?? undefined;
        if (record.n === undefined) delete record.n;
        if (pageScrolls()) record.o = SCROLL;
      }
      if (box && this.budget.geo) {
        const clamp = (v, low) => Math.max(low, Math.min(1000000, Math.round(v)));
        record.b = { x: clamp(box.left, -1000000), y: clamp(box.top, -1000000), w: clamp(box.width, 0),
          h: clamp(box.height, 0) };
      }
      this.records.push(record);
      this.entries.push(entry);
      return this.records.length - 1;
    }
    describeElement(el, shape, record, entry) {
      const role = shape.r;
      const name = authorName(el);
      entry.authorName = name !== "";
      let secret = false, sensitive = false;
      if (isTextField(role) || el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
        secret = credentialField(el, role, name);
        sensitive = !secret && sensitiveField(el);
      }
      if (name) {
        if (looksSecret(name)) { record.n = "[redacted]"; secret = true; }
        else { const kept = this.charge(name, MAX_NAME_BYTES, record); if (kept) record.n = kept; }
      }
      let states = 0;
      const checked = el.getAttribute("aria-checked") === "true" || ((role === "checkbox" || role === "radio") && el.checked === true);
      if (checked) states |= CHECKED;
      if (el.getAttribute("aria-selected") === "true" || (el.tagName === "OPTION" && el.selected)) states |= SELECTED;
      if (el.getAttribute("aria-expanded") === "true" || (el.tagName === "DETAILS" && el.open)) states |= EXPANDED;
      const disabled = el.getAttribute("aria-disabled") === "true" || el.disabled === true ||
        (el.closest && el.closest("fieldset:disabled") !== null && "disabled" in el);
      if (disabled) states |= DISABLED;
      if (el.required === true || el.getAttribute("aria-required") === "true") states |= REQUIRED;
      if (el.getAttribute("aria-invalid") === "true") states |= INVALID;
      if (el === this.focused) states |= FOCUSED;
      if (states) record.s = states;
      let operations = disabled || shape.noOps ? 0 : (OPERATIONS[role] ?? 0);
      if (!disabled && SCROLL_ROLES.has(role) && scrollsItself(el)) operations |= SCROLL;
      if (operations) record.o = operations;
      if ((operations & (CLICK | FILL | SELECT | PRESS)) !== 0 && !this.probe) {
        const identity = approvalFor(el);
        if (identity) record.ai = identity;
      }
      // Values.
      if (role === "password" || (secret && isTextField(role))) {
        record.v = { k: "redacted" };
      } else if (role === "checkbox" || role === "radio") {
        record.v = { k: "boolean", value: checked };
      } else if (role === "combobox" || role === "listbox") {
        if (el.tagName === "SELECT" && el.selectedIndex >= 0) record.v = { k: "ordinal", value: Math.min(65535, el.selectedIndex) };
      } else if (role === "slider" || role === "progress") {
        const number = Number(el.value ?? el.getAttribute("aria-valuenow"));
        if (Number.isFinite(number)) record.v = { k: "ordinal", value: Math.max(0, Math.min(65535, Math.round(number))) };
      } else if ((role === "textbox" || role === "searchbox" || role === "spinbutton") &&
                 (el.tagName === "INPUT" || el.tagName === "TEXTAREA")) {
        const value = String(el.value ?? "");
        // An empty text is still a value where the field can be filled: the fill's check compares with it.
        if (value === "" && (operations & FILL) !== 0) record.v = { k: "text", value };
        if (value !== "") {
          if (!validValue(value) || utf8Length(value) > MAX_VALUE_BYTES || this.textBytes + utf8Length(value) > this.budget.t) {
            record.v = { k: "redacted" };
          } else if (looksSecret(value)) {
            record.v = { k: "redacted" };
            secret = true;
          } else {
            this.textBytes += utf8Length(value);
            record.v = { k: "text", value };
          }
        }
      }
      if (secret) record.q = "secret";
      else if (sensitive) record.q = "sensitive";
      entry.secret = secret;
      entry.sensitive = sensitive;
      // Addresses.
      if (role === "link" && el.href !== undefined) entry.address = String(el.href);
      if (role === "image" && el.tagName === "IMG") entry.image = String(el.currentSrc || el.src || "");
    }
    // Ends a record: its collected text and its addresses go in, secrets come out.
    finish(index) {
      const entry = this.entries[index];
      const record = entry.record;
      if (entry.sink === "name" && !entry.authorName && entry.text) {
        const text = clean(entry.text);
        if (looksSecret(text)) { record.n = "[redacted]"; entry.secret = true; }
        else { const kept = this.charge(text, MAX_NAME_BYTES, record); if (kept) record.n = kept; }
      } else if (entry.sink === "text" && entry.text) {
        const text = clean(entry.text);
        if (looksSecret(text)) { record.t = "[redacted]"; entry.secret = true; }
        else { const kept = this.charge(text, MAX_NODE_TEXT_BYTES, record); if (kept) record.t = kept; }
      }
      if (entry.secret) {
        record.q = "secret";
        if (record.n !== undefined && record.n !== "[redacted]" && looksSecret(record.n)) record.n = "[redacted]";
      }
      const keep = (address) => {
        if (!address || entry.secret || entry.sensitive) return null;
        if (!/^https?:\/\//i.test(address) || utf8Length(address) > MAX_ADDRESS_BYTES || address.includes("@")) return null;
        if (!this.budget.lu && /[?#]/.test(address)) return null;
        return address;
      };
      const u = keep(entry.address), m = keep(entry.image);
      if (u && record.r === "link") { const kept = this.charge(u, MAX_ADDRESS_BYTES, {}); if (kept === u) record.u = u; }
      if (m && record.r === "image") { const kept = this.charge(m, MAX_ADDRESS_BYTES, {}); if (kept === m) record.m = m; }
    }
    feedText(index, data) {
      if (index < 0) return;
      const entry = this.entries[index];
      if (entry.sink === "none" || entry.text.length > MAX_NODE_TEXT_BYTES * 2) return;
      entry.text += data;
    }
    // Depth-first walk from `list` (in order) under record `parent`. `anywhere` admits records off the viewport.
    walkNodes(list, parent, anywhere) {
      const stack = [];
      const pushChildren = (node, into) => {
        const children = childrenOf(node);
        for (let i = children.length - 1; i >= 0; --i) stack.push({ node: children[i], parent: into });
      };
      for (let i = list.length - 1; i >= 0; --i) stack.push({ node: list[i], parent });
      while (stack.length > 0 && !this.stopped) {
        const item = stack.pop();
        if (item.close !== undefined) { this.finish(item.close); continue; }
        const node = item.node;
        if (!this.visit()) break;
        if (node.nodeType === 3) { this.feedText(item.parent, node.data); continue; }
        if (node.nodeType !== 1) continue;
        const el = node;
        if (SKIPPED_TAGS.has(el.tagName) || el.hasAttribute("hidden") || el.hasAttribute("inert") ||
            el.getAttribute("aria-hidden") === "true") {
          continue;
        }
        const style = styleOf(el);
        if (style.display === "none") continue;
        const shape = classify(el, style);
        if (shape === "skip") continue;
        if (shape === null || style.visibility === "hidden" || style.visibility === "collapse") {
          if (el.tagName !== "SELECT") pushChildren(el, item.parent);
          continue;
        }
        const box = boxOf(el);
        if (box.width <= 0 && box.height <= 0) { pushChildren(el, item.parent); continue; }
        const always = anywhere || shape.r === "dialog" || shape.r === "landmark" || el === this.focused;
        if (!always && !this.inViewport(box)) {
          this.deferAnchor(el, shape, item.parent);
          continue;
        }
        const index = this.add(el, shape, item.parent, box);
        if (index < 0) { if (this.stopped) break; continue; }
        stack.push({ close: index });
        if (el.tagName === "SELECT") { this.addOptions(el, index); continue; }
        if (shape.leaf || shape.r === "frame_boundary" || el.tagName === "TEXTAREA" || el.tagName === "INPUT") continue;
        pushChildren(el, index);
      }
      // Records left open when the budget ended still get their text.
      while (stack.length > 0) {
        const item = stack.pop();
        if (item.close !== undefined) this.finish(item.close);
      }
    }
    addOptions(select, index) {
      const options = select.options;
      for (let i = 0; i < options.length && i < MAX_OWNED_OPTIONS && !this.stopped; ++i) {
        const option = options[i];
        const at = this.add(option, { r: "option" }, index, null);
        if (at < 0) break;
        this.entries[at].text = option.text;
        this.finish(at);
      }
    }
    // Records off the viewport wait as anchors; a run of such siblings under one parent is one anchor.
    deferAnchor(el, shape, parent) {
      if (shape.r === "heading" || shape.r === "button" && el.tagName === "SUMMARY") {
        if (this.headings.length < MAX_HEADING_ANCHORS) this.headings.push({ el, shape, parent });
        return;
      }
      const last = this.deferred[this.deferred.length - 1];
      if (last && last.parent === parent && last.els[last.els.length - 1].nextElementSibling === el) {
        last.els.push(el);
        return;
      }
      if (this.deferred.length < MAX_DEFERRED_ANCHORS) this.deferred.push({ parent, els: [el] });
    }
    walkDeferred() {
      const main = document.querySelector("main,[role=main]");
      const anchors = main ? this.deferred.filter((a) => main.contains(a.els[0])).concat(
        this.deferred.filter((a) => !main.contains(a.els[0]))) : this.deferred;
      for (const anchor of anchors) {
        if (this.stopped) return;
        this.walkNodes(anchor.els, anchor.parent, true);
      }
      let extra = 0;
      for (const heading of this.headings) {
        if (this.stopped) return;
        const before = this.textBytes;
        const index = this.add(heading.el, heading.shape, heading.parent, boxOf(heading.el));
        if (index < 0) return;
        this.entries[index].text = heading.el.textContent ?? "";
        this.finish(index);
        extra += this.textBytes - before;
        if (extra > MAX_HEADING_ANCHOR_TEXT) return;
      }
    }
  }

  // The observation: the scope's root, the walk, and the wire within its budget.
  const observe = (request) => {
    const state = document.readyState;
    if (state !== "interactive" && state !== "complete") fault("document_loading");
    sweep(request.g);
    const walk = new Walk(request);
    const scope = request.s;
    if (scope.k === "initial") {
      const modal = document.querySelector("dialog:modal");
      const root = walk.add(document, { r: "document" }, -1, viewportBox());
      if (modal) walk.walkNodes([modal], root, false);
      else walk.walkNodes(childrenOf(document), root, false);
      walk.finish(root);
      walk.walkDeferred();
    } else {
      const anchor = resolveKey(scope.a);
      if (!anchor || anchor.nodeType !== 1) fault("anchor_missing");
      const style = styleOf(anchor);
      const box = boxOf(anchor);
      if (style.display === "none" || style.visibility === "hidden" || (box.width <= 0 && box.height <= 0)) {
        fault("anchor_missing");
      }
      const shape = classify(anchor, style);
      if (!shape || shape === "skip") fault("anchor_missing");
      const fits = SCOPE_ROLES[scope.k];
      if (fits && !fits.has(shape.r)) fault("unsupported_scope");
      const root = walk.add(anchor, shape, -1, box);
      if (scope.k === "frame") {
        walk.limit("scope_boundary");
      } else if (scope.k === "text_search") {
        collectMatches(walk, anchor, root, scope.q);
      } else if (scope.k === "surrounding_text") {
        collectSurrounding(walk, anchor, root, scope.p, scope.n);
      } else {
        walk.walkNodes(childrenOf(anchor), root, true);
      }
      walk.finish(root);
    }
    return encode(request, walk);
  };

  const childrenOf = (node) => {
    const out = [];
    const host = node.shadowRoot ?? node;
    for (let child = host.firstChild; child; child = child.nextSibling) out.push(child);
    return out;
  };

  // The text-bearing records below `anchor` (document order, within the visit budget), each hung under the anchor.
  const proseBelow = (walk, anchor) => {
    const found = [];
    const stack = childrenOf(anchor).reverse();
    while (stack.length > 0) {
      const node = stack.pop();
      if (!walk.visit()) break;
      if (node.nodeType !== 1 || SKIPPED_TAGS.has(node.tagName) || node.getAttribute("aria-hidden") === "true" ||
          node.hasAttribute("hidden")) continue;
      const style = styleOf(node);
      if (style.display === "none") continue;
      const shape = classify(node, style);
      if (shape && shape !== "skip" && (TEXT_SINK.has(shape.r) || shape.r === "heading")) {
        found.push({ node, shape });
        continue;
      }
      const children = childrenOf(node);
      for (let i = children.length - 1; i >= 0; --i) stack.push(children[i]);
    }
    return found;
  };
  const addProse = (walk, item, parent) => {
    const index = walk.add(item.node, item.shape, parent, boxOf(item.node));
    if (index < 0) return -1;
    walk.entries[index].text = item.node.textContent ?? "";
    walk.finish(index);
    return index;
  };
  const collectMatches = (walk, anchor, root, query) => {
    const wanted = clean(query).toLowerCase();
    for (const item of proseBelow(walk, anchor)) {
      if (walk.stopped) return;
      if (clean(item.node.textContent ?? "").toLowerCase().includes(wanted)) addProse(walk, item, root);
    }
  };
  const collectSurrounding = (walk, anchor, root, before, after) => {
    const all = proseBelow(walk, document.body ?? document.documentElement);
    let at = all.findIndex((item) => item.node === anchor || anchor.contains(item.node) || item.node.contains(anchor));
    if (at < 0) {
      at = all.findIndex((item) => (anchor.compareDocumentPosition(item.node) & 4) !== 0);
      if (at < 0) at = all.length;
    }
    const picked = [];
    let left = before;
    for (let i = at - 1; i >= 0 && left > 0; --i) {
      picked.unshift(all[i]);
      left -= utf8Length(clean(all[i].node.textContent ?? ""));
    }
    left = after;
    for (let i = at; i < all.length && left > 0; ++i) {
      if (all[i].node === anchor) continue;
      picked.push(all[i]);
      left -= utf8Length(clean(all[i].node.textContent ?? ""));
    }
    for (const item of picked) if (addProse(walk, item, root) < 0) return;
  };

  // The wire: records while they fit "w", then the media rows when they still fit.
  const encode = (request, walk) => {
    const budget = request.b.w;
    const samples = takeSamples(request);
    const head = (word) => '{"v":' + WIRE_VERSION + ',"i":' + request.i + ',"g":' + request.g + ',"c":' + stringify(word) +
      samples + ',"ap":' + stringify(approvalNonce) + ',"n":[';
    const reserve = utf8Length(head("inspection_limit")) + 2;
    const parts = [];
    let used = reserve;
    let cut = false;
    for (const record of walk.records) {
      const text = stringify(record);
      const size = utf8Length(text) + (parts.length > 0 ? 1 : 0);
      if (used + size > budget) { cut = true; break; }
      parts.push(text);
      used += size;
    }
    if (parts.length === 0) fault("output_limit");
    const word = cut ? "wire_limit" : walk.completeness;
    let wire = head(word) + parts.join(",") + "]";
    if (media && !cut) {
      let rows = [];
      try {
        const kept = walk.entries.slice(0, parts.length).map((entry) => ({
          key: entry.record.k, role: entry.record.r, node: entry.node, rect: entry.box, secret: entry.secret,
          name: entry.record.n ?? "", text: entry.record.t ?? "", parent: entry.record.p,
        }));
        rows = media.evidence(kept, request.i, request.g, helpers) ?? [];
      } catch (e) { rows = []; }
      if (rows.length > 0) {
        const tail = ',"m":' + stringify(rows);
        if (utf8Length(wire) + utf8Length(tail) + 1 <= budget) wire += tail;
      }
    }
    wire += "}";
    if (utf8Length(wire) > budget) fault("output_limit");
    lastObservation = { i: request.i, g: request.g };
    return wire;
  };

  // ---- secrets for the probe and the media recorder --------------------------------------------------------------

  const secretTest = (element, text) => {
    if (text !== null && text !== undefined && looksSecret(text)) return true;
    if (!element || element.nodeType !== 1) return false;
    const tag = element.tagName;
    if (tag !== "INPUT" && tag !== "TEXTAREA" && !element.isContentEditable) return false;
    if (tag === "INPUT" && element.type === "password") return true;
    const name = authorName(element);
    if (credentialField(element, "textbox", name)) return true;
    if (tag === "INPUT" && element.maxLength === 1) return true;
    const meta = [attr(element, "autocomplete", MAX_LABEL_ATTRIBUTE), attr(element, "name", MAX_LABEL_ATTRIBUTE),
      attr(element, "id", MAX_LABEL_ATTRIBUTE), name].join(" ");
    return CODE_FIELD.test(meta);
  };
  const helpers = freeze({ clean, utf8Length, looksSecret, authorName, boxOf, styleOf });
  const probeWith = (publicOnly) => {
    if (!privacy) return stringify({ v: 1, r: 0, c: false, w: 0, h: 0, x: 0, y: 0 });
    return privacy.probe(secretTest, publicOnly);
  };

  // ---- actions -------------------------------------------------------------------------------------------------

  const MAX_ACTION_TEXT_BYTES = 4096, MAX_QUIET_CEILING = 5000, SETTLE_QUIET_MILLIS = 200;
  const MAX_ACTION_DESCRIPTOR_NODES = 128, MAX_ACTION_DESCRIPTOR_TEXT_BYTES = 4096;
  const MAX_ACTION_DESCRIPTOR_WIRE_BYTES = 16384, MAX_ACTION_DESCRIPTOR_VISITED_NODES = 2048;
  const MAX_DIALOG_SAMPLE_NODES = 16384, MAX_DIALOG_SAMPLE_DIALOGS = 16;
  const MAX_RECT = 1000000, MAX_SCROLL_OFFSET = 1000000000;
  const KIND_BITS = { click: CLICK, fill: FILL, select: SELECT, press: PRESS, scroll: SCROLL };
  // name: [DOM key, code, Windows virtual key]
  const PRESS_KEYS = {
    enter: ["Enter", "Enter", 13], escape: ["Escape", "Escape", 27], space: [" ", "Space", 32], tab: ["Tab", "Tab", 9],
    arrow_up: ["ArrowUp", "ArrowUp", 38], arrow_down: ["ArrowDown", "ArrowDown", 40],
    arrow_left: ["ArrowLeft", "ArrowLeft", 37], arrow_right: ["ArrowRight", "ArrowRight", 39],
    home: ["Home", "Home", 36], end: ["End", "End", 35], page_up: ["PageUp", "PageUp", 33],
    page_down: ["PageDown", "PageDown", 34], backspace: ["Backspace", "Backspace", 8], delete: ["Delete", "Delete", 46],
  };
  const DIRECTIONS = new Set(["up", "down", "left", "right"]);
  const AMOUNTS = new Set(["line", "half_page", "page", "into_view"]);
  const SENSITIVITY_CODES = { sensitive: 2, secret: 3 };
  const VALUE_KINDS = { text: 1, redacted: 2, boolean: 3, ordinal: 4 };

  const validDescriptor = (d) => {
    if (!exactKeys(d, ["r", "o", "q", "s", "n", "vk", "vt", "vo", "vb"], ["a"])) return false;
    if (hasOwn(d, "a") && !within(d.a, 1, 6)) return false;
    if (!within(d.r, 1, ROLES.length) || !within(d.o, 0, 31) || !within(d.q, 1, 3) || !within(d.s, 0, 127)) return false;
    if (d.n !== null && (typeof d.n !== "string" || d.n.length > 2048)) return false;
    if (!within(d.vk, 0, 4) || !within(d.vo, 0, 65535) || typeof d.vb !== "boolean") return false;
    if (d.vk === 1) return typeof d.vt === "string" && utf8Length(d.vt) <= MAX_VALUE_BYTES;
    return d.vt === null;
  };
  const validFillText = (z) => typeof z === "string" && utf8Length(z) <= MAX_ACTION_TEXT_BYTES && validValue(z);
  const readAction = (request) => {
    if (!exactKeys(request, ["v", "o", "a", "i", "g", "t", "r", "k", "e", "p", "z", "f", "of"],
                   ["ap", "sc", "u", "q", "pk"])) {
      return null;
    }
    const a = request;
    if (a.v !== PROTOCOL_VERSION || a.o !== "action_execute" || !positive(a.a) || !positive(a.i) || !positive(a.g) ||
        !positive(a.t) || !ROLES.includes(a.r) || !hasOwn(KIND_BITS, a.k)) {
      return null;
    }
    const e = a.e;
    if (!exactKeys(e, ["x", "y", "w", "h"]) || !within(e.x, -MAX_RECT, MAX_RECT) || !within(e.y, -MAX_RECT, MAX_RECT) ||
        !within(e.w, 1, MAX_RECT) || !within(e.h, 1, MAX_RECT)) {
      return null;
    }
    const select = a.k === "select";
    if (!isSafe(a.p) || a.p < 0 || (a.p > 0) !== select) return null;
    if (a.k === "fill" ? !validFillText(a.z) : a.z !== null) return null;
    if (!validDescriptor(a.f) || (select ? !validDescriptor(a.of) : a.of !== null)) return null;
    if (hasOwn(a, "ap")) {
      const ap = a.ap;
      if (!Array.isArray(ap) || ap.length !== 3 || typeof ap[0] !== "string" || !/^[0-9a-f]{32}$/.test(ap[0]) ||
          !within(ap[1], 1, MAX_APPROVAL_IDENTITIES) ||
          (select ? !within(ap[2], 1, MAX_APPROVAL_IDENTITIES) : ap[2] !== null)) {
        return null;
      }
    }
    if (hasOwn(a, "sc") !== (a.k === "scroll")) return null;
    if (hasOwn(a, "sc") && (!Array.isArray(a.sc) || a.sc.length !== 2 || !DIRECTIONS.has(a.sc[0]) ||
                            !AMOUNTS.has(a.sc[1]))) {
      return null;
    }
    if (hasOwn(a, "u") && (a.u !== true || a.k !== "click")) return null;
    if (hasOwn(a, "q") && (!within(a.q, 1, MAX_QUIET_CEILING) || a.k === "scroll")) return null;
    if (hasOwn(a, "pk") !== (a.k === "press")) return null;
    if (hasOwn(a, "pk") && (typeof a.pk !== "string" || !hasOwn(PRESS_KEYS, a.pk))) return null;
    return a;
  };

  // The descriptor the element would have in an observation now: a small walk of it alone, without keys.
  const liveRecord = (el, shape, generation) => {
    const walk = new Walk({ g: generation, probe: true, b: { n: MAX_ACTION_DESCRIPTOR_NODES,
      t: MAX_ACTION_DESCRIPTOR_TEXT_BYTES + MAX_NAME_BYTES + MAX_VALUE_BYTES, w: MAX_ACTION_DESCRIPTOR_WIRE_BYTES,
      x: MAX_ACTION_DESCRIPTOR_VISITED_NODES, geo: false } });
    const index = walk.add(el, shape, -1, null);
    if (index < 0) return null;
    const sink = walk.entries[index].sink;
    if (el === document) { /* its name is the title */ }
    else if (el.tagName === "OPTION") walk.entries[index].text = el.text;
    else if (el.tagName === "SELECT") walk.addOptions(el, index);
    else if (sink !== "none" && !shape.leaf && shape.r !== "frame_boundary" && el.tagName !== "TEXTAREA" &&
             el.tagName !== "INPUT") {
      walk.walkNodes(childrenOf(el), index, true);
    }
    walk.finish(index);
    if (walk.stopped) return null;
    return walk.records[index];
  };
  const descriptorOf = (record) => {
    const v = record.v;
    const kind = v ? VALUE_KINDS[v.k] : 0;
    return {
      r: ROLES.indexOf(record.r) + 1, o: record.o ?? 0, q: SENSITIVITY_CODES[record.q] ?? 1, s: record.s ?? 0,
      n: record.n ?? null, vk: kind, vt: kind === 1 ? v.value : null, vo: kind === 4 ? v.value : 0,
      vb: kind === 3 ? v.value : false,
    };
  };
  // The first part of `live` that differs from `expected`, as its fault word, or null when they match.
  const descriptorFault = (live, expected) => {
    if (live.n !== expected.n) return "target_name_changed";
    if (live.s !== expected.s) return "target_state_changed";
    if (live.o !== expected.o) return "target_operations_changed";
    // The runtime writes no activation kind, so one named by the request is not this runtime's description.
    if (hasOwn(expected, "a") || live.r !== expected.r || live.q !== expected.q || live.vk !== expected.vk ||
        live.vt !== expected.vt || live.vo !== expected.vo || live.vb !== expected.vb) {
      return "target_descriptor_changed";
    }
    return null;
  };
  const shapeOf = (el) => {
    if (el === document) return { r: "document" };
    if (!el || el.nodeType !== 1) return null;
    const shape = classify(el, styleOf(el));
    return shape && shape !== "skip" ? shape : null;
  };
  const sameDescription = (el, role, expected, generation) => {
    const shape = shapeOf(el);
    if (!shape || shape.r !== role) return false;
    const record = liveRecord(el, shape, generation);
    return record !== null && descriptorFault(descriptorOf(record), expected) === null;
  };

  const hitRoot = (el) => {
    const root = el.getRootNode();
    return root instanceof ShadowRoot ? root : document;
  };
  const hitAt = (el, x, y) => {
    const root = hitRoot(el);
    return root === document ? apply(elementAt, document, [x, y]) : apply(shadowElementAt, root, [x, y]);
  };
  // A node whose subtree another replaced: exactly one element under the centre of the expected rectangle with the
  // same role and description takes the old key.
  const rebind = (request) => {
    const cx = request.e.x + request.e.w / 2, cy = request.e.y + request.e.h / 2;
    if (cx < 0 || cy < 0 || cx >= innerWidth || cy >= innerHeight) return null;
    const found = [];
    for (const el of document.elementsFromPoint(cx, cy)) {
      if (sameDescription(el, request.r, request.f, request.g)) found.push(el);
      if (found.length > 1) return null;
    }
    if (found.length !== 1) return null;
    const el = found[0];
    const entry = tracked.get(request.t);
    if (keyOfNode.has(el) || !entry) return null;
    keyOfNode.set(el, request.t);
    entry.ref = new WeakRefOf(el);
    return el;
  };

  const clampRect = (box) => {
    const clamp = (v, low, high) => Math.max(low, Math.min(high, Math.round(v)));
    return { x: clamp(box.left, -MAX_RECT, MAX_RECT), y: clamp(box.top, -MAX_RECT, MAX_RECT),
      w: clamp(box.width, 1, MAX_RECT), h: clamp(box.height, 1, MAX_RECT) };
  };
  const visibleBox = (el) => {
    if (el === document) return viewportBox();
    const style = styleOf(el);
    if (style.display === "none" || style.visibility !== "visible") return null;
    const box = boxOf(el);
    return box.width > 0 && box.height > 0 ? box : null;
  };
  // A rectangle the observation's one still describes: the same size within a quarter (a few pixels for small
  // ones). Its position is not compared, since the page may have scrolled between the look and the action.
  const compatible = (box, e) => {
    const near = (value, wanted) => Math.abs(value - wanted) <= Math.max(4, wanted / 4);
    return near(box.width, e.w) && near(box.height, e.h);
  };
  // A point inside the viewport where a hit test finds the target itself (or something inside it), or null.
  const actionPoint = (el, box) => {
    const left = Math.max(0, box.left), top = Math.max(0, box.top);
    const right = Math.min(innerWidth, box.right), bottom = Math.min(innerHeight, box.bottom);
    if (right - left < 1 || bottom - top < 1) return null;
    const points = [[0.5, 0.5], [0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
    for (const [fx, fy] of points) {
      const x = Math.min(innerWidth - 1, Math.floor(left + (right - left) * fx));
      const y = Math.min(innerHeight - 1, Math.floor(top + (bottom - top) * fy));
      const hit = hitAt(el, x, y);
      if (hit && (hit === el || el.contains(hit))) return { x, y };
    }
    return null;
  };

  // ---- samples for the next observation

  let dialogSample = null, scrollSample = null;
  // A dialog is named by its node key, the key the looks give it, so that a dialog a look showed is found in the
  // sample.
  const visibleDialogs = (generation) => {
    const keys = [];
    const all = document.querySelectorAll("dialog,[role=dialog],[role=alertdialog]");
    if (all.length > MAX_DIALOG_SAMPLE_NODES) return null;
    for (const dialog of all) {
      const box = visibleBox(dialog);
      if (!box || !actionPoint(dialog, box)) continue;
      if (keys.length >= MAX_DIALOG_SAMPLE_DIALOGS) return null;
      keys.push(keyFor(dialog, generation));
    }
    return keys;
  };
  const scrollerOf = (el, vertical) => {
    for (let at = el; at && at.nodeType === 1; at = at.parentElement) {
      if (at === document.documentElement || at === document.body) break;
      const style = styleOf(at);
      const overflow = vertical ? style.overflowY : style.overflowX;
      const room = vertical ? at.scrollHeight > at.clientHeight : at.scrollWidth > at.clientWidth;
      if (room && (overflow === "auto" || overflow === "scroll" || overflow === "overlay")) return at;
    }
    return document.scrollingElement ?? document.documentElement;
  };
  const scrollChain = (el) => {
    const chain = [];
    for (let at = scrollerOf(el, true); at; at = at.parentElement ? scrollerOf(at.parentElement, true) : null) {
      chain.push(at);
      if (at === document.scrollingElement || chain.length >= MAX_TREE_DEPTH) break;
    }
    return chain;
  };
  const offsetOf = (scroller) => {
    const clamp = (v) => Math.max(-MAX_SCROLL_OFFSET, Math.min(MAX_SCROLL_OFFSET, Math.round(v)));
    return [clamp(scroller.scrollLeft), clamp(scroller.scrollTop)];
  };
  // The samples an observation numbered one after the action carries, each offered once.
  const takeSamples = (request) => {
    const dialog = dialogSample, scroll = scrollSample;
    dialogSample = null;
    scrollSample = null;
    const follows = (s) => s && request.i === s.i + 1 && request.g === s.g + 1;
    let out = "";
    if (follows(dialog)) {
      const after = visibleDialogs(request.g);
      if (after) out += ',"u":' + stringify({ a: dialog.a, i: dialog.i, g: dialog.g, before: dialog.before, after });
    }
    if (follows(scroll)) {
      const target = scroll.target.deref();
      const present = target && inDocument(target);
      // Into view may move any container of the chain; the other amounts move the target's own scroller.
      const chain = !present ? null : scroll.intoView ? scrollChain(target) : [scrollerOf(target, scroll.vertical)];
      const same = chain && chain.length === scroll.chain.length &&
        chain.every((c, i) => c === scroll.chain[i].ref.deref());
      if (same) {
        let at = 0;
        const offsets = chain.map(offsetOf);
        if (scroll.intoView) {
          const moved = offsets.findIndex((o, i) => o[0] !== scroll.chain[i].before[0] || o[1] !== scroll.chain[i].before[1]);
          at = moved < 0 ? 0 : moved;
        }
        const sample = { a: scroll.a, i: scroll.i, g: scroll.g, t: scroll.t, before: scroll.chain[at].before,
          after: offsets[at] };
        if (scroll.intoView) sample.visible = scroll.visible;
        out += ',"j":' + stringify(sample);
      }
    }
    return out;
  };

  // ---- the action itself

  const mouse = (el, type, point, Kind = MouseEventOf) => apply(dispatch, el, [new Kind(type, {
    bubbles: true, cancelable: true, composed: true, view: window, clientX: point.x, clientY: point.y, button: 0,
    buttons: type.endsWith("down") ? 1 : 0, detail: 1, pointerId: 1, pointerType: "mouse", isPrimary: true })]);
  const clickAt = (el, point) => {
    mouse(el, "pointerdown", point, PointerEventOf);
    mouse(el, "mousedown", point);
    if (el.isConnected && typeof el.focus === "function") el.focus({ preventScroll: true });
    mouse(el, "pointerup", point, PointerEventOf);
    mouse(el, "mouseup", point);
    if (el.isConnected) mouse(el, "click", point);
  };
  const readOnly = (el) => el.readOnly === true || el.getAttribute("aria-readonly") === "true";
  const currentText = (el) => el.tagName === "INPUT" || el.tagName === "TEXTAREA" ? String(el.value) : String(el.innerText ?? "");
  const fillWith = (el, text) => {
    el.focus({ preventScroll: true });
    const before = new InputEventOf("beforeinput", { bubbles: true, cancelable: true, composed: true,
      inputType: "insertReplacementText", data: text });
    if (!apply(dispatch, el, [before])) fault("applied_unverified_beforeinput_cancelled");
    if (!el.isConnected) fault("applied_unverified_beforeinput_revalidation");
    if (el.tagName === "INPUT") apply(inputValue, el, [text]);
    else if (el.tagName === "TEXTAREA") apply(areaValue, el, [text]);
    else {
      const selection = getSelection();
      selection.selectAllChildren(el);
      if (!document.execCommand("insertText", false, text)) el.textContent = text;
    }
    if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
      apply(dispatch, el, [new InputEventOf("input", { bubbles: true, composed: true,
        inputType: "insertReplacementText", data: text })]);
      apply(dispatch, el, [new EventOf("change", { bubbles: true })]);
    }
    if (currentText(el) !== text) fault("applied_unverified_postcondition");
  };
  const pressOn = (el, name) => {
    const [key, code, virtualKey] = PRESS_KEYS[name];
    if (el !== document.activeElement && typeof el.focus === "function") el.focus({ preventScroll: true });
    const keyEvent = (type) => {
      const event = new KeyboardEventOf(type, { bubbles: true, cancelable: true, composed: true, key, code, view: window });
      defineProperty(event, "keyCode", { value: virtualKey });
      defineProperty(event, "which", { value: virtualKey });
      return apply(dispatch, el, [event]);
    };
    const allowed = keyEvent("keydown");
    keyEvent("keyup");
    if (!allowed || !el.isConnected) return;
    // The default a key press has on its own kind of element, which dispatched key events do not get.
    const tag = el.tagName;
    if (name === "enter" && (tag === "A" || tag === "BUTTON" || tag === "SUMMARY")) el.click();
    else if (name === "space" && (tag === "BUTTON" || tag === "SUMMARY" ||
             (tag === "INPUT" && (el.type === "checkbox" || el.type === "radio" || BUTTON_INPUTS.has(el.type))))) el.click();
    else if (name === "enter" && tag === "INPUT" && el.form && typeof el.form.requestSubmit === "function") el.form.requestSubmit();
  };
  const selectOption = (el, option, point) => {
    if (el.tagName !== "SELECT") {
      const box = visibleBox(option);
      const at = box ? actionPoint(option, box) : null;
      if (!at) fault("target_occluded");
      clickAt(option, at);
      return 0;
    }
    const index = option.index;
    const before = el.selectedIndex < 0 ? 0 : el.selectedIndex;
    el.focus({ preventScroll: true });
    el.selectedIndex = index;
    apply(dispatch, el, [new EventOf("input", { bubbles: true, composed: true })]);
    apply(dispatch, el, [new EventOf("change", { bubbles: true })]);
    if (el.selectedIndex !== index) fault("applied_unverified_postcondition");
    return Math.max(-65535, Math.min(65535, index - before));
  };
  const scrollBy = (el, request) => {
    const [direction, amount] = request.sc;
    const vertical = direction === "up" || direction === "down";
    const chain = amount === "into_view" ? scrollChain(el) : [scrollerOf(el, vertical)];
    const sample = { a: request.a, i: request.i, g: request.g, t: request.t, target: new WeakRefOf(el), vertical,
      intoView: amount === "into_view", chain: chain.map((c) => ({ ref: new WeakRefOf(c), before: offsetOf(c) })) };
    if (amount === "into_view") {
      el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
      const box = visibleBox(el);
      sample.visible = box !== null && actionPoint(el, box) !== null;
    } else {
      const scroller = chain[0];
      const extent = vertical ? scroller === document.scrollingElement ? innerHeight : scroller.clientHeight :
        scroller === document.scrollingElement ? innerWidth : scroller.clientWidth;
      const step = amount === "line" ? 40 : Math.round(extent * (amount === "half_page" ? 0.5 : 0.9));
      const sign = direction === "up" || direction === "left" ? -1 : 1;
      scroller.scrollBy(vertical ? { top: sign * step, behavior: "instant" } : { left: sign * step, behavior: "instant" });
    }
    scrollSample = sample;
  };

  // Waits until the page has had no mutation but of style attributes and no resource load for the quiet time, or
  // until the ceiling passes.
  const quietly = (ceiling, result) => new PromiseOf((resolve) => {
    const start = now();
    let last = start, timer = 0, observer = null, loads = null;
    const done = () => {
      observer?.disconnect();
      loads?.disconnect();
      clearTimer(timer);
      resolve(result);
    };
    const check = () => {
      const at = now();
      if (at - start >= ceiling || at - last >= SETTLE_QUIET_MILLIS) { done(); return; }
      timer = setTimer(check, Math.min(SETTLE_QUIET_MILLIS - (at - last), ceiling - (at - start)) + 1);
    };
    observer = new MutationObserverOf((records) => {
      if (records.some((r) => r.type !== "attributes" || r.attributeName !== "style")) last = now();
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    if (PerformanceObserverOf) {
      try {
        loads = new PerformanceObserverOf(() => { last = now(); });
        loads.observe({ type: "resource" });
      } catch (e) { loads = null; }
    }
    check();
  });

  // The checks and the target of an action request, in their order; a fault is thrown for the first that fails.
  const checkAction = (request) => {
    const state = document.readyState;
    if (state !== "interactive" && state !== "complete") fault("document_loading");
    if (!lastObservation || request.i !== lastObservation.i || request.g !== lastObservation.g) fault("target_changed");
    const approved = hasOwn(request, "ap");
    if (approved && request.ap[0] !== approvalNonce) fault("stale_reference");
    let el = resolveKeyAt(request.t, request.g);
    if (!el && !approved && request.k !== "scroll") el = rebind(request);
    if (!el || (el.nodeType !== 1 && el !== document)) fault("stale_reference");
    if (approved && approvalOfNode.get(el) !== request.ap[1]) fault("stale_reference");
    const shape = shapeOf(el);
    if (!shape) fault("target_changed");
    const name = el === document ? "" : authorName(el);
    if (shape.r === "password" || ((isTextField(shape.r) || el.tagName === "INPUT" || el.tagName === "TEXTAREA") &&
                                   credentialField(el, shape.r, name))) {
      fault("credential_boundary");
    }
    if (shape.r !== request.r) fault("target_changed");
    const record = liveRecord(el, shape, request.g);
    if (!record) fault("target_descriptor_incomplete");
    const live = descriptorOf(record);
    if ((live.s & DISABLED) !== 0 || ((request.k === "fill" || request.k === "select") && readOnly(el))) {
      fault("target_disabled");
    }
    if ((live.o & KIND_BITS[request.k]) === 0) {
      fault(request.k === "scroll" ? "target_operations_changed" : "unsupported_interaction");
    }
    if (el === document && request.k === "scroll" && request.sc[1] === "into_view") fault("unsupported_interaction");
    const changed = descriptorFault(live, request.f);
    if (changed) fault(changed);
    let option = null;
    if (request.k === "select") {
      option = resolveKeyAt(request.p, request.g);
      if (!option || !el.contains(option) || option === el) fault("stale_reference");
      if (approved && approvalOfNode.get(option) !== request.ap[2]) fault("stale_reference");
      const optionShape = shapeOf(option);
      if (!optionShape || optionShape.r !== "option" || option.disabled === true) fault("target_descriptor_changed");
      const optionRecord = liveRecord(option, optionShape, request.g);
      if (!optionRecord) fault("target_descriptor_incomplete");
      if (descriptorFault(descriptorOf(optionRecord), request.of)) fault("target_descriptor_changed");
    }
    return { el, option };
  };
  // The target shown with a point to act at: its rectangle, the point, and the viewport.
  const readyPoint = (el, request) => {
    let box = visibleBox(el);
    if (!box) fault("target_occluded");
    if (!compatible(box, request.e)) fault("target_geometry_changed");
    const vw = viewportExtent(innerWidth), vh = viewportExtent(innerHeight);
    if (request.k === "scroll") return { rect: clampRect(box), point: { x: Math.floor(vw / 2), y: Math.floor(vh / 2) } };
    let point = actionPoint(el, box);
    if (!point) {
      el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
      box = visibleBox(el);
      point = box ? actionPoint(el, box) : null;
      if (!point) fault("target_occluded");
    }
    return { rect: clampRect(box), point };
  };
  const viewportExtent = (extent) => Math.max(1, Math.min(32768, Math.round(extent)));
  const evidenceText = (request, rect, point, readiness, delta, backend) => {
    const vw = viewportExtent(innerWidth), vh = viewportExtent(innerHeight);
    return stringify({ v: WIRE_VERSION, a: request.a, i: request.i, g: request.g, r: readiness, x: rect.x, y: rect.y,
      w: rect.w, h: rect.h, vw, vh, px: Math.max(0, Math.min(vw - 1, point.x)), py: Math.max(0, Math.min(vh - 1, point.y)),
      d: delta, b: backend });
  };
  const act = (request) => {
    const { el, option } = checkAction(request);
    const { rect, point } = readyPoint(el, request);
    let readiness = request.k === "scroll" ? "scroll" : "visible", delta = 0;
    if (request.k === "click") {
      let before = null;
      if (request.u) {
        try { before = visibleDialogs(request.g); } catch (e) { fault("page_dialog_sample_unavailable"); }
        if (!before) fault("page_dialog_sample_limit");
      }
      clickAt(el, point);
      if (before) dialogSample = { a: request.a, i: request.i, g: request.g, before };
    } else if (request.k === "fill") {
      fillWith(el, request.z);
      readiness = "form";
    } else if (request.k === "select") {
      delta = selectOption(el, option, point);
    } else if (request.k === "press") {
      pressOn(el, request.pk);
    } else {
      scrollBy(el, request);
    }
    const evidence = evidenceText(request, rect, point, readiness, delta, "fixed_semantic_recipe");
    return hasOwn(request, "q") ? quietly(request.q, evidence) : evidence;
  };

  // ---- dispatch ------------------------------------------------------------------------------------------------

  let busy = false;
  let lastObservation = null;
  const survey = () => {
    const found = describe(globalThis, "__calvornHumanSurveyV1")?.value;
    const call = typeof found === "function" ? found : typeof found?.invoke === "function" ? (...a) => found.invoke(...a) : null;
    if (!call) return "E1:survey";
    let answer;
    try { answer = call(); } catch (e) { return "E1:survey"; }
    if (answer && typeof answer.then === "function") {
      busy = true;
      return Promise.resolve(answer).then(
        (text) => typeof text === "string" ? text : "E1:survey", () => "E1:survey").finally(() => { busy = false; });
    }
    return typeof answer === "string" ? answer : "E1:survey";
  };
  const run = (encoded) => {
    if (typeof encoded !== "string") return "E1:invalid_request";
    if (encoded.startsWith("M1:") || encoded.startsWith("V1:") || encoded.startsWith("U1:")) {
      if (!media) return stringify({ v: 1, s: "unavailable", r: 10, f: 0 });
      return media.invoke(encoded, () => probeWith(false));
    }
    if (encoded === "P1:privacy") return probeWith(false);
    if (encoded === "P1:public") return probeWith(true);
    if (encoded === "H1:survey") return busy ? "E1:busy" : survey();
    const parsed = parseRequest(encoded);
    if (parsed !== null && hasOwn(parsed, "o")) return runAction(parsed);
    if (busy) return "E1:busy";
    const request = readRequest(parsed);
    if (!request) return "E1:invalid_request";
    busy = true;
    try {
      return observe(request);
    } finally {
      busy = false;
    }
  };
  const actionFault = (e) => "E2:" + (e instanceof Fault ? e.code : "internal");
  // An action answers its evidence, or a promise of it when it waits for the page to settle.
  const runAction = (parsed) => {
    if (busy) return "E2:busy";
    const request = readAction(parsed);
    if (!request) return "E2:invalid_request";
    busy = true;
    let answer;
    try {
      answer = act(request);
    } catch (e) {
      busy = false;
      return actionFault(e);
    }
    if (typeof answer === "string") { busy = false; return answer; }
    return PromiseOf.resolve(answer).then((text) => text, actionFault).finally(() => { busy = false; });
  };
  // ---- actions through the engine's input ----------------------------------------------------------------------

  // At most one action whose pointer and key events the engine dispatches; `next` is the step index it asks next.
  let relay = null;
  const ancestryOf = (el) => {
    const chain = [];
    for (let at = el.parentNode; at && chain.length < 4 * MAX_TREE_DEPTH; at = at.parentNode ?? at.host) chain.push(at);
    return chain;
  };
  const mouseStep = (type, point) => ({ k: "mouse", p: { type, button: "left", buttons: type === "mousePressed" ? 1 : 0,
    clickCount: 1, x: point.x, y: point.y } });
  const keyStep = (type, name) => {
    const [key, code, virtualKey] = PRESS_KEYS[name];
    const p = { type, key, code, windowsVirtualKeyCode: virtualKey, modifiers: 0 };
    if (type === "keyDown" && name === "enter") { p.text = "\r"; p.unmodifiedText = "\r"; }
    return { k: "key", p };
  };
  const textSteps = (text) => {
    const lines = text.split("\n");
    return lines.map((line, i) => ({ k: "text", p: { text: i + 1 < lines.length ? line + "\n" : line } }))
      .filter((step) => step.p.text !== "");
  };
  // While the engine's events run, the page's own pointer and key events aimed elsewhere are cancelled.
  const GUARDED_EVENTS = ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "keydown", "keyup", "keypress",
    "beforeinput", "input"];
  const guard = (event) => {
    if (!relay) return;
    const target = event.composedPath()[0];
    if (target && target.nodeType === 1 && (target === relay.el || relay.el.contains(target))) return;
    if (event.type === "keydown" || event.type === "keyup" || event.type === "keypress") {
      if (target === document.body || target === document.documentElement) return;
    }
    event.stopImmediatePropagation();
    event.preventDefault();
  };
  const guardOn = () => { for (const type of GUARDED_EVENTS) addEventListener(type, guard, true); };
  const guardOff = () => { for (const type of GUARDED_EVENTS) removeEventListener(type, guard, true); };
  const endRelay = () => {
    relay = null;
    guardOff();
    busy = false;
  };
  const stepText = (index) => "P2:" + stringify({ a: relay.request.a, i: index, k: relay.steps[index].k,
    p: relay.steps[index].p });
  // The target is still the element the action was checked on, as the step about to be sent needs it.
  const stillValid = (index) => {
    const r = relay, el = r.el;
    if (resolveKey(r.request.t) !== el || !el.isConnected) return false;
    if (hasOwn(r.request, "ap") && approvalOfNode.get(el) !== r.request.ap[1]) return false;
    const chain = ancestryOf(el);
    if (chain.length !== r.ancestry.length || chain.some((node, i) => node !== r.ancestry[i])) return false;
    const shape = shapeOf(el);
    if (!shape || shape.r !== r.request.r) return false;
    const record = liveRecord(el, shape, r.request.g);
    if (!record) return false;
    // Focus moves with the press and the value with typing; the rest of the description stays.
    const live = descriptorOf(record), expected = r.request.f;
    if (live.n !== expected.n || live.o !== expected.o || live.q !== expected.q ||
        (live.s & ~FOCUSED) !== (expected.s & ~FOCUSED)) {
      return false;
    }
    const step = r.steps[index];
    if (step && step.k !== "mouse") {
      const focused = document.activeElement;
      if (!focused || (focused !== el && !el.contains(focused))) return false;
    }
    if (step && step.k === "mouse" && step.p.type === "mousePressed") {
      const box = visibleBox(el);
      const point = box ? actionPoint(el, box) : null;
      if (!point || point.x !== r.point.x || point.y !== r.point.y) return false;
    }
    return true;
  };
  const prepareCdpAction = (encoded) => {
    if (typeof encoded !== "string") return "E2:invalid_request";
    const parsed = parseRequest(encoded);
    if (parsed === null || !hasOwn(parsed, "o")) return "E2:invalid_request";
    if (busy || relay) return "E2:busy";
    const request = readAction(parsed);
    if (!request) return "E2:invalid_request";
    // Selecting and scrolling take no pointer or key events: the runtime does them itself.
    if (request.k === "select" || request.k === "scroll" || hasOwn(request, "q") ||
        (request.k === "fill" && textSteps(request.z).length === 0)) {
      return runAction(parsed);
    }
    busy = true;
    try {
      const { el } = checkAction(request);
      const ready = readyPoint(el, request);
      let steps;
      if (request.k === "click") steps = [mouseStep("mousePressed", ready.point), mouseStep("mouseReleased", ready.point)];
      else if (request.k === "press") steps = [keyStep("keyDown", request.pk), keyStep("keyUp", request.pk)];
      else steps = textSteps(request.z);
      if (request.k !== "click") {
        el.focus({ preventScroll: true });
        if (request.k === "fill") {
          if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") el.select();
          else getSelection().selectAllChildren(el);
        }
      }
      relay = { request, el, point: ready.point, rect: ready.rect, steps, next: 1, first: true,
        ancestry: ancestryOf(el) };
      guardOn();
      if (!stillValid(0)) { endRelay(); return "E2:applied_unverified_beforeinput_revalidation"; }
      return stepText(0);
    } catch (e) {
      endRelay();
      return actionFault(e);
    }
  };
  const nextCdpAction = (attempt, index, abort) => {
    if (!relay || attempt !== relay.request.a || !isSafe(index)) return "E2:invalid_request";
    // The engine's relay asks for the first step again before it sends it.
    if (index === 0 && relay.first) relay.first = false;
    else if (index !== relay.next) return "E2:invalid_request";
    else { relay.first = false; relay.next = index + 1; }
    try {
      if (abort === true) { endRelay(); return "E2:applied_unverified_beforeinput_revalidation"; }
      if (index < relay.steps.length) {
        if (!stillValid(index)) { endRelay(); return "E2:applied_unverified_beforeinput_revalidation"; }
        return stepText(index);
      }
      const { request, el, point, rect } = relay;
      endRelay();
      const readiness = request.k === "fill" ? "form" : "visible";
      if (request.k === "fill" && currentText(el) !== request.z) return "E2:applied_unverified_postcondition";
      return evidenceText(request, rect, point, readiness, 0, "engine_native_input");
    } catch (e) {
      endRelay();
      return actionFault(e);
    }
  };

  const invoke = (encoded) => {
    try {
      return run(encoded);
    } catch (e) {
      if (e instanceof Fault) return "E1:" + e.code;
      return "E1:internal";
    }
  };

  // The message-channel transport: only where the world itself offers the native handler (never on this platform,
  // where the engine calls `invoke` over the DevTools protocol). The handler is read from this world's own globals,
  // so a page defining one in its main world starts nothing here.
  const channel = () => {
    const handlers = describe(globalThis, "webkit")?.value?.messageHandlers;
    const handler = handlers?.calvornSemanticRuntimeV1;
    return handler && typeof handler.postMessage === "function" ? handler : null;
  };
  let pulling = false;
  const pull = async () => {
    const handler = channel();
    if (!handler || pulling) return;
    pulling = true;
    try {
      let served = 0;
      for (;;) {
        if (served >= MAX_DOCUMENT_INVOCATIONS) { await handler.postMessage("X1"); return; }
        const request = await handler.postMessage("P1");
        if (request === "S1") return;
        if (request === "K1") {
          tracked.clear();
          lastObservation = null;
          if ((await handler.postMessage("K1:A")) !== "A1") return;
          continue;
        }
        if (typeof request !== "string") return;
        ++served;
        const result = await invoke(request);
        if ((await handler.postMessage("R1:" + result)) !== "A1") return;
      }
    } catch (e) {
      /* the channel went with its document */
    } finally {
      pulling = false;
    }
  };
  pull();
  addEventListener("pageshow", () => { pull(); });

  freeze(invoke);
  freeze(prepareCdpAction);
  freeze(nextCdpAction);
  defineProperty(globalThis, NAME, {
    value: freeze({ invoke, prepareCdpAction, nextCdpAction }), writable: false, configurable: false, enumerable: false,
  });
})();
