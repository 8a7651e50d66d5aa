#pragma once
// Save As through the page helper: the engine asks the page for its serialized document through the versioned
// helper `__nomvel_extract_html_v1__` and hands the text, with whether it was cut, to the shell as a
// `PageSourceReady` event. Every failure on the way is silent: no event at all, never a partial one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

inline constexpr std::size_t kMaxExtractedHtmlUnits = 2'097'152;   // UTF-16 code units
inline constexpr std::size_t kMaxExtractAnswerBytes = 12'582'920;  // the helper's JSON answer

// The page helper, installed once per document before the page's own scripts run. It keeps the outerHTML getter
// and `String.prototype.slice` as they were at install, so that a page replacing them later cannot change what it
// answers; a page that defined the global first keeps its own (the engine then reads that answer as any other).
// A cut that would split a surrogate pair ends one unit earlier, so that the text stays well-formed.
inline constexpr std::string_view kExtractHtmlHelperScript =
    "(()=>{const n='__nomvel_extract_html_v1__';if(Object.prototype.hasOwnProperty.call(globalThis,n))return;"
    "const d=Object.getOwnPropertyDescriptor(Element.prototype,'outerHTML');const g=d&&d.get;"
    "const s=String.prototype.slice;const c=String.prototype.charCodeAt;const r=Reflect.apply;"
    "const f=function(max){try{const e=document.documentElement;if(!e)return '0';const h=r(g,e,[]);"
    "if(typeof h!=='string')return null;if(h.length<=max)return '0'+h;let m=max;"
    "if(m>0){const u=r(c,h,[m-1]);if(u>=0xD800&&u<=0xDBFF)m-=1;}return '1'+r(s,h,[0,m]);}catch(_){return null}};"
    "Object.defineProperty(globalThis,n,{value:f,writable:false,configurable:false,enumerable:false});})()";

// The call of the helper; "__MAX__" stands for the largest length asked for.
inline constexpr std::string_view kExtractHtmlCallTemplate =
    "(function(){try{var f=globalThis.__nomvel_extract_html_v1__;return typeof f==='function'?f(__MAX__):null}"
    "catch(_){return null}})()";
std::string extract_html_call();

struct ExtractedHtml {
  std::string html;
  bool truncated = false;
  friend bool operator==(const ExtractedHtml&, const ExtractedHtml&) = default;
};

// The helper's answer: a JSON string of at most 12,582,920 bytes, "0" (whole) or "1" (cut) followed by at most
// 2,097,152 UTF-16 units; none for anything else.
std::optional<ExtractedHtml> read_extracted_html(std::string_view answer);

// Runs the helper in the view's committed document. The answer is delivered with the view's live target when the
// same document is still committed when it arrives.
void save_page_html_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness);

}  // namespace nomvel::engine
