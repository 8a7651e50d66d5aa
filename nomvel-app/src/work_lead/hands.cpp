#include "nomvel/app/work_lead/hands.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

// Bytes of UTF-8 sequences count as word characters, so a name never matches inside a longer word of any script.
bool hands_word_byte(char c) { return core::utf8::is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

bool hands_has_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  const std::string hay = core::utf8::ascii_lower(text);
  const std::string needle = core::utf8::ascii_lower(word);
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool starts = at == 0 || !hands_word_byte(hay[at - 1]);
    const std::size_t end = at + needle.size();
    const bool ends = end == hay.size() || !hands_word_byte(hay[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool hands_has_host(const std::vector<std::string>& hosts, std::string_view host) {
  return std::ranges::find(hosts, host) != hosts.end();
}

std::optional<std::string> hands_first_valid_host(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (core::work::is_valid_host_name(host)) return host;
  }
  return std::nullopt;
}

// The reported need when the run bears it out.
std::optional<cwp::WorkPartNeedV1> hands_borne_need(const cwp::WorkPartNeedV1& reported,
                                                    const PartNeedEvidence& evidence) {
  namespace need = cwp::need;
  struct Visitor {
    const PartNeedEvidence& evidence;
    std::optional<cwp::WorkPartNeedV1> operator()(const need::SignIn& n) const { return held(n, n.host); }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::AllowSite& n) const { return held(n, n.host); }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::Check& n) const {
      if (hands_has_host(evidence.check_hosts, n.host)) return n;
      return std::nullopt;
    }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::ChooseFolder& n) const {
      if (evidence.computer_part && !evidence.run_has_folder) return n;
      return std::nullopt;
    }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::AllowFolder& n) const {
      if (evidence.folder_grantable) return n;
      return std::nullopt;
    }
    // Only the run sets these; the person's fix stands as reported.
    std::optional<cwp::WorkPartNeedV1> operator()(const need::UseConnection& n) const { return n; }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::Connect& n) const { return n; }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::Retry& n) const {
      need::Retry retry = n;
      if (!retry.host) retry.host = hands_first_valid_host(evidence.page_hosts);
      if (evidence.page_retry_reason) retry.reason = evidence.page_retry_reason;
      return retry;
    }
    std::optional<cwp::WorkPartNeedV1> held(const cwp::WorkPartNeedV1& n, const std::string& host) const {
      if (hands_has_host(evidence.held_hosts, host)) return n;
      return std::nullopt;
    }
  };
  std::optional<cwp::WorkPartNeedV1> kept = std::visit(Visitor{evidence}, reported);
  if (kept && !cwp::need_is_valid(*kept)) return std::nullopt;
  return kept;
}

// The need carried as the service's connection, with the reason the part could not use it.
std::optional<cwp::WorkPartNeedV1> hands_as_connection(const std::optional<cwp::WorkPartNeedV1>& need,
                                                       const std::string& service) {
  namespace need_kind = cwp::need;
  std::optional<cwp::WorkPartReasonV1> reason;
  if (!need || std::holds_alternative<need_kind::SignIn>(*need) ||
      std::holds_alternative<need_kind::ChooseFolder>(*need) || std::holds_alternative<need_kind::AllowFolder>(*need)) {
    reason = cwp::WorkPartReasonV1::SignedOut;
  } else if (std::holds_alternative<need_kind::Check>(*need)) {
    reason = cwp::WorkPartReasonV1::BlockedByCheck;
  } else if (const auto* retry = std::get_if<need_kind::Retry>(&*need)) {
    reason = retry->reason;
  } else {
    return need;
  }
  const cwp::WorkPartNeedV1 carried = need_kind::UseConnection{service, reason};
  if (!cwp::need_is_valid(carried)) return need;
  return carried;
}

}  // namespace

void settle_part_need(PartOutcome& outcome, const PartNeedEvidence& evidence) {
  using cwp::WorkPartStateV1;
  if (evidence.site_fact) {
    if (outcome.state != WorkPartStateV1::Stopped) outcome.state = WorkPartStateV1::Failed;
    outcome.need = evidence.site_fact->need;
    outcome.text += "\n" + evidence.site_fact->line;
    return;
  }
  if (outcome.state != WorkPartStateV1::Done) {
    std::optional<cwp::WorkPartNeedV1> reported = std::move(outcome.need);
    outcome.need.reset();
    if (reported) outcome.need = hands_borne_need(*reported, evidence);
    if (evidence.site_question_refused) {
      if (auto host = hands_first_valid_host(evidence.page_hosts)) outcome.need = cwp::need::AllowSite{*host};
    }
    // A done part carries no need, so only a part that could not do its job names its service's connection.
    if (evidence.service) outcome.need = hands_as_connection(outcome.need, *evidence.service);
  }
  if (outcome.state == WorkPartStateV1::Stopped && outcome.need &&
      !std::holds_alternative<cwp::need::SignIn>(*outcome.need)) {
    outcome.need.reset();
  }
}

std::string parts_limit_refusal(std::size_t limit) {
  return "A run holds at most " + std::to_string(limit) + " parts; finish the work with the parts you have";
}

std::expected<ActivePartHold, std::string> admit_part(LeadState& state) {
  if (!state.admit_part_start()) return std::unexpected(parts_limit_refusal(kPartsPerRun));
  return ActivePartHold(state);
}

std::string brief_with_hint(std::string_view brief, std::string_view hint) {
  return std::string(brief) + "\n" + std::string(hint);
}

bool request_names_connection(std::string_view request, std::string_view connection) {
  return hands_has_whole_word(request, connection);
}

bool request_asks_for_connection(std::string_view request) {
  constexpr std::array<std::string_view, 3> words{"connection", "connector", "mcp"};
  for (const std::string_view word : words) {
    if (hands_has_whole_word(request, word)) return true;
  }
  return false;
}

RunQuestion connection_question(std::string_view app, bool has_connection) {
  const std::string name(app);
  if (has_connection) {
    return {"Use your " + name + " connection, or work on the website?",
            {"Use connection", "Use the website", "Always the website", "Not now"},
            cw::runtime::WorkAskPurposeV1::Connection};
  }
  return {"Work on the " + name + " website, or connect " + name + " first?",
          {"Use the website", "Connect " + name, "Always the website", "Not now"},
          cw::runtime::WorkAskPurposeV1::Connection};
}

ConnectionChoice read_connection_choice(std::string_view answer) {
  const std::string lower = core::utf8::ascii_lower(core::utf8::trim_white_space(answer));
  if (lower == "use connection") return ConnectionChoice::Connection;
  if (lower == "use the website") return ConnectionChoice::WebsiteOnce;
  if (lower == "always the website") return ConnectionChoice::WebsiteAlways;
  if (lower.starts_with("connect ")) return ConnectionChoice::Connect;
  return ConnectionChoice::NotNow;
}

std::optional<std::uint8_t> connection_choice_decision(ConnectionChoice choice) {
  switch (choice) {
    case ConnectionChoice::WebsiteOnce: return 0;
    case ConnectionChoice::WebsiteAlways: return 1;
    case ConnectionChoice::NotNow: return 2;
    case ConnectionChoice::Connection:
    case ConnectionChoice::Connect: break;
  }
  return std::nullopt;
}

PartRoute route_part_without_question(const PartAppView& app, std::string_view request) {
  if (!app.web_site) return app.connection ? PartRoute::Connection : PartRoute::Website;
  if (app.connection && (app.run_chose_connection || request_names_connection(request, *app.connection) ||
                         request_asks_for_connection(request))) {
    return PartRoute::Connection;
  }
  if (app.site_decision == 1) return PartRoute::Website;
  return PartRoute::Ask;
}

bool part_earns_found_object(const PartOutcome& outcome, const HelperProfile& profile) {
  if (profile.provider || profile.kind == PartProfileKind::Folders) return false;
  return outcome.created.empty() && outcome.state != cwp::WorkPartStateV1::Stopped && !outcome.nothing_found;
}

void take_found_object(PartOutcome& outcome, core::Ulid object, std::size_t records) {
  outcome.created.push_back(object);
  if (outcome.state == cwp::WorkPartStateV1::Failed && !outcome.need) {
    outcome.state = cwp::WorkPartStateV1::Done;
    outcome.summary = std::to_string(records) + " found";
  }
}

std::optional<std::string> part_row_summary(const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  const std::string_view first = std::string_view(*summary).substr(0, summary->find('\n'));
  if (first.empty()) return std::nullopt;
  return core::utf8::clip_with_ellipsis(first, kPartRowSummaryBytes);
}

std::string_view part_state_word(cwp::WorkPartStateV1 state) {
  switch (state) {
    case cwp::WorkPartStateV1::Done: return "done";
    case cwp::WorkPartStateV1::Stopped: return "stopped";
    default: return "could not do its job";
  }
}

std::string part_need_text(const cwp::WorkPartNeedV1& need) {
  namespace n = cwp::need;
  using Reason = cwp::WorkPartReasonV1;
  struct Words {
    std::string operator()(const n::SignIn& x) const { return "the person to sign in on " + x.host; }
    std::string operator()(const n::Check& x) const { return "the person to pass the human check on " + x.host; }
    std::string operator()(const n::AllowSite& x) const { return "the person to allow work on " + x.host; }
    std::string operator()(const n::ChooseFolder&) const { return "the person to choose a folder"; }
    std::string operator()(const n::AllowFolder& x) const { return "the person to allow reading " + x.path; }
    std::string operator()(const n::UseConnection& x) const {
      return "the person to choose their " + x.connection + " connection instead of its website";
    }
    std::string operator()(const n::Connect& x) const {
      return "the person to connect " + x.connection + " in Settings: there is no " + x.connection + " connection yet";
    }
    std::string operator()(const n::Retry& x) const {
      if (!x.reason) return x.host ? "another try on " + *x.host : std::string("another try");
      const std::string host = x.host.value_or("the site");
      switch (*x.reason) {
        case Reason::CouldntRead:
          return "another try: " + host + " loaded but could not be read";
        case Reason::SignedOut:
          return "another try: " + host + " showed its signed-out view";
        case Reason::BlockedByCheck:
          return "the person to pass the human check on " + host + " before continuing";
        case Reason::NotFound:
          return "another try: " + host + " showed nothing that matched";
        case Reason::SiteError:
          return "another try: " + host + " failed on its side";
        case Reason::NoAnswer:
          return "another try: " + host + " did not answer in time";
      }
      return "another try";
    }
  };
  return std::visit(Words{}, need);
}

void apply_part_row_change(LeadState& state, std::string_view site, std::string_view title, const PartSiteEnd& end) {
  state.with([&](LeadStateData& data) {
    for (auto it = data.part_registry.rbegin(); it != data.part_registry.rend(); ++it) {
      if (it->result || it->site != site || it->title != title) continue;
      it->result = std::string(part_state_word(end.state));
      it->state = end.state;
      it->summary = end.summary;
      it->need = end.need;
      it->attempts = end.attempts;
      return;
    }
  });
}

namespace {

// Whether the person can act on the need: every need but a retry the site itself caused.
bool hands_need_is_the_persons(const cwp::WorkPartNeedV1& need) {
  const auto* retry = std::get_if<cwp::need::Retry>(&need);
  if (retry == nullptr) return true;
  return retry->reason == cwp::WorkPartReasonV1::SignedOut || retry->reason == cwp::WorkPartReasonV1::BlockedByCheck;
}

}  // namespace

seams::PartSiteVerdict check_part_site(std::span<const seams::PartRegistryEntry> registry, std::string_view site) {
  using Verdict = seams::PartSiteVerdict;
  const std::string at(site);
  std::vector<const seams::PartRegistryEntry*> ended;
  for (const seams::PartRegistryEntry& entry : registry) {
    if (entry.site != site) continue;
    if (!entry.result) {
      return Verdict{Verdict::Kind::Refuse, "Part " + entry.title + " is already working on " + at +
                                                "; its report comes back when it ends. Never start a second part on "
                                                "the same site."};
    }
    if (entry.state != cwp::WorkPartStateV1::Stopped) ended.push_back(&entry);
  }
  for (const seams::PartRegistryEntry* entry : ended) {
    if (entry->state != cwp::WorkPartStateV1::Done) continue;
    const std::string summary = entry->summary ? " (" + *entry->summary + ")" : std::string();
    return Verdict{Verdict::Kind::Refuse, "Part " + entry->title + " already read " + at + " in this request" +
                                              summary +
                                              ": build the result from its digest and the objects on its row. A "
                                              "request reads a site once."};
  }
  for (const seams::PartRegistryEntry* entry : ended) {
    if (!entry->need || !hands_need_is_the_persons(*entry->need)) continue;
    return Verdict{Verdict::Kind::Refuse, at + " needs " + part_need_text(*entry->need) + "; part " + entry->title +
                                              "'s row shows the fix. Don't start another part there: build the "
                                              "result from what the other parts found, and say in the reply what " +
                                              at + " needs."};
  }
  std::uint64_t attempts = 0;
  for (const seams::PartRegistryEntry* entry : ended) attempts += entry->attempts;
  if (ended.size() > 1 || attempts > 1) {
    const std::uint64_t tried = std::max<std::uint64_t>(ended.size(), attempts);
    return Verdict{Verdict::Kind::Refuse, at + " was tried " + std::to_string(tried) +
                                              " times in this request and gave nothing. Don't try it again: build "
                                              "the result from what you have and say in the reply that " +
                                              at + " could not be read."};
  }
  if (ended.size() == 1) {
    const std::string need = ended[0]->need ? " (" + part_need_text(*ended[0]->need) + ")" : std::string();
    return Verdict{Verdict::Kind::AcceptWithNote,
                   "An earlier part on " + at + " could not do its job" + need +
                       ". Go in another way: browse the site's front page and use its own search with fewer words, "
                       "or open the page that lists what the goal needs. If that fails as well, finish at once and "
                       "say what " +
                       at + " did not show."};
  }
  return Verdict{};
}

std::string part_did_not_run_text(std::string_view title, cwp::WorkHelperV1 helper, std::string_view need_text) {
  return "Part " + std::string(title) + " (" + std::string(helper_display_name(helper)) + ") did not run\nIt needs " +
         std::string(need_text) +
         "; its row shows the fix. Make no object, figure, pick or task for it, and say in the reply in one sentence "
         "what the person does next.\n";
}

bool part_needs_site_retry_hint(const PartOutcome& outcome, bool public_site_part, bool pages_blocked,
                                bool has_site_key) {
  if (!public_site_part || pages_blocked || !has_site_key || !outcome.created.empty()) return false;
  if (outcome.state != cwp::WorkPartStateV1::Failed) return false;
  if (!outcome.need) return true;
  const auto* retry = std::get_if<cwp::need::Retry>(&*outcome.need);
  if (!retry) return false;
  using R = cwp::WorkPartReasonV1;
  return !retry->reason || *retry->reason == R::CouldntRead || *retry->reason == R::NotFound ||
         *retry->reason == R::NoAnswer;
}

std::string build_part_report(const PartReportInputs& inputs) {
  const PartOutcome& outcome = *inputs.outcome;
  std::string report = "Part " + std::string(inputs.title) + " (" + std::string(helper_display_name(inputs.helper)) +
                       ") " + std::string(part_state_word(outcome.state));
  if (outcome.summary && !outcome.summary->empty()) report += ": " + *outcome.summary;
  report += "\n";
  if (outcome.need) {
    report += "It needs " + std::string(inputs.need_text) +
              "; its row shows the fix. Build the result only from what was found, make no object, figure, pick or "
              "task for what it could not do, and when nothing was found say so in the reply in one sentence: that "
              "the site could not be read, never that nothing there matches.\n";
  } else if (outcome.state != cwp::WorkPartStateV1::Done) {
    report += "Build the result only from what was found; make no object, figure, pick or task for what it could "
              "not do.\n";
  }
  if (inputs.retry_site) {
    report += "Before you settle for nothing from " + *inputs.retry_site +
              ": search the web once for what the part looked for there, and read the one to three best " +
              *inputs.retry_site +
              " pages the search lists; a product or listing page often reads where the site's search did not.\n";
  }
  if (!inputs.object_lines.empty()) {
    report += "Objects it placed, which stand in the result as they are (never place another object of the same "
              "things; to line up offers of the same thing from several sites, create one new picks with them side "
              "by side and leave this one as it is):\n";
    for (const std::string& line : inputs.object_lines) report += line + "\n";
  }
  if (!inputs.native_records.empty()) {
    report += "Native records (select r keys with data.records; values remain native). A field marked unknown was "
              "not shown by the page: say it was not shown, never that it is none or not set.\n";
    report += inputs.native_records;
    if (!report.ends_with('\n')) report += "\n";
  }
  report += outcome.text;
  return report;
}

// ---- record lines ----

void record_url_note(std::string& line, std::string_view label, std::string_view value,
                     const std::optional<std::string>& record_address, std::string_view suffix) {
  const auto chars = [](std::string_view text) { return core::utf8::count_chars(text).value_or(text.size()); };
  // " · " and ": " around the label.
  constexpr std::size_t kSeparatorChars = 5;
  std::string_view shown = value;
  if (record_address && value == *record_address) {
    shown = kRecordSameUrlText;
  } else if (chars(line) + chars(label) + chars(value) + chars(suffix) + kSeparatorChars > kRecordLineMaxChars) {
    shown = kRecordStoredVerbatimText;
  }
  line += " \u00b7 ";
  line += label;
  line += ": ";
  line += shown;
  line += suffix;
}

std::string page_host_label(std::string_view address) {
  const std::optional<url::Url> parsed = url::parse(address);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return "the page";
  return std::string(parsed->host());
}

std::vector<std::string> split_listed_items(std::string_view text,
                                            const std::function<std::optional<std::string>(std::string_view)>& read) {
  constexpr std::string_view kListedItemSeparator = " ;; ";
  std::vector<std::string> items;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find(kListedItemSeparator, at);
    const std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (std::optional<std::string> item = read(piece)) items.push_back(std::move(*item));
    if (end == std::string_view::npos) break;
    at = end + kListedItemSeparator.size();
  }
  return items;
}

}  // namespace nomvel::app::work_lead
