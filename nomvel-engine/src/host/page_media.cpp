/*
 * Controls a page's media and its mute from host tasks. A media request becomes one script
 * expression tied to the committed URL, then travels through three chained DevTools calls: read
 * the frame tree, create an isolated world in the top frame, evaluate there. The request's live
 * flag is read again before each later call, so a request withdrawn midway stops. The mute tasks
 * write to the view's audio record, or to a building mark while the view is not yet in the table;
 * take_hold_of_built_view later carries that mark over to the finished view.
 */
#include "nomvel/engine/page_media.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace page_media {

namespace wv2 = platform::webview2;

// documents() lists the roots to look in: the top document, open shadow roots (below depth 8) and the documents of
// same-origin frames (8 documents at most), 64 roots and 4,096 walked elements in all. choose(roots) ranks the
// media elements that have a source and are playing, resumable or ended: playing and heard 5, resumable and heard
// 4, playing and silent 3, resumable and silent 2, ended and heard 1, ended and silent 0; a tie goes to the longer
// finite duration.
constexpr std::string_view kChooseHelpers =
    R"(const documents = () => { const roots = [{ root: document, depth: 0 }]; let docs = 1; let walked = 0; )"
    R"(for (let i = 0; i < roots.length; i++) { const { root, depth } = roots[i]; )"
    R"(const owner = root.ownerDocument || root; )"
    R"(const walker = owner.createTreeWalker(root, NodeFilter.SHOW_ELEMENT); )"
    R"(for (let el = walker.nextNode(); el && walked < 4096; el = walker.nextNode()) { walked++; )"
    R"(if (el.shadowRoot && depth + 1 < 8 && roots.length < 64) )"
    R"(roots.push({ root: el.shadowRoot, depth: depth + 1 }); } )"
    R"(const frames = root.querySelectorAll('iframe,frame'); )"
    R"(for (let j = 0; j < frames.length && j < 64; j++) { if (docs >= 8 || roots.length >= 64) break; )"
    R"(let doc = null; try { doc = frames[j].contentDocument; } catch (_) { doc = null; } )"
    R"(if (doc) { docs++; roots.push({ root: doc, depth: 0 }); } } } )"
    R"(return roots.map((entry) => entry.root); }; )"
    R"(const choose = (roots) => { let best = null; let bestRank = -1; let bestLength = -1; )"
    R"(for (const root of roots) { const media = root.querySelectorAll('video,audio'); )"
    R"(for (let k = 0; k < media.length && k < 64; k++) { const el = media[k]; )"
    R"(if (!el.currentSrc && !el.srcObject) continue; )"
    R"(const playing = !el.paused && !el.ended; const resumable = el.paused && !el.ended && el.currentTime > 0; )"
    R"(if (!playing && !resumable && !el.ended) continue; )"
    R"(const heard = !el.muted && el.volume > 0; )"
    R"(const rank = playing ? (heard ? 5 : 3) : resumable ? (heard ? 4 : 2) : (heard ? 1 : 0); )"
    R"(const length = Number.isFinite(el.duration) ? el.duration : 0; )"
    R"(if (rank > bestRank || (rank === bestRank && length > bestLength)) { )"
    R"(best = el; bestRank = rank; bestLength = length; } } } )"
    R"(return best; };)";

// The function the expression calls. "video" restores the marked elements (the chosen one too for value 0) and, for
// value 1, shows the chosen video alone as a manual popover over the whole viewport, its "popover" and "style"
// attributes (a style over 4,096 characters is not kept) recorded as JSON in the mark.
constexpr std::string_view kMediaFunction =
    R"(async (action, value) => { try { __CHOOSE__ )"
    R"(const roots = documents(); const el = choose(roots); if (!el) return false; )"
    R"(if (action === 'play') { await el.play(); return true; } )"
    R"(if (action === 'pause') { el.pause(); return true; } )"
    R"(if (action === 'seek') { if (!Number.isFinite(el.duration)) return false; )"
    R"(el.currentTime = Math.min(Math.max(value, 0), el.duration); return true; } )"
    R"(const isVideo = el.localName === 'video'; const doc = el.ownerDocument; )"
    R"(if (action === 'pip') { if (!isVideo) return false; const home = el.getRootNode(); )"
    R"(if (doc.pictureInPictureElement === el || (home && home.pictureInPictureElement === el)) { )"
    R"(await doc.exitPictureInPicture(); return true; } )"
    R"(if (el.webkitPresentationMode === 'picture-in-picture') { )"
    R"(el.webkitSetPresentationMode('inline'); return true; } )"
    R"(if (doc.pictureInPictureEnabled && !el.disablePictureInPicture) { )"
    R"(await el.requestPictureInPicture(); return true; } )"
    R"(if (typeof el.webkitSetPresentationMode === 'function') { )"
    R"(el.webkitSetPresentationMode('picture-in-picture'); return true; } )"
    R"(return false; } )"
    R"(if (action !== 'video') return false; const mark = 'data-nomvel-video-only'; )"
    R"(const restore = (v) => { try { if (v.matches(':popover-open')) v.hidePopover(); } catch (_) {} )"
    R"(let saved = {}; try { saved = JSON.parse(v.getAttribute(mark) || '{}') || {}; } catch (_) { saved = {}; } )"
    R"(v.removeAttribute(mark); for (const name of ['popover', 'style']) { )"
    R"(if (typeof saved[name] === 'string') v.setAttribute(name, saved[name]); else v.removeAttribute(name); } }; )"
    R"(for (const root of roots) { const marked = root.querySelectorAll('[' + mark + ']'); )"
    R"(for (let k = 0; k < marked.length && k < 8; k++) { )"
    R"(if (value === 0 || marked[k] !== el) restore(marked[k]); } } )"
    R"(if (value === 0) return true; if (!isVideo || typeof el.showPopover !== 'function') return false; )"
    R"(if (el.hasAttribute(mark)) return true; const saved = {}; )"
    R"(if (el.hasAttribute('popover')) saved.popover = el.getAttribute('popover'); )"
    R"(const style = el.getAttribute('style'); if (style !== null && style.length <= 4096) saved.style = style; )"
    R"(el.setAttribute(mark, JSON.stringify(saved)); el.setAttribute('popover', 'manual'); )"
    R"(const styles = [['position', 'fixed'], ['inset', '0'], ['width', '100vw'], ['height', '100vh'], )"
    R"(['max-width', 'none'], ['max-height', 'none'], ['min-width', '0'], ['min-height', '0'], ['margin', '0'], )"
    R"(['padding', '0'], ['border', 'none'], ['transform', 'none'], ['opacity', '1'], ['visibility', 'visible'], )"
    R"(['display', 'block'], ['object-fit', 'contain'], ['background', 'black']]; )"
    R"(for (const [name, setting] of styles) el.style.setProperty(name, setting, 'important'); )"
    R"(el.showPopover(); return true; } catch (_) { return false; } })";

// The short name the page script takes for an action byte.
std::optional<std::string_view> short_action_name(std::uint8_t action) {
  // These names have to match the strings that kMediaFunction compares with its action argument.
  // They contain no quotes or backslashes, which lets media_control_expression put them between
  // single quotes unescaped. An unknown byte ends in no expression at all.
  switch (action) {
    case kMediaActionPlay: return "play";
    case kMediaActionPause: return "pause";
    case kMediaActionSeek: return "seek";
    case kMediaActionPip: return "pip";
    case kMediaActionVideoWindow: return "video";
    default: return std::nullopt;
  }
}

// The shortest decimal text that reads back as the value (0 and 1 without a decimal point).
std::string shortest_number_text(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 always suffice and the error
  // code needs no test. to_chars ignores the locale, so 12.5 is written with a point, as the
  // script's number syntax requires.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

}  // namespace page_media

std::string media_script() {
  std::string script(page_media::kMediaFunction);
  constexpr std::string_view kPlaceholder = "__CHOOSE__";
  // The placeholder must stay in kMediaFunction: without it find returns npos and replace throws.
  // The helpers land inside the function's try block, so an exception they throw also ends in
  // false.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), page_media::kChooseHelpers);
  return script;
}

std::optional<std::string> media_control_expression(std::string_view committed_url, std::uint8_t action, bool show,
                                                    double value) {
  if (!committed_url.starts_with("https://") && !committed_url.starts_with("http://")) return std::nullopt;
  const auto name = page_media::short_action_name(action);
  if (!name) return std::nullopt;
  double sent = 0;
  if (action == kMediaActionSeek) {
    // NaN and infinity have no number text the script could use, so they are refused with negative
    // positions. There is no upper limit here because the script cuts the position to the
    // duration: 500 in a 120-second video seeks to 120.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    sent = value == 0 ? 0.0 : value;  // −0 is sent as 0
  } else if (action == kMediaActionVideoWindow) {
    // For the video window the number is a switch: 1 shows the chosen video alone, 0 restores the
    // marked elements. Play, pause and picture-in-picture send 0, which the script does not read.
    sent = show ? 1 : 0;
  }
  std::string expression = "location.href === ";
  // Dumping the URL as JSON adds the double quotes and escapes any quote or backslash, so the text
  // cannot end the string literal early.
  expression += nlohmann::json(std::string(committed_url)).dump();
  expression += " ? (";
  expression += media_script();
  expression += ")('";
  expression += *name;
  expression += "', ";
  expression += page_media::shortest_number_text(sent);
  expression += ") : false";
  return expression;
}

// True means only that the first DevTools call was accepted; what happens in the later steps is
// not reported back to the caller.
bool request_frame_tree(const std::shared_ptr<platform::webview2::WebView>& view, std::string expression,
                        MediaRunGuard guard, bool gesture) {
  if (!view) return false;
  // The callback holds the view weakly, so a pending call does not keep a closed view alive.
  std::weak_ptr<platform::webview2::WebView> weak = view;
  return view
      ->CallDevToolsProtocolMethod("Page.getFrameTree", "{}",
                                   [weak, expression = std::move(expression), guard = std::move(guard), gesture](
                                       platform::webview2::Hr result, std::string answer) mutable {
                                     (void)open_media_world(weak, std::move(expression), std::move(guard), result,
                                                            answer, gesture);
                                   })
      .succeeded();
}

bool open_media_world(const std::weak_ptr<platform::webview2::WebView>& view, std::string expression,
                      MediaRunGuard guard, platform::webview2::Hr result, std::string_view answer, bool gesture) {
  // The guard is asked after the frame tree arrives because the request may have been withdrawn
  // meanwhile. An empty guard counts as withdrawn. The size is checked before the parse so that an
  // oversized answer is never parsed.
  if (result.failed() || answer.size() > kMaxPageCallAnswerBytes || !guard || !guard()) return false;
  const nlohmann::json tree = nlohmann::json::parse(answer, nullptr, false);
  if (tree.is_discarded()) return false;
  const nlohmann::json::json_pointer id_path("/frameTree/frame/id");
  // The frame at this path is the page's top frame. The contains test has to come first, since at
  // throws for a path that does not exist.
  if (!tree.contains(id_path) || !tree.at(id_path).is_string()) return false;
  const auto web_view = view.lock();
  if (!web_view) return false;
  // An isolated world shares the page's DOM but has its own JavaScript globals, so functions the
  // page has replaced in its own world do not affect the media script.
  const nlohmann::json params{{"frameId", tree.at(id_path).get<std::string>()},
                              {"worldName", std::string(kMediaWorldName)}};
  std::weak_ptr<platform::webview2::WebView> weak = web_view;
  return web_view
      ->CallDevToolsProtocolMethod(
          "Page.createIsolatedWorld", params.dump(),
          [weak, expression = std::move(expression), guard = std::move(guard), gesture](platform::webview2::Hr made,
                                                                                         std::string world) {
            // The local shared pointer keeps the view alive while run_pip_in_isolated_world uses
            // it by reference. That function asks the guard once more and takes the context id
            // from the world answer.
            const auto target = weak.lock();
            if (!target) return;
            // The evaluation's own answer is read by nobody: the page script acted or it did not.
            (void)run_pip_in_isolated_world(*target, expression, guard, made, world,
                                            [](platform::webview2::Hr, std::string) {}, gesture);
          })
      .succeeded();
}

// Each missing piece ends the request silently: a dead flag, no view, no committed document or a
// refused action. The URL is read when the task runs, so the expression is tied to the document
// committed at that moment.
void run_media_control(EngineHost& host, MediaControlRequest request) {
  if (!flag_reads_live(request.token)) return;
  const auto found = host.views().find(request.view);
  if (found == host.views().end() || !found->second.cell || !found->second.web_view) return;
  const auto committed = committed_document_url(*found->second.cell);
  if (!committed) return;
  auto expression = media_control_expression(committed->url, request.action, request.show, request.value);
  if (!expression) return;
  // The token is moved out only now, after the last use of the request's other fields. The guard
  // owns it because the DevTools callbacks run after this task has returned.
  MediaRunGuard guard = [token = std::move(request.token)] { return flag_reads_live(token); };
  (void)request_frame_tree(found->second.web_view, std::move(*expression), std::move(guard));
}

// Sets the person's own mute. With an audio record the value is stored as wanted and
// enforce_view_mute applies it together with any hold; without one it goes straight to the web
// view.
void set_view_mute_task(EngineHost& host, ViewKey view, bool muted) {
  const auto found = host.views().find(view);
  if (found == host.views().end()) {
    // The tab's view is still being built: it takes the person's mute as it enters the table.
    auto& building = host.view_tasks().building_mutes;
    // Only an existing mark is changed. A view that is neither in the table nor being built is
    // ignored, and no mark is created for it.
    if (const auto mark = building.find(view); mark != building.end()) mark->second.wanted = muted;
    return;
  }
  if (!found->second.web_view) return;
  HostViewEntry& entry = found->second;
  if (entry.audio && entry.audio->wish) {
    entry.audio->wish->wanted = muted;
    enforce_view_mute(*entry.web_view, *entry.audio->wish);
    return;
  }
  // IsMuted belongs to the WebView_8 interface; when the view does not offer it, the request has
  // no effect.
  auto audio = entry.web_view->as_WebView_8();
  if (!audio || *audio == nullptr) return;
  (void)(*audio)->put_IsMuted(muted);
}

// Sets or lifts a hold that is kept apart from the person's mute: it writes forced and leaves
// wanted untouched, so lifting the hold does not lose the person's choice.
void hold_view_mute_task(EngineHost& host, ViewKey view, bool held, const ViewLiveFlag& token) {
  if (!flag_reads_live(token)) return;
  const auto found = host.views().find(view);
  if (found == host.views().end()) {
    // The tab's view is still being built: it takes the hold as it enters the table.
    auto& building = host.view_tasks().building_mutes;
    if (const auto mark = building.find(view); mark != building.end()) mark->second.held = held;
    return;
  }
  // Without an audio record the hold is dropped, unlike the person's mute, because there is
  // nowhere to remember it separately.
  if (!found->second.web_view || !found->second.audio || !found->second.audio->wish) return;
  found->second.audio->wish->forced = held;
  enforce_view_mute(*found->second.web_view, *found->second.audio->wish);
}

// Must run once the view has its web view; before that it returns without applying anything. The
// mark is only read here, not removed.
void take_hold_of_built_view(EngineHost& host, ViewKey view, const HostViewEntry& entry) {
  const auto& building = host.view_tasks().building_mutes;
  const auto mark = building.find(view);
  // The test on wanted asks whether a choice was made, not what it was. A recorded false therefore
  // still counts and is applied as an explicit unmute, while a mark with no hold and no choice
  // changes nothing.
  if (mark == building.end() || (!mark->second.held && !mark->second.wanted) || !entry.web_view) return;
  if (entry.audio && entry.audio->wish) {
    entry.audio->wish->forced = mark->second.held;
    // Wanted is overwritten only when a choice was recorded during building. With held true and no
    // choice, forced becomes true and the record's own wanted value stays.
    if (mark->second.wanted) entry.audio->wish->wanted = *mark->second.wanted;
    enforce_view_mute(*entry.web_view, *entry.audio->wish);
    return;
  }
  // Without an audio record only the person's mute goes to the page, as the mute task would have put it.
  auto audio = entry.web_view->as_WebView_8();
  if (mark->second.wanted && audio && *audio != nullptr) (void)(*audio)->put_IsMuted(*mark->second.wanted);
}

void automatic_pip_task(EngineHost& host, ViewKey view, bool leave, const ViewLiveFlag& token,
                        const AutomaticPipDecider& decide) {
  // The flag is read when the task runs, so a request whose view has since gone out of use never
  // reaches the decider.
  if (!flag_reads_live(token) || !decide) return;
  decide(host, view, leave);
}

}  // namespace nomvel::engine
