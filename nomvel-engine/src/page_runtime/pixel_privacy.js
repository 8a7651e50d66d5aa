// The pixel-privacy probe: whether what the viewport shows right now may be captured, with a revision that any change
// of the page raises so that a capture can prove it shows the state that was checked.
(() => {
  "use strict";
  const NAME = "__calvornPixelPrivacyV1";
  if (Object.hasOwn(globalThis, NAME)) return;

  const MAX_SHADOW_ROOTS = 256, MAX_ANIMATIONS = 128, MAX_WALK_NODES = 20000, MAX_VISIBLE_TEXT_BYTES = 65536;
  const MAX_TEXT_CHARACTERS = 4096, WINDOW_CHARACTERS = 4096, MAX_VIEWPORT = 16384, MAX_ADDRESS = 8192;

  const stringify = JSON.stringify;
  const computed = getComputedStyle;
  const apply = Reflect.apply;
  const rectOf = Element.prototype.getBoundingClientRect;
  const animationsOf = Document.prototype.getAnimations;
  const Observer = MutationObserver;
  const URLOf = URL;
  const WeakSetOf = WeakSet, WeakMapOf = WeakMap;
  const encoder = new TextEncoder();
  const encode = (text) => encoder.encode(text).length;

  let revision = 1;
  let exhausted = false;
  const raise = () => {
    if (revision >= Number.MAX_SAFE_INTEGER) { exhausted = true; return; }
    ++revision;
  };
  const observer = new Observer(raise);
  const options = { subtree: true, childList: true, characterData: true, attributes: true };
  const observedRoots = new WeakSetOf();
  let rootCount = 0;
  const observe = (root) => {
    if (observedRoots.has(root)) return;
    if (rootCount >= MAX_SHADOW_ROOTS) { exhausted = true; return; }
    ++rootCount;
    observedRoots.add(root);
    observer.observe(root, options);
  };
  observer.observe(document, options);
  for (const type of ["input", "change", "scroll", "resize", "load", "transitionrun", "animationstart"]) {
    addEventListener(type, raise, { capture: true, passive: true });
  }
  const watched = new WeakMapOf();

  const SIGN_IN_SEGMENT = /^(?:login|log-in|signin|sign-in|signup|sign-up|sso|oauth|oauth2|authorize|mfa|otp|authenticate|account|accounts)$/i;
  const SECRET_QUERY = /^(?:token|code|session|auth|key)$/i;
  const ACCOUNT_WORDS = /sign[ -]?in|log[ -]?in|password|passcode|verification code|security code|one[- ]time|two[- ]factor|2fa|e-?mail|user ?name/i;
  const WAITING_WORDS = /(?:enter|waiting for|we sent|sent you)[^.]{0,40}(?:code|approval)|approve (?:the )?sign[ -]?in|check your (?:phone|email)/i;
  const SIGN_OUT_WORDS = /sign[ -]?out|log[ -]?out|account menu|my account/i;

  const addressIsPublic = () => {
    const href = String(location.href);
    if (href.length > MAX_ADDRESS) return false;
    let url;
    try { url = new URLOf(href); } catch (e) { return false; }
    if (url.protocol !== "http:" && url.protocol !== "https:") return false;
    if (url.username !== "" || url.password !== "") return false;
    for (const segment of url.pathname.split("/")) if (SIGN_IN_SEGMENT.test(segment)) return false;
    for (const key of url.searchParams.keys()) if (SECRET_QUERY.test(key)) return false;
    return true;
  };

  const probe = (secret, publicOnly) => {
    const w = innerWidth, h = innerHeight;
    const answer = (clear, accountFree) => {
      const proof = { v: 1, r: revision, c: clear, w: Number.isFinite(w) ? w : 0, h: Number.isFinite(h) ? h : 0,
        x: scrollX, y: scrollY };
      if (publicOnly) proof.a = accountFree;
      return stringify(proof);
    };
    try {
      const start = revision;
      let clear = !exhausted && Number.isFinite(w) && Number.isFinite(h) && w >= 1 && h >= 1 && w <= MAX_VIEWPORT &&
        h <= MAX_VIEWPORT;
      let accountFree = publicOnly ? addressIsPublic() : true;
      const animations = apply(animationsOf, document, []);
      if (animations.length > MAX_ANIMATIONS) clear = false;
      for (const animation of animations) {
        if (animation.playState === "running" || animation.pending) clear = false;
      }
      let visited = 0, textBytes = 0;
      let spaced = "", joined = "";
      const seeText = (text) => {
        if (!text) return;
        if (text.length > MAX_TEXT_CHARACTERS) { clear = false; return; }
        textBytes += encode(text);
        if (textBytes > MAX_VISIBLE_TEXT_BYTES) clear = false;
        if (secret(null, text, null)) clear = false;
        spaced = (spaced + " " + text).slice(-WINDOW_CHARACTERS);
        joined = (joined + text).slice(-WINDOW_CHARACTERS);
        if (secret(null, spaced, null) || secret(null, joined, null)) clear = false;
      };
      const stack = [document.documentElement];
      while (stack.length > 0 && clear) {
        const node = stack.pop();
        if (++visited > MAX_WALK_NODES) { clear = false; break; }
        if (node.nodeType === 3) {
          const text = node.data.trim();
          if (text === "") continue;
          seeText(text);
          if (publicOnly && accountFree && node.parentElement) {
            const owner = node.parentElement.closest("h1,h2,h3,h4,h5,h6,label,legend,[role=status],[role=alert],[role=heading]");
            if (owner && ACCOUNT_WORDS.test(text)) accountFree = false;
            if (WAITING_WORDS.test(text)) accountFree = false;
            if (node.parentElement.closest("a,button,[role=button],[role=menuitem]") && SIGN_OUT_WORDS.test(text)) accountFree = false;
          }
          continue;
        }
        if (node.nodeType !== 1 && node.nodeType !== 11) continue;
        if (node.nodeType === 1) {
          const el = node;
          const style = computed(el);
          if (style.display === "none") continue;
          const box = apply(rectOf, el, []);
          const shown = style.visibility !== "hidden" && box.width > 0 && box.height > 0 &&
            box.right > 0 && box.bottom > 0 && box.left < w && box.top < h;
          const tag = el.tagName;
          if (shown && (tag === "IFRAME" || tag === "FRAME" || tag === "OBJECT" || tag === "EMBED")) { clear = false; break; }
          if (tag.includes("-") && !el.shadowRoot) { clear = false; break; }
          if (secret(el, null, tag === "INPUT" || tag === "TEXTAREA" ? el : null)) { clear = false; break; }
          if (shown) {
            for (const name of ["aria-label", "title", "alt", "placeholder"]) {
              const value = el.getAttribute(name);
              if (value !== null) seeText(value.trim());
            }
            if (tag === "INPUT" || tag === "TEXTAREA") {
              const value = String(el.value ?? "");
              if (watched.has(el) && watched.get(el) !== value) raise();
              watched.set(el, value);
              seeText(value);
              if (publicOnly && (ACCOUNT_WORDS.test(el.getAttribute("autocomplete") ?? "") ||
                  ACCOUNT_WORDS.test(el.getAttribute("placeholder") ?? "") || el.maxLength === 1 ||
                  el.type === "password" || el.type === "email")) {
                accountFree = false;
              }
            }
            if (publicOnly && (el.getAttribute("aria-busy") === "true" || tag === "PROGRESS" ||
                el.getAttribute("role") === "progressbar")) {
              accountFree = false;
            }
          }
          if (el.shadowRoot) {
            observe(el.shadowRoot);
            if (exhausted) { clear = false; break; }
            stack.push(el.shadowRoot);
          }
          if (!shown && style.visibility === "hidden") {
            // Hidden text is not seen, but visible descendants may be.
            for (let child = el.lastElementChild; child; child = child.previousElementSibling) stack.push(child);
            continue;
          }
        }
        for (let child = node.lastChild; child; child = child.previousSibling) stack.push(child);
        if (stack.length > MAX_WALK_NODES) { clear = false; break; }
      }
      if (observer.takeRecords().length > 0) { raise(); clear = false; }
      if (revision !== start) clear = false;
      return answer(clear, clear && accountFree);
    } catch (e) {
      return answer(false, false);
    }
  };

  Object.defineProperty(globalThis, NAME, {
    value: Object.freeze({ probe: Object.freeze(probe) }), writable: false, configurable: false, enumerable: false,
  });
})();
