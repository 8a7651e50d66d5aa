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
  const WeakMapOf = WeakMap, WeakRefOf = WeakRef, MapOf = Map;
  const media = describe(globalThis, "__calvornRecordMediaV1")?.value;
  const privacy = describe(globalThis, "__calvornPixelPrivacyV1")?.value;

  const ROLES = ["group", "document", "landmark", "heading", "paragraph", "link", "button", "textbox", "password",
    "searchbox", "checkbox", "radio", "combobox", "listbox", "option", "spinbutton", "slider", "tab", "menu_item",
    "dialog", "list", "list_item", "table", "row", "cell_header", "cell", "image", "progress", "status",
    "frame_boundary"];
  const CLICK = 1, FILL = 2, SELECT = 4, PRESS = 8;
  const CHECKED = 1, SELECTED = 2, EXPANDED = 4, DISABLED = 8, REQUIRED = 16, INVALID = 32, FOCUSED = 64;
  // The operations a record offers by role; a disabled record offers none.
  const OPERATIONS = {
    link: CLICK | PRESS, button: CLICK | PRESS, checkbox: CLICK | PRESS, radio: CLICK | PRESS,
    option: CLICK | PRESS, slider: CLICK | PRESS, tab: CLICK | PRESS, menu_item: CLICK | PRESS,
    textbox: CLICK | FILL | PRESS, password: CLICK | FILL | PRESS, searchbox: CLICK | FILL | PRESS,
    spinbutton: CLICK | FILL | PRESS, combobox: CLICK | SELECT | PRESS, listbox: SELECT | PRESS,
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
  const readRequest = (encoded) => {
    if (utf8Length(encoded) > MAX_REQUEST_BYTES) return null;
    let request;
    try { request = parseJson(encoded); } catch (e) { return null; }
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
      const record = { k: keyFor(node, generation) };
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
      const operations = disabled || shape.noOps ? 0 : (OPERATIONS[role] ?? 0);
      if (operations) record.o = operations;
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
      const root = walk.add(document, { r: "document" }, -1, null);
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
    const head = (word) => '{"v":' + WIRE_VERSION + ',"i":' + request.i + ',"g":' + request.g + ',"c":' + stringify(word) + ',"n":[';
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
    if (busy) return "E1:busy";
    if (encoded === "H1:survey") return survey();
    const request = readRequest(encoded);
    if (!request) return "E1:invalid_request";
    busy = true;
    try {
      return observe(request);
    } finally {
      busy = false;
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
  defineProperty(globalThis, NAME, {
    value: freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
