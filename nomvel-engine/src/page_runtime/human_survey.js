// The human survey: whether a page the person holds may be handed back (0) or why it should be held a while longer
// (1 to 24). It only looks at the page's structure: no input value, frame content or page text leaves it, and it
// never clicks, fills or scrolls. Every walk is bounded, and running out of a bound answers 3, not a guess.
(() => {
  const LIMIT = {};
  try {
    const doc = document;
    const body = doc.body;
    if (!body || (doc.readyState !== 'interactive' && doc.readyState !== 'complete')) return 1;

    const MAX_NODES = 4096, MAX_STYLES = 8192, MAX_DEPTH = 64, MAX_LIST_ROOTS = 64, MAX_CARD_ANCESTORS = 512;
    const HIDDEN = '[hidden],[inert],[aria-hidden=\'true\']';
    const SEARCH = 'input[type=\'search\'],[role=\'searchbox\']';
    const NOT_SEARCH_CONTAINER = 'form:not([role=\'search\']),dialog,[role=\'dialog\'],[aria-modal=\'true\']';
    const DIALOG = 'dialog,[role=\'dialog\'],[aria-modal=\'true\']';
    const LIST_ROOT = 'ul,ol,[role=\'list\'],[role=\'log\'],[role=\'feed\']';
    const MAIN_CONTENT = 'main,article,[role=\'main\'],[role=\'grid\']';
    const ROW_CONTAINER = 'main,[role=\'main\'],[role=\'grid\'],[role=\'list\']';
    const CHROME = 'header,nav,[role=\'banner\'],[role=\'navigation\']';
    const PERIPHERY = 'nav,footer,aside,[role=\'navigation\'],[role=\'contentinfo\'],[role=\'complementary\']';
    const SURVEYED =
        'input,textarea,select,iframe,ul,ol,[role=\'list\'],[role=\'log\'],[role=\'feed\'],h1,h2,h3,h4,h5,h6,' +
        'p,button,a,main,article,li,tr,[role=\'heading\'],[role=\'alert\'],[role=\'main\'],[role=\'dialog\'],[role=\'row\'],' +
        '[role=\'listitem\'],[role=\'option\'],[role=\'link\'],[role=\'button\'],[role=\'grid\'],[role=\'status\'],' +
        '[role=\'progressbar\'],[role=\'textbox\'],[contenteditable=\'true\'],[aria-busy=\'true\']';
    const HINTS = ['autocomplete', 'name', 'id', 'aria-label', 'placeholder'];

    const FOCUSED_SECRET =
        /(?:password|one-time-code|totp|otp|authentication.?code|verification.?code|confirmation.?code|email|user.?name|workspace)/i;
    const SECRET = /(?:password|one-time-code|totp|otp|authentication.?code|verification.?code|confirmation.?code)/i;
    const IDENTITY = /(?:email|user.?name|workspace|organization|tenant)/i;
    const CHALLENGE =
        /^(?:just a moment|checking (?:your browser|if the site connection)|verifying you are human|verify you are human|please verify|confirm you are human|are you (?:a human|a robot)|prove you are human|press (?:&|and) hold|human verification|security (?:check|verification)|complete the security check|pardon our interruption|access denied|unusual traffic|something went wrong|please wait)/i;
    const SIGN_IN =
        /(?:sign[ -]?in|log[ -]?in|zaloguj|two[ -]?factor|verification code|confirmation code|authentication code|one[ -]?time code|choose (?:an? |your )?(?:account|workspace|organization)|select (?:an? |your )?(?:account|workspace|organization)|find your workspace|workspace url|enter your workspace|continue (?:with|to) (?:google|microsoft|apple|slack|sso)|single sign[ -]?on)/i;
    const AUTH_STATUS =
        /^(?:(?:please\s+)?(?:check|open)\s+(?:your\s+)?(?:e[ -]?mail|inbox)|(?:enter|type|provide)\s+(?:(?:the|your|a)\s+)?(?:(?:six|6)[ -]digit\s+)?(?:(?:confirmation|verification|authentication|security|one[ -]?time)\s+)?code|(?:approve|confirm|complete)\s+(?:the\s+|your\s+)?(?:sign[ -]?in|log[ -]?in|authentication)|(?:we(?:'ve| have)?\s+)?sent\s+(?:you\s+)?(?:an?\s+|the\s+)?(?:e[ -]?mail|sign[ -]?in link|verification|confirmation)|waiting\s+for\s+(?:approval|verification|authentication))/i;
    const ACCOUNT_CHOOSER =
        /(?:choose|select|find|enter) (?:an? |your )?(?:account|workspace|organization)|workspace url/i;
    const CHROME_SIGN_IN = /^(?:sign[ -]?in|log[ -]?in|zaloguj)\b/i;
    const ACCOUNT_CONTROL = /\b(?:account|profile|avatar|sign[ -]?out|log[ -]?out|logout|wyloguj|konto)\b/i;
    const BUSY_STATUS = /^(?:loading|please wait|just a moment)\b/i;
    const CARD_EXCLUDED = /^(?:continue|sign|log|authenticate|connect)\b/i;
    const CHALLENGE_FRAME =
        /(?:hcaptcha|captcha challenge|recaptcha challenge|security challenge|verify you are human|arkose)/;
    const NEWSLETTER_ACTION = /subscribe|newsletter|mailing[-_ ]list/i;
    const NEWSLETTER_BUTTON = /^(?:subscribe|sign up for (?:our |the )?newsletter|join (?:our |the )?mailing list)\b/i;
    const CHALLENGE_HOSTS = ['challenges.cloudflare.com', 'newassets.hcaptcha.com', 'client-api.arkoselabs.com'];

    let exhausted = false;
    const styles = new Map();
    const styleOf = (el) => {
      let style = styles.get(el);
      if (style) return style;
      if (styles.size >= MAX_STYLES) {
        exhausted = true;
        return null;
      }
      style = getComputedStyle(el);
      styles.set(el, style);
      return style;
    };
    const visible = (el) => {
      if (!(el instanceof Element) || el.closest(HIDDEN)) return false;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) return false;
      const style = styleOf(el);
      if (!style || style.display === 'none' || style.visibility !== 'visible' || style.opacity === '0') return false;
      let depth = 0;
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (depth++ >= MAX_DEPTH) {
          exhausted = true;
          return false;
        }
        const upStyle = styleOf(up);
        if (!upStyle || upStyle.opacity === '0') return false;
      }
      return true;
    };
    const attr = (el, name) => el.getAttribute(name) || '';
    const lower = (el, name) => attr(el, name).toLowerCase();
    const within = (el, selector) => el.parentElement !== null && el.parentElement.closest(selector) !== null;
    const isSearchEntry = (el) =>
        el.matches(SEARCH) && lower(el, 'type') !== 'email' && !within(el, NOT_SEARCH_CONTAINER);
    const label = (el) => {
      const aria = attr(el, 'aria-label').trim();
      if (aria) return aria.slice(0, 160);
      let text = '';
      const children = el.childNodes;
      for (let i = 0; i < children.length && i < 24 && text.length < 160; ++i) {
        const child = children[i];
        if (child.nodeType === 3 || child.nodeType === 1) text += (child.textContent || '').slice(0, 160 - text.length);
      }
      return text.trim();
    };

    // A focused secret or identity field holds the page, whatever else it shows.
    const focused = doc.activeElement;
    if (focused && focused !== body && focused.matches('input,textarea') && visible(focused) &&
        !isSearchEntry(focused)) {
      const joined = ['type', ...HINTS].map((name) => attr(focused, name).slice(0, 4096)).join(' ');
      if (FOCUSED_SECRET.test(joined)) return 2;
    }

    const nodes = doc.querySelectorAll(SURVEYED);
    if (nodes.length > MAX_NODES) return 3;
    const listRoots = new Set();
    for (const el of doc.querySelectorAll(LIST_ROOT)) {
      if (!visible(el)) continue;
      listRoots.add(el);
      if (listRoots.size > MAX_LIST_ROOTS) return 3;
    }

    // Lists whose items live elsewhere through aria-owns, each owned region resolved within its bounds.
    const invalidRoots = new Set();
    const ownedRegion = new Map();
    if (doc.querySelector('[aria-owns]')) {
      const owners = doc.querySelectorAll('[aria-owns]');
      const withId = doc.querySelectorAll('[id]');
      if (owners.length > 8192 || withId.length > 8192) return 3;
      const byId = new Map();
      for (const el of withId)
        if (!byId.has(el.id)) byId.set(el.id, el);
      const ownersSeen = new Set();
      let names = 0, steps = 0;
      const ownedNames = (owner) => {
        const value = attr(owner, 'aria-owns');
        if (value.length > 4096) throw LIMIT;
        const list = value.split(/\s+/).filter(Boolean);
        if (list.length > 32 || list.some((name) => name.length > 256)) throw LIMIT;
        names += list.length;
        ownersSeen.add(owner);
        if (names > 256 || ownersSeen.size > 128) throw LIMIT;
        return list;
      };
      try {
        for (const root of listRoots) {
          const visited = new Set([root]);
          const queue = [{el: root, depth: 0}];
          let valid = true;
          while (queue.length && valid) {
            const {el, depth} = queue.shift();
            const inside = [...(el.matches('[aria-owns]') ? [el] : []), ...el.querySelectorAll('[aria-owns]')];
            for (const owner of inside) {
              for (const name of ownedNames(owner)) {
                if (++steps > 2048 || depth + 1 > 16) throw LIMIT;
                const target = byId.get(name);
                if (!target || !visible(target) || visited.has(target) || target.contains(owner)) {
                  valid = false;
                  break;
                }
                visited.add(target);
                ownedRegion.set(target, root);
                queue.push({el: target, depth: depth + 1});
                if (queue.length > 256) throw LIMIT;
              }
              if (!valid) break;
            }
          }
          if (!valid) invalidRoots.add(root);
        }
      } catch (e) {
        if (e === LIMIT) return 3;
        throw e;
      }
    }
    const validRoot = (root) => root !== null && listRoots.has(root) && !invalidRoots.has(root);
    const inConversation = (el) => {
      if (validRoot(el.closest(LIST_ROOT))) return true;
      if (ownedRegion.size === 0) return false;
      let depth = 0;
      for (let up = el; up && depth <= MAX_DEPTH; up = up.parentElement, ++depth) {
        const root = ownedRegion.get(up);
        if (root !== undefined && validRoot(root)) return true;
      }
      return false;
    };
    const newsletterForm = (form) => {
      if (NEWSLETTER_ACTION.test(attr(form, 'action').slice(0, 256))) return true;
      const buttons = form.querySelectorAll('button,input[type=\'submit\'],[role=\'button\']');
      for (let i = 0; i < buttons.length && i < 8; ++i) {
        const text = buttons[i].localName === 'input' ? attr(buttons[i], 'value').trim() : label(buttons[i]);
        if (NEWSLETTER_BUTTON.test(text)) return true;
      }
      return false;
    };
    const challengeHost = (source) => {
      try {
        return CHALLENGE_HOSTS.includes(new URL(source, doc.baseURI).hostname.toLowerCase());
      } catch (e) {
        return false;
      }
    };

    // The survey itself: facts gathered node by node, some answering at once.
    let busy = false, main = false, authHeading = false, chromeSignIn = false, accountControl = false;
    let editable = 0, unknown = 0, composers = 0, authControls = 0, lists = 0, links = 0, rows = 0;
    let heading = false, paragraph = false;
    const cardCounts = new Map();
    let cards = 0;
    for (const node of nodes) {
      if (!visible(node)) continue;
      const tag = node.localName;
      const role = lower(node, 'role');
      const isFieldTag = tag === 'input' || tag === 'textarea' || tag === 'select';
      const editor = node.getAttribute('contenteditable') === 'true';
      if (!isFieldTag && tag !== 'iframe' && role !== 'textbox' && within(node, '[contenteditable=\'true\']')) continue;
      if (node.getAttribute('aria-busy') === 'true' || role === 'progressbar') busy = true;

      if (isFieldTag || role === 'textbox' || editor) {
        const hints = HINTS.map((name) => attr(node, name));
        if (hints.some((hint) => hint.length > 256)) return 4;
        const type = tag === 'input' ? lower(node, 'type') : '';
        const joined = hints.join(' ');
        if (type === 'password' || SECRET.test(joined)) return 5;
        if (attr(node, 'maxlength') === '1' && ['text', 'tel', 'number', ''].includes(type)) return 6;
        if (['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'image', 'hidden'].includes(type)) continue;
        if (node.hasAttribute('disabled') || node.hasAttribute('readonly')) continue;
        ++editable;
        const form = node.closest('form');
        const publicEntry = isSearchEntry(node) || node.closest('[role=\'search\']') !== null ||
            (form !== null && newsletterForm(form));
        if ((type === 'email' || IDENTITY.test(joined)) && !publicEntry) return 7;
        if (!publicEntry && type !== 'search') {
          ++unknown;
          if (node.closest(DIALOG)) return 14;
          const multiLine =
              tag === 'textarea' || editor || (role === 'textbox' && lower(node, 'aria-multiline') === 'true');
          if (multiLine && form === null) ++composers;
        }
        continue;
      }
      if (tag === 'iframe') {
        const title = lower(node, 'title').trim();
        const wide = node.getBoundingClientRect().width >= 290;
        if (CHALLENGE_FRAME.test(title)) return 8;
        if (wide && (title === 'recaptcha' || challengeHost(attr(node, 'src')))) return 8;
        continue;
      }
      if (tag === 'main' || tag === 'article' || role === 'main' || role === 'grid') {
        main = true;
        if (SIGN_IN.test(attr(node, 'aria-label'))) return 9;
        continue;
      }

      const text = label(node);
      const isHeading = /^h[1-6]$/.test(tag) || role === 'heading';
      const isParagraph = tag === 'p';
      const isAlert = role === 'alert', isStatus = role === 'status', isDialog = role === 'dialog';
      const isButton = tag === 'button' || role === 'button';
      const isLink = tag === 'a' || role === 'link';
      const isListRoot = tag === 'ul' || tag === 'ol' || role === 'list' || role === 'log' || role === 'feed';
      const isItem = tag === 'li' || role === 'listitem';
      const isRow = isItem || tag === 'tr' || role === 'row' || role === 'option';
      if ((isHeading || isAlert || isParagraph) && CHALLENGE.test(text)) return 10;
      if ((isHeading || isAlert || isStatus || isDialog) && AUTH_STATUS.test(text)) return 11;
      if (isStatus && BUSY_STATUS.test(text)) busy = true;
      if ((isHeading || isDialog) && ACCOUNT_CHOOSER.test(text)) return 12;
      const signIn = SIGN_IN.test(text);
      if ((isHeading || isDialog) && signIn) authHeading = true;
      if ((isButton || isLink) && signIn) ++authControls;
      if ((isButton || isLink) && CHROME_SIGN_IN.test(text) && node.closest(CHROME)) chromeSignIn = true;
      if ((isButton || isLink) && ACCOUNT_CONTROL.test(text)) accountControl = true;
      if (node.closest(PERIPHERY)) continue;

      if (isListRoot && validRoot(node)) {
        const children = node.children;
        for (let i = 0; i < children.length && i < 64; ++i) {
          if (visible(children[i]) && label(children[i]).length >= 24) {
            ++lists;
            break;
          }
        }
      }
      if ((isHeading || isParagraph || isItem || isLink) && text.length >= 8 && inConversation(node)) ++lists;
      if (isButton && text.length >= 12 && !signIn && !CARD_EXCLUDED.test(text) &&
          !node.closest('form,dialog,[role=\'dialog\'],[role=\'alert\']') &&
          !within(node, 'button,[role=\'button\']')) {
        let level = 0;
        for (let up = node.parentElement; up && level < 6; up = up.parentElement, ++level) {
          if (up === body || up === doc.documentElement || up.matches('nav,footer,aside,form,dialog')) break;
          const count = (cardCounts.get(up) || 0) + 1;
          cardCounts.set(up, count);
          if (cardCounts.size > MAX_CARD_ANCESTORS) return 3;
          if (count > cards) cards = count;
        }
      }
      if (isHeading && text.length > 2 && !signIn) heading = true;
      if (isParagraph && text.length >= 24) paragraph = true;
      if (isLink && (tag !== 'a' || node.hasAttribute('href')) && text.length > 1 && node.closest(MAIN_CONTENT))
        ++links;
      if (isRow && text.length >= 8 && node.closest(ROW_CONTAINER)) ++rows;
    }

    // The verdict from the facts gathered.
    if (exhausted) return 3;
    if (authHeading) return 13;
    const conversation = heading && lists > 0 && cards >= 3;
    const listing = main && rows >= 3;
    if (unknown > 0 && !(listing || (conversation && unknown === composers))) {
      if (composers === 0) return 19;
      if (unknown > composers) return 20;
      if (lists === 0) return 21;
      if (cards < 3) return 22;
      return 23;
    }
    if (busy && !((main && (links >= 3 || rows >= 3)) || conversation)) return 15;
    if (authControls > 0 && editable > 0 && !(heading && paragraph) && rows < 3) return 16;
    if (chromeSignIn && !accountControl) return 24;
    return (heading && paragraph) || cards >= 3 || (main && (links >= 3 || rows >= 3)) ? 0 : 17;
  } catch (e) {
    return 18;
  }
})()
