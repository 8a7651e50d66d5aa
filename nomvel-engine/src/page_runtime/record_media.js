// The media recorder: remembers the media of each semantic snapshot with the names bound to it, and answers the
// agent's media commands for them (a fetched and re-encoded image, a viewport crop or a public address), checking
// each time that the page still shows the same media under the same name.
(() => {
  "use strict";
  const NAME = "__calvornRecordMediaV1";
  if (Object.hasOwn(globalThis, NAME)) return;

  const MAX_RAW = 524288, MAX_OUTPUT = 65536;
  const MAX_SNAPSHOTS = 8, MAX_ROWS = 48, MAX_NAMES = 8, MAX_PAGE_IMAGE_NAMES = 4, MAX_SOURCE = 4096;
  const MAX_COMMAND = 256, MAX_TIMEOUT = 1500, MIN_CROP_W = 64, MIN_CROP_H = 48, MIN_LOADED_W = 32;
  const MAX_DIMENSION = 2048, MAX_ANCESTORS = 8, WORK_BUDGET = 16384, LABEL_NODES = 64, LABEL_CHARACTERS = 2048;
  const SIZES = [[320, 240], [240, 180], [160, 120], [80, 60]];
  const ACCEPT = "image/png,image/jpeg,image/webp";
  const TYPES = new Set(["image/png", "image/jpeg", "image/webp"]);
  const STOP_TAGS = new Set(["HTML", "BODY", "MAIN", "NAV", "HEADER", "FOOTER", "ASIDE"]);
  const NAME_ROLES = new Set(["heading", "link", "paragraph", "document", "list_item"]);

  const stringify = JSON.stringify, parseJson = JSON.parse;
  const fetchFn = fetch, bitmapOf = createImageBitmap, btoaFn = btoa;
  const computed = getComputedStyle;
  const apply = Reflect.apply;
  const rectOf = Element.prototype.getBoundingClientRect;
  const hasOwn = Object.hasOwn, keysOf = Object.keys;
  const isSafe = Number.isSafeInteger;
  const URLOf = URL, WeakRefOf = WeakRef, MapOf = Map, Controller = AbortController;
  const Canvas = OffscreenCanvas;

  const snapshots = new MapOf();  // "i:g" -> Map(media key -> entry)
  let pending = null;

  const boxOf = (el) => apply(rectOf, el, []);
  const answer = (value) => stringify(Object.assign({ v: 1 }, value));
  const unavailable = (r, f = 0) => answer({ s: "unavailable", r, f });
  const clean = (text) => String(text ?? "").replace(/\s+/g, " ").trim();
  // The bounded label walk: text and aria-label of at most 64 nodes, 2,048 characters, joined by "|".
  const labelOf = (node) => {
    const parts = [];
    let count = 0, length = 0;
    const stack = [node];
    while (stack.length > 0 && count < LABEL_NODES && length < LABEL_CHARACTERS) {
      const at = stack.pop();
      ++count;
      let piece = "";
      if (at.nodeType === 3) piece = clean(at.data);
      else if (at.nodeType === 1) {
        piece = clean(at.getAttribute("aria-label"));
        for (let child = at.lastChild; child; child = child.previousSibling) stack.push(child);
      }
      if (piece) { parts.push(piece); length += piece.length + 1; }
    }
    return parts.join("|").slice(0, LABEL_CHARACTERS);
  };
  const sourceOf = (kind, node) => {
    if (kind === "image") return String(node.currentSrc || node.src || "");
    if (kind === "poster") return String(node.poster || "");
    if (kind === "page_image") return String(node.content || "");
    if (kind === "background") {
      const match = /^url\("?([^")]*)"?\)$/.exec(computed(node).backgroundImage);
      return match && match[1].length <= MAX_SOURCE ? match[1] : "";
    }
    return "";
  };
  const kindOf = (record) => {
    const node = record.node;
    if (record.role === "image") {
      if (node.tagName === "IMG") return "image";
      if (node.tagName === "VIDEO" && node.poster) return "poster";
      if (node.tagName === "META") return "page_image";
      if (node.nodeType === 1 && computed(node).backgroundImage.startsWith("url(")) return "background";
      return null;
    }
    if ((record.role === "list_item" || record.role === "document") &&
        (node.tagName === "LI" || node.tagName === "ARTICLE")) return "record";
    return null;
  };
  const inside = (outer, inner) => inner.left >= outer.left - 2 && inner.top >= outer.top - 2 &&
    inner.right <= outer.right + 2 && inner.bottom <= outer.bottom + 2;
  const cardBoundary = (el) => el.tagName === "ARTICLE" || el.tagName === "LI" || el.getAttribute("role") === "listitem";
  const headingCount = (el) => el.querySelectorAll("h1,h2,h3,h4,h5,h6,[role=heading]").length;

  // The media rows of one snapshot, remembered for later commands.
  const evidence = (records, invocation, generation) => {
    let work = WORK_BUDGET;
    const charge = () => --work >= 0;
    const viewport = innerWidth * innerHeight;
    const images = [], cards = [];
    for (const record of records) {
      if (!charge()) break;
      if (record.secret || !record.node || record.node.nodeType !== 1) continue;
      const kind = kindOf(record);
      if (!kind) continue;
      const box = boxOf(record.node);
      if (kind !== "page_image" && (box.width < MIN_CROP_W || box.height < MIN_CROP_H)) continue;
      if (kind === "record") {
        const el = record.node;
        if (box.width * box.height > viewport / 2 || !record.name && !record.text || el.children.length > 64) continue;
        if (el.querySelector("input,select,textarea,button,iframe,frame,[contenteditable]")) continue;
        if (el.querySelector("article,li") || headingCount(el) > 1) continue;
        let childCard = false;
        for (const child of el.children) childCard = childCard || cardBoundary(child);
        if (childCard) continue;
        cards.push({ record, kind, box });
      } else {
        images.push({ record, kind, box });
      }
    }
    const kept = images.concat(cards).slice(0, MAX_ROWS);
    const entries = new MapOf();
    for (const item of kept) {
      const node = item.record.node;
      entries.set(item.record.key, {
        node: new WeakRefOf(node), kind: item.kind, source: sourceOf(item.kind, node),
        text: item.kind === "record" ? clean(node.textContent) : null,
        lazy: item.kind === "image" && !node.getAttribute("src") ?
          [node.getAttribute("data-src"), node.getAttribute("data-lazy-src")].filter(Boolean) : [],
        names: new MapOf(), box: item.box,
      });
    }
    // Names: each naming record owns the media of its nearest ancestor that is no wider than one card.
    for (const record of records) {
      if (!charge()) break;
      if (!NAME_ROLES.has(record.role) || record.secret || !(record.name || record.text)) continue;
      if (!record.node || record.node.nodeType !== 1) continue;
      const nameBox = boxOf(record.node);
      let ancestor = record.node.parentElement;
      for (let depth = 0; ancestor && depth < MAX_ANCESTORS; ++depth, ancestor = ancestor.parentElement) {
        if (!charge() || STOP_TAGS.has(ancestor.tagName) || headingCount(ancestor) > 1) break;
        const outer = boxOf(ancestor);
        let related = false;
        for (const [, entry] of entries) {
          const media = entry.node.deref();
          if (!media || !ancestor.contains(media) || media === record.node) continue;
          if (!inside(outer, entry.box) || !inside(outer, nameBox)) continue;
          const limit = entry.kind === "page_image" ? MAX_PAGE_IMAGE_NAMES : MAX_NAMES;
          if (entry.names.size < limit && !entry.names.has(record.key)) {
            entry.names.set(record.key, { node: new WeakRefOf(record.node), card: new WeakRefOf(ancestor),
              label: labelOf(record.node) });
          }
          related = true;
        }
        if (related || cardBoundary(ancestor)) break;
      }
    }
    snapshots.set(invocation + ":" + generation, entries);
    while (snapshots.size > MAX_SNAPSHOTS) snapshots.delete(snapshots.keys().next().value);
    const rows = [];
    for (const [key, entry] of entries) {
      const media = entry.node.deref();
      const loaded = entry.kind !== "image" || (media.complete && media.naturalWidth >= MIN_LOADED_W);
      rows.push({ k: key, t: entry.kind, r: [...entry.names.keys()], l: loaded });
    }
    return rows;
  };

  // ---- commands ------------------------------------------------------------------------------------------------

  const readCommand = (encoded) => {
    if (typeof encoded !== "string" || encoded.length > MAX_COMMAND) return null;
    const prefix = encoded.slice(0, 3);
    let command;
    try { command = parseJson(encoded.slice(3)); } catch (e) { return null; }
    if (command === null || typeof command !== "object" || Array.isArray(command)) return null;
    const keys = keysOf(command).sort().join(",");
    const media = prefix === "M1:";
    if (keys !== "g,i,k,n" && !(media && (keys === "g,i,k,n,q" || keys === "g,i,k,n,p,q"))) return null;
    for (const key of keysOf(command)) if (!isSafe(command[key]) || command[key] <= 0) return null;
    if (hasOwn(command, "q") && command.q > MAX_TIMEOUT) return null;
    if (hasOwn(command, "p") && command.p !== 1 && command.p !== 2) return null;
    return { prefix, command };
  };
  // The remembered target, checked against the page as it is now: the refusal code, or the live nodes.
  const resolve = (command) => {
    const entries = snapshots.get(command.i + ":" + command.g);
    const entry = entries?.get(command.k);
    const name = entry?.names.get(command.n);
    if (!entry || !name) return { refused: 1 };
    const media = entry.node.deref(), named = name.node.deref(), card = name.card.deref();
    if (!media || !named || !media.isConnected || !named.isConnected) return { refused: 2 };
    if (labelOf(named) !== name.label) return { refused: 3 };
    if (!card || !card.isConnected || !card.contains(media) || !card.contains(named)) return { refused: 5 };
    const source = sourceOf(entry.kind, media);
    if (source !== entry.source) {
      const switched = entry.lazy.some((lazy) => { try { return new URLOf(lazy, document.baseURI).href === source; } catch (e) { return false; } });
      if (!switched || !media.complete || media.naturalWidth < MIN_LOADED_W) return { refused: 6 };
    }
    return { entry, media, source };
  };
  const crop = (command, target, privacy) => {
    if (target.entry.kind === "page_image") return unavailable(7);
    const el = target.media;
    const style = computed(el);
    const box = boxOf(el);
    if (style.display === "none" || style.visibility === "hidden" || box.width < MIN_CROP_W || box.height < MIN_CROP_H ||
        box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) {
      return unavailable(7);
    }
    if (target.entry.kind === "image" && (!el.complete || el.naturalWidth < MIN_LOADED_W)) return unavailable(8);
    let proof;
    try { proof = parseJson(privacy()); } catch (e) { return unavailable(9); }
    if (!proof || proof.v !== 1 || proof.c !== true) return unavailable(9);
    return answer({ s: "crop", p: proof, i: command.i, g: command.g, k: command.k, n: command.n,
      b: { x: Math.round(box.left), y: Math.round(box.top), w: Math.round(box.width), h: Math.round(box.height) } });
  };
  const parsedSource = (source) => {
    if (!source || source.length > MAX_SOURCE) return null;
    try {
      const url = new URLOf(source, document.baseURI);
      return ["https:", "http:", "blob:", "data:"].includes(url.protocol) ? url : null;
    } catch (e) { return null; }
  };
  const otherOrigin = (url) => (url.protocol === "http:" || url.protocol === "https:") && url.origin !== location.origin;

  // The width and height that the bytes declare, or null (animated, unknown or out of bounds).
  const declaredSize = (bytes) => {
    const u32 = (at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
    const fits = (w, h) => w >= 1 && h >= 1 && w <= MAX_DIMENSION && h <= MAX_DIMENSION ? { w, h } : null;
    if (bytes.length >= 33 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47 &&
        bytes[4] === 0x0d && bytes[5] === 0x0a && bytes[6] === 0x1a && bytes[7] === 0x0a) {
      if (u32(8) !== 13 || String.fromCharCode(bytes[12], bytes[13], bytes[14], bytes[15]) !== "IHDR") return null;
      for (let at = 8; at + 8 <= bytes.length;) {
        const length = u32(at);
        const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
        if (type === "acTL") return null;
        if (type === "IDAT" || type === "IEND") break;
        at += 12 + length;
      }
      return fits(u32(16), u32(20));
    }
    if (bytes.length >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
      for (let at = 2; at + 9 < bytes.length;) {
        if (bytes[at] !== 0xff) return null;
        const marker = bytes[at + 1];
        if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) { at += 2; continue; }
        const length = (bytes[at + 2] << 8) | bytes[at + 3];
        if (marker === 0xc0 || marker === 0xc1 || marker === 0xc2) {
          return fits((bytes[at + 7] << 8) | bytes[at + 8], (bytes[at + 5] << 8) | bytes[at + 6]);
        }
        if (marker === 0xda || length < 2) return null;
        at += 2 + length;
      }
      return null;
    }
    if (bytes.length >= 30 && String.fromCharCode(...bytes.slice(0, 4)) === "RIFF" &&
        String.fromCharCode(...bytes.slice(8, 12)) === "WEBP") {
      const chunk = String.fromCharCode(...bytes.slice(12, 16));
      if (chunk === "VP8X") {
        if ((bytes[20] & 0x02) !== 0) return null;
        return fits(1 + (bytes[24] | (bytes[25] << 8) | (bytes[26] << 16)), 1 + (bytes[27] | (bytes[28] << 8) | (bytes[29] << 16)));
      }
      if (chunk === "VP8 ") {
        if (bytes[23] !== 0x9d || bytes[24] !== 0x01 || bytes[25] !== 0x2a) return null;
        return fits((bytes[26] | (bytes[27] << 8)) & 0x3fff, (bytes[28] | (bytes[29] << 8)) & 0x3fff);
      }
      if (chunk === "VP8L" && bytes[20] === 0x2f) {
        const bits = bytes[21] | (bytes[22] << 8) | (bytes[23] << 16) | (bytes[24] << 24);
        return fits((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
      }
    }
    return null;
  };
  const base64 = (bytes) => {
    let text = "";
    for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return btoaFn(text);
  };

  class FetchFailed { constructor(stage) { this.stage = stage; } }
  const fetchMedia = async (command, target, privacy, url) => {
    const controller = new Controller();
    pending = controller;
    let stage = 1, headers = false;
    const timer = setTimeout(() => controller.abort(), command.q ?? MAX_TIMEOUT);
    const fail = (at) => { throw new FetchFailed(at); };
    try {
      const media = target.media;
      const credentials = command.p === 2 ? "omit" : media.crossOrigin === "anonymous" ? "same-origin" : "include";
      const response = await fetchFn(url.href, { credentials, mode: "cors", redirect: "error", cache: "no-store",
        headers: { Accept: ACCEPT }, signal: controller.signal });
      headers = true;
      stage = 2;
      if (!response.ok) fail(2);
      stage = 3;
      const type = String(response.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
      if (!TYPES.has(type)) fail(3);
      stage = 4;
      const declared = response.headers.get("content-length");
      if (declared !== null && !(Number(declared) <= MAX_RAW)) fail(4);
      stage = 5;
      const reader = response.body.getReader();
      const chunks = [];
      let total = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        total += value.length;
        if (total > MAX_RAW) { controller.abort(); fail(5); }
        chunks.push(value);
      }
      const bytes = new Uint8Array(total);
      let at = 0;
      for (const chunk of chunks) { bytes.set(chunk, at); at += chunk.length; }
      if (resolve(command).refused) fail(5);
      stage = 6;
      const size = declaredSize(bytes);
      if (!size) fail(6);
      stage = 7;
      const bitmap = await bitmapOf(new Blob([bytes], { type }));
      if (bitmap.width !== size.w || bitmap.height !== size.h) { bitmap.close(); fail(7); }
      stage = 8;
      let png = null;
      for (const [w, h] of SIZES) {
        const scale = Math.min(1, w / size.w, h / size.h);
        const width = Math.max(1, Math.floor(size.w * scale)), height = Math.max(1, Math.floor(size.h * scale));
        const canvas = new Canvas(width, height);
        const context = canvas.getContext("2d", { alpha: false });
        context.fillStyle = "#fff";
        context.fillRect(0, 0, width, height);
        context.drawImage(bitmap, 0, 0, width, height);
        const blob = await canvas.convertToBlob({ type: "image/png" });
        if (blob.size >= 1 && blob.size <= MAX_OUTPUT) { png = new Uint8Array(await blob.arrayBuffer()); break; }
      }
      bitmap.close();
      if (!png) fail(8);
      if (resolve(command).refused) fail(8);
      return answer({ s: "fetch", i: command.i, g: command.g, k: command.k, n: command.n, bytes: base64(png) });
    } catch (e) {
      const at = e instanceof FetchFailed ? e.stage : stage;
      const again = resolve(command);
      if (again.refused) return unavailable(again.refused, at);
      if (!headers && command.p === 1 && otherOrigin(url)) {
        return answer({ s: "retry", i: command.i, g: command.g, k: command.k, n: command.n });
      }
      if (!headers && command.p === 2 && url.protocol === "https:") {
        return answer({ s: "public_asset", i: command.i, g: command.g, k: command.k, n: command.n, u: url.href });
      }
      const cropped = crop(command, again, privacy);
      const parsed = parseJson(cropped);
      if (parsed.s === "unavailable") return unavailable(parsed.r, at);
      return cropped;
    } finally {
      clearTimeout(timer);
      if (pending === controller) pending = null;
    }
  };

  const invoke = (encoded, privacy) => {
    try {
      if (pending) return unavailable(11);
      const read = readCommand(encoded);
      if (!read) return unavailable(10);
      const { prefix, command } = read;
      const target = resolve(command);
      if (target.refused) return unavailable(target.refused);
      if (prefix === "V1:") return crop(command, target, privacy);
      const url = parsedSource(target.source);
      if (prefix === "U1:") {
        return url && url.protocol === "https:" && otherOrigin(url) ?
          answer({ s: "public_asset", i: command.i, g: command.g, k: command.k, n: command.n, u: url.href }) :
          unavailable(10);
      }
      if (!url) return crop(command, target, privacy);
      if (command.p === 2 && !otherOrigin(url)) return unavailable(10);
      return fetchMedia(command, target, privacy, url).catch(() => unavailable(10));
    } catch (e) {
      return unavailable(10);
    }
  };

  addEventListener("pagehide", () => {
    if (pending) pending.abort();
    pending = null;
    snapshots.clear();
  });

  Object.defineProperty(globalThis, NAME, {
    value: Object.freeze({ evidence: Object.freeze(evidence), invoke: Object.freeze(invoke) }),
    writable: false, configurable: false, enumerable: false,
  });
})();
