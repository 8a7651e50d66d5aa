#include "nomvel/engine/automatic_pip.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace automatic_pip {

// The program runs in the media world, where its global outlives one call: the sequence orders overlapping calls,
// `owned` is the video it put into picture-in-picture, `dismissed` says the person closed that one (no new entry
// until they came back once) and `pending` spans an entry still in flight, which a quick return and leave share.
//
// Its search visits the page's document, open shadow roots below depth 8 and readable frame documents (8 documents
// with the page's own), 64 roots and 4,096 walked elements in all, and of each root the first 32 videos: an active
// one, or a root whose document shows one already, ends the search. A candidate plays, has a frame to show, is
// heard, is not barred from picture-in-picture, is at least 160 by 90 CSS pixels and meets its window's viewport.
constexpr std::string_view kProgram =
    R"(async (action, sequence) => { let state = null; let entering = false; try { )"
    R"(state = globalThis.__nomvelAutomaticVideoPip; if (!state || typeof state !== 'object') { )"
    R"(state = { sequence: 0, owned: null, dismissed: false, pending: false, action: 'return' }; )"
    R"(globalThis.__nomvelAutomaticVideoPip = state; } )"
    R"(if (!(sequence > state.sequence)) return false; state.sequence = sequence; state.action = action; )"
    R"(const home = (v) => { const root = v.getRootNode(); return root && root !== v.ownerDocument ? root : null; }; )"
    R"(const shown = (v) => { const root = home(v); )"
    R"(return v.ownerDocument.pictureInPictureElement === v || (root !== null && root.pictureInPictureElement === v); }; )"
    R"(const active = (v) => shown(v) || v.webkitPresentationMode === 'picture-in-picture'; )"
    R"(const exit = async (v) => { if (shown(v)) await v.ownerDocument.exitPictureInPicture(); )"
    R"(else if (v.webkitPresentationMode === 'picture-in-picture') v.webkitSetPresentationMode('inline'); }; )"
    R"(if (action !== 'leave') { const owned = state.owned; state.owned = null; state.dismissed = false; )"
    R"(if (owned) { try { await exit(owned); } catch (_) {} } return false; } )"
    R"(const fullscreen = (d) => !!(d.fullscreenElement || d.webkitFullscreenElement || d.webkitIsFullScreen); )"
    R"(if (state.pending || state.dismissed || (state.owned && active(state.owned)) || )"
    R"(document.pictureInPictureElement || fullscreen(document)) return false; )"
    R"(const roots = [{ root: document, depth: 0 }]; let docs = 1; let walked = 0; const candidates = []; )"
    R"(for (let i = 0; i < roots.length; i++) { const { root, depth } = roots[i]; const doc = root.ownerDocument || root; )"
    R"(if (doc.pictureInPictureElement) return false; if (fullscreen(doc)) continue; )"
    R"(const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT); )"
    R"(for (let el = walker.nextNode(); el && walked < 4096; el = walker.nextNode()) { walked++; )"
    R"(if (el.shadowRoot && depth + 1 < 8 && roots.length < 64) roots.push({ root: el.shadowRoot, depth: depth + 1 }); } )"
    R"(const frames = root.querySelectorAll('iframe,frame'); )"
    R"(for (let j = 0; j < frames.length && j < 64; j++) { if (docs >= 8 || roots.length >= 64) break; )"
    R"(let inner = null; try { inner = frames[j].contentDocument; } catch (_) { inner = null; } )"
    R"(if (inner && !roots.some((entry) => entry.root === inner)) { docs++; roots.push({ root: inner, depth: 0 }); } } )"
    R"(const videos = root.querySelectorAll('video'); const view = doc.defaultView || window; )"
    R"(for (let k = 0; k < videos.length && k < 32; k++) { const v = videos[k]; if (active(v)) return false; )"
    R"(if (v.paused || v.ended || v.readyState < 2 || v.muted || v.volume === 0 || v.disablePictureInPicture) continue; )"
    R"(if (!v.videoWidth || !v.videoHeight) continue; const box = v.getBoundingClientRect(); )"
    R"(if (box.width < 160 || box.height < 90) continue; )"
    R"(if (box.right <= 0 || box.bottom <= 0 || box.left >= view.innerWidth || box.top >= view.innerHeight) continue; )"
    R"(const standard = !!doc.pictureInPictureEnabled && typeof v.requestPictureInPicture === 'function'; )"
    R"(const vendor = typeof v.webkitSupportsPresentationMode === 'function' && )"
    R"(v.webkitSupportsPresentationMode('picture-in-picture'); )"
    R"(if (standard || vendor) candidates.push({ v, standard, area: box.width * box.height }); } } )"
    R"(candidates.sort((a, b) => b.area - a.area); )"
    R"(if (candidates.length === 0 || state.sequence !== sequence) return false; )"
    R"(const { v, standard } = candidates[0]; state.pending = true; entering = true; )"
    R"(if (standard) await v.requestPictureInPicture(); else v.webkitSetPresentationMode('picture-in-picture'); )"
    R"(if (state.action !== 'leave') { try { await exit(v); } catch (_) {} return false; } )"
    R"(state.owned = v; const closed = () => { if (!active(v) && state.owned === v) { state.owned = null; )"
    R"(state.dismissed = true; } v.removeEventListener('leavepictureinpicture', closed); )"
    R"(v.removeEventListener('webkitpresentationmodechanged', closed); }; )"
    R"(v.addEventListener('leavepictureinpicture', closed); v.addEventListener('webkitpresentationmodechanged', closed); )"
    R"(return true; } catch (_) { return false; } finally { if (entering && state) state.pending = false; } })";

// The committed URL as a JSON string; the canonical URL always is one, so a failure is a fault of this program.
std::string url_json(std::string_view url) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text);
  writer.string(url);
  if (writer.failure()) {
    base::write_log_line("a string is serializable");
    std::abort();
  }
  return text;
}

// What a try captured of its view: the committed document and the liveness epoch it was decided for.
struct AutomaticPipTarget {
  SharedViewCell cell;
  CommittedDocumentState document;
  std::uint64_t epoch = 0;

  // The view still shows the document the try was decided for.
  bool applies() const {
    return cell && committed_document_state(*cell) == document && view_liveness_epoch(*cell) == epoch;
  }
};

// The records of the thread's host, each with the cell of the view it was made for.
struct AutomaticPipSlot {
  std::weak_ptr<ViewCell> cell;
  std::shared_ptr<AutomaticPipRecord> record;
};
thread_local ViewKeyMap<AutomaticPipSlot> t_automatic_pip_records;

// Records of views the host no longer has, or has built again, go.
void prune_records(EngineHost& host) {
  std::erase_if(t_automatic_pip_records, [&host](const auto& item) {
    const HostViewEntry* entry = host_view_entry(host, item.first);
    return entry == nullptr || item.second.cell.lock() != entry->cell;
  });
}

void drop_parked_leave(AutomaticPipRecord& record) {
  if (auto parked = record.deferred.try_borrow_mut()) parked->reset();
}

}  // namespace automatic_pip

std::string automatic_pip_program() { return std::string(automatic_pip::kProgram); }

std::string automatic_pip_expression(std::string_view committed_url, bool leave, std::uint64_t sequence) {
  std::string expression = "location.href === ";
  expression += automatic_pip::url_json(committed_url);
  expression += " ? (";
  expression += automatic_pip::kProgram;
  expression += ")('";
  expression += leave ? "leave" : "return";
  expression += "', ";
  expression += std::to_string(sequence);
  expression += ") : false";
  return expression;
}

bool view_is_visible(const HostViewEntry& entry) {
  if (!entry.controller) return false;
  const auto visible = entry.controller->get_IsVisible();
  return visible && *visible;
}

void automatic_pip_decision(EngineHost& host, ViewKey view, bool leave, const ViewVisibility& visible) {
  const auto found = host.views().find(view);
  if (found == host.views().end()) return;
  HostViewEntry& entry = found->second;
  AutomaticPipRecord& record = *automatic_pip_record(host, view, true);
  automatic_pip::drop_parked_leave(record);
  std::uint64_t& counter = *record.sequence;
  if (counter >= kLastAutomaticPipSequence) return;
  const std::uint64_t sequence = ++counter;
  if (!entry.cell || !entry.web_view) return;
  const auto committed = committed_document_url(*entry.cell);
  if (!committed) return;
  const bool web_page = committed->url.starts_with("https://") || committed->url.starts_with("http://");
  if (leave && (record.allowed != 1 || !web_page)) return;
  // Only a page that plays something has a video to hand over. A leave carries a user gesture, which the page
  // shares, and a page holding one is no longer one the tab sleep may suspend: a silent page is left alone.
  if (leave) {
    const auto eighth = entry.web_view->as_WebView_8();
    if (!eighth || *eighth == nullptr) return;
    const auto playing = (*eighth)->get_IsDocumentPlayingAudio();
    if (!playing || !*playing) return;
  }
  const CommittedDocumentState document = committed_document_state(*entry.cell);
  const auto epoch = view_liveness_epoch(*entry.cell);
  if (!document.committed || !epoch) return;
  automatic_pip::AutomaticPipTarget target{entry.cell, document, *epoch};
  if (leave && visible && visible(entry)) {
    // The leave waits for the view to be hidden; a newer decision raises the counter and so outdates it.
    DeferredPipCallback parked = [target, counter = record.sequence, sequence] {
      return *counter == sequence && target.applies();
    };
    if (auto cell = record.deferred.try_borrow_mut()) *cell = std::move(parked);
    return;
  }
  MediaRunGuard guard = [target = std::move(target)] { return target.applies(); };
  // The page program's answer is read by nobody: it acted or it did not. Entering picture-in-picture needs a user
  // gesture, and the page shares it (it could open a window with it), so only a leave carries one: a return, which
  // every tab the person chooses gets, only exits.
  static_cast<void>(request_frame_tree(entry.web_view, automatic_pip_expression(committed->url, leave, sequence),
                                       std::move(guard), leave));
}

AutomaticPipDecider automatic_pip_switch_decider(ViewVisibility visible) {
  return [visible = std::move(visible)](EngineHost& host, ViewKey view, bool leave) {
    if (AutomaticPipRecord* record = automatic_pip_record(host, view, true)) record->allowed = leave ? 1 : 0;
    automatic_pip_decision(host, view, leave, visible);
  };
}

void return_automatic_pip_everywhere(EngineHost& host, const ViewVisibility& visible) {
  automatic_pip::prune_records(host);
  std::vector<ViewKey> views;
  for (auto& [view, slot] : automatic_pip::t_automatic_pip_records) {
    slot.record->allowed = 0;
    views.push_back(view);
  }
  for (const ViewKey& view : views) automatic_pip_decision(host, view, false, visible);
}

void run_parked_automatic_pip_leaves(EngineHost& host, const ViewVisibility& visible) {
  automatic_pip::prune_records(host);
  std::vector<std::pair<ViewKey, DeferredPipCallback>> taken;
  for (auto& [view, slot] : automatic_pip::t_automatic_pip_records) {
    const HostViewEntry* entry = host_view_entry(host, view);
    if (entry == nullptr || (visible && visible(*entry))) continue;
    auto parked = slot.record->deferred.try_borrow_mut();
    if (!parked || !*parked) continue;
    taken.emplace_back(view, std::move(**parked));
    parked->reset();
  }
  for (auto& [view, parked] : taken) {
    if (parked && parked()) automatic_pip_decision(host, view, true, visible);
  }
}

AutomaticPipRecord* automatic_pip_record(EngineHost& host, ViewKey view, bool make) {
  const HostViewEntry* entry = host_view_entry(host, view);
  auto& records = automatic_pip::t_automatic_pip_records;
  const auto found = records.find(view);
  if (entry == nullptr || (found != records.end() && found->second.cell.lock() != entry->cell)) {
    if (found != records.end()) records.erase(found);
    if (entry == nullptr) return nullptr;
  } else if (found != records.end()) {
    return found->second.record.get();
  }
  if (!make) return nullptr;
  automatic_pip::prune_records(host);
  auto& slot = records[view];
  slot = automatic_pip::AutomaticPipSlot{entry->cell, std::make_shared<AutomaticPipRecord>()};
  return slot.record.get();
}

DeferredPipCell* automatic_pip_deferred_cell(EngineHost& host, ViewKey view) {
  AutomaticPipRecord* record = automatic_pip_record(host, view);
  return record != nullptr ? &record->deferred : nullptr;
}

}  // namespace nomvel::engine
