/*
 * Runs a text search inside the page and mirrors its outcome as a match count and an active index.
 * The script from world_script sets up a finder object in the document; Start, step and Stop drive
 * it by evaluating short expressions. The finder keeps the matches itself and answers with a
 * "find" message, which show turns into count_, active_ and their events. The numbers held here
 * are therefore the last ones posted: they change when a message arrives, not when a call returns.
 * Once closed, calls are refused and messages dropped.
 */
#include "find.hpp"

#include "nomvel/platform/webview2/navigation_args.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {


// `__nomvelFind` lives in the layer's world, out of the page's reach.
constexpr std::string_view kFindScript = R"JS(
const SKIP = new Set(['script', 'style', 'noscript', 'template', 'textarea', 'title']);
const SHEET = '::highlight(nomvel-find){background-color:#ffff00;color:#000000}' +
              '::highlight(nomvel-find-active){background-color:#ff9632;color:#000000}';
let matches = [];
let active = -1;
let sheets = [];  // [root, sheet] pairs to take away again
const documents = () => {
  const out = [document];
  for (let i = 0; i < out.length && out.length < 64; ++i) {
    for (const frame of out[i].querySelectorAll('iframe, frame')) {
      try { if (frame.contentDocument) out.push(frame.contentDocument); } catch (e) {}
    }
  }
  return out;
};
const texts = (doc, root, out) => {
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.currentNode; node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      const parent = node.parentElement;
      if (parent && !SKIP.has(parent.localName) && (!parent.checkVisibility || parent.checkVisibility())) {
        out.push([node, root]);
      }
    } else if (node.shadowRoot) {
      texts(doc, node.shadowRoot, out);
    }
  }
};
const style = (doc, root) => {
  if (sheets.some(([r]) => r === root)) return;
  const sheet = new doc.defaultView.CSSStyleSheet();
  sheet.replaceSync(SHEET);
  root.adoptedStyleSheets = [...root.adoptedStyleSheets, sheet];
  sheets.push([root, sheet]);
};
const clear = () => {
  for (const doc of documents()) {
    try {
      doc.defaultView.CSS.highlights.delete('nomvel-find');
      doc.defaultView.CSS.highlights.delete('nomvel-find-active');
    } catch (e) {}
  }
  for (const [root, sheet] of sheets) {
    try { root.adoptedStyleSheets = root.adoptedStyleSheets.filter((s) => s !== sheet); } catch (e) {}
  }
  sheets = [];
};
let all = true;
const paint = () => {
  const byDoc = new Map();
  matches.forEach((m, i) => {
    if (!byDoc.has(m.doc)) byDoc.set(m.doc, {all: [], active: []});
    byDoc.get(m.doc)[i === active ? 'active' : 'all'].push(m.range);
  });
  for (const [doc, ranges] of byDoc) {
    const view = doc.defaultView;
    if (all) view.CSS.highlights.set('nomvel-find', new view.Highlight(...ranges.all));
    if (ranges.active.length) {
      view.CSS.highlights.set('nomvel-find-active', new view.Highlight(...ranges.active));
    } else {
      view.CSS.highlights.delete('nomvel-find-active');
    }
  }
  if (active >= 0) {
    const element = matches[active].range.startContainer.parentElement;
    if (element) element.scrollIntoView({block: 'center', inline: 'nearest'});
  }
};
// A new search is told even when its counts are the last one's: they are its own.
const tell = (started = false) => post({k: 'find', count: matches.length, active, started});
globalThis.__nomvelFind = {
  start(term, caseSensitive, highlightAll) {
    clear();
    matches = [];
    all = highlightAll;
    const wanted = caseSensitive ? term : term.toLowerCase();
    for (const doc of documents()) {
      const nodes = [];
      if (doc.body) texts(doc, doc.body, nodes);
      for (const [node, root] of nodes) {
        const text = caseSensitive ? node.data : node.data.toLowerCase();
        for (let at = text.indexOf(wanted); at >= 0 && matches.length < 10000; at = text.indexOf(wanted, at + wanted.length)) {
          const range = doc.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + wanted.length);
          matches.push({doc, range});
          style(doc, root instanceof doc.defaultView.ShadowRoot ? root : doc);
        }
      }
    }
    active = matches.length ? 0 : -1;
    paint();
    tell(true);
  },
  step(direction) {
    if (matches.length) {
      active = (active + direction + matches.length) % matches.length;
      paint();
    }
    tell();
  },
  stop() {
    clear();
    matches = [];
    active = -1;
    tell();
  },
};
)JS";

}  // namespace

ViewFind::ViewFind(LayerWorld& world, LayerMessages& messages) : world_(world) {
  // The name must equal the `k` that the script's tell() posts.
  messages.on("find", [this](const nlohmann::json& message) {
    if (closed_) return;
    // The defaults describe a search without matches: zero found and no active index, as after a
    // stop.
    show(message.value("count", 0), message.value("active", -1), message.value("started", false));
  });
}

// The post function has to come first, since the script calls `post` without defining it. The
// enclosing function keeps `matches`, `active` and the rest private to one run, so only
// `__nomvelFind` becomes a global.
std::string ViewFind::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kFindScript) + "})();";
}

// The && makes the call a no-op in a document without the finder, and the trailing 0 gives the
// expression a plain value. The callback ignores the outcome, so a step or a stop shows its effect
// only through the posted message.
Hr ViewFind::run(std::string call) {
  if (closed_) return kClosedEmulation;
  return world_.evaluate("globalThis.__nomvelFind && __nomvelFind." + call + ", 0", [](Hr, std::string) {});
}

Hr ViewFind::Start(FindOptions options, FindStartCompleted completed) {
  if (closed_) return kClosedEmulation;
  // An empty term would never advance the script's loop: indexOf finds it at 0, then again at 0 +
  // 0, until the cap of 10000 matches is full.
  if (options.find_term.empty()) return E_INVALIDARG;
  // dump() writes the term as a quoted, escaped literal, so a term such as a"b stays one string
  // argument and cannot end the expression early. The comma operator yields true once start() has
  // returned, which tells a search that ran from a missing finder.
  const std::string call = "globalThis.__nomvelFind ? (__nomvelFind.start(" + nlohmann::json(options.find_term).dump() +
                           ", " + (options.is_case_sensitive ? "true" : "false") + ", " +
                           (options.should_highlight_all_matches ? "true" : "false") + "), true) : false";
  return world_.evaluate(call, [completed = std::move(completed)](Hr hr, std::string result) mutable {
    // A document without the layer's world (one that never loaded) cannot be searched.
    completed(hr.succeeded() && result != "true" ? E_FAIL : hr);
  });
}

// The script wraps around: with 3 matches and index 0, a step of -1 gives (0 - 1 + 3) % 3 = 2.
// Without matches the index stays -1 and no event follows.
Hr ViewFind::step(int direction) { return run("step(" + std::to_string(direction) + ")"); }

Hr ViewFind::Stop() { return run("stop()"); }

// Two searches that both find 3 matches with index 0 still raise both events, because `started` is
// set; a step from 0 to 1 raises only the index event.
void ViewFind::show(std::int32_t count, std::int32_t active, bool started) {
  NoEventArgs args;
  if (count != count_ || started) {
    // Stored before the raise, so that a handler asking for the count reads the new one.
    count_ = count;
    count_handlers_.raise(*this, args);
  }
  if (active != active_ || started) {
    active_ = active;
    index_handlers_.raise(*this, args);
  }
}

}  // namespace nomvel::platform::webview2::chromium
