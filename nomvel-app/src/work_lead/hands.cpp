/*
 * Decides how a part of a run may start, what its end means, and which steps its tools may take. A
 * finished part's need is weighed against the evidence, then worded for its row and for the report
 * the lead reads; the parts already in the registry decide whether a site may be tried again. On
 * the tool side, JSON arguments become a typed step that must pass the address and limit checks
 * before it is handed back, and a redirect's target goes through the same checks. Refusals travel
 * as text in the error of an expected value.
 */
#include "nomvel/app/work_lead/hands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

// Bytes of UTF-8 sequences count as word characters, so a name never matches inside a longer word of any script.
bool hands_word_byte(char c) { return core::utf8::is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// Both sides are lowered first, so case does not matter. For "linear" in "linearly, Linear!" the
// hit at 0 fails because a letter follows it, the search resumes one byte on, and the second hit
// stands between a space and "!", so it counts. An empty word is turned away first, since find
// would report it at every position.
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
                                                    const PartNeedEvidence& evidence, bool nothing_found) {
  namespace need = cwp::need;
  // Has one overload for each kind of need; returning nothing drops the need. std::visit has to be
  // able to call it with every alternative, so a new kind of need must get its own answer here.
  struct Visitor {
    const PartNeedEvidence& evidence;
    bool nothing_found = false;
    std::optional<cwp::WorkPartNeedV1> operator()(const need::SignIn& n) const { return held(n, n.host); }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::AllowSite& n) const { return held(n, n.host); }
    std::optional<cwp::WorkPartNeedV1> operator()(const need::Check& n) const {
      // settle_part_need runs manual_interaction_notice over the outcome before this, so with page
      // runs present the check is not tested again. Without them its host must be among the hosts
      // where a check was met.
      if (evidence.page_runs || hands_has_host(evidence.check_hosts, n.host)) return n;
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
      // A host in the report wins; only a missing one is filled, from the first page host that is
      // a valid name. With none valid the retry stays without a host.
      if (!retry.host) retry.host = hands_first_valid_host(evidence.page_hosts);
      // When page runs are present they decide the reason, with the reported one as an input, and
      // page_retry_reason is not looked at. With neither, the reported reason stands.
      if (evidence.page_runs) {
        retry.reason = retry_reason_from_page_runs(*evidence.page_runs, nothing_found, n.reason);
      } else if (evidence.page_retry_reason) {
        retry.reason = evidence.page_retry_reason;
      }
      return retry;
    }
    std::optional<cwp::WorkPartNeedV1> held(const cwp::WorkPartNeedV1& n, const std::string& host) const {
      // A sign-in the page runs bore out stands; a leave to open a site is still the held hosts' to say.
      if (evidence.page_runs && std::holds_alternative<need::SignIn>(n)) return n;
      if (hands_has_host(evidence.held_hosts, host)) return n;
      return std::nullopt;
    }
  };
  std::optional<cwp::WorkPartNeedV1> kept = std::visit(Visitor{evidence, nothing_found}, reported);
  // Validity is tested on the result and not on the report, because the Retry branch may have
  // changed the host and the reason.
  if (kept && !cwp::need_is_valid(*kept)) return std::nullopt;
  return kept;
}

// The need carried as the service's connection, with the reason the part could not use it.
std::optional<cwp::WorkPartNeedV1> hands_as_connection(const std::optional<cwp::WorkPartNeedV1>& need,
                                                       const std::string& service) {
  namespace need_kind = cwp::need;
  std::optional<cwp::WorkPartReasonV1> reason;
  // A missing need counts as signed out, so a part that failed without saying why still names its
  // service's connection. A Check becomes BlockedByCheck and a Retry hands over its own reason,
  // which may be empty. AllowSite, UseConnection and Connect reach the last branch and come back
  // unchanged.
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
  // A service name or reason that makes no valid need leaves the original one in place, so the
  // part does not lose the need it had.
  if (!cwp::need_is_valid(carried)) return need;
  return carried;
}

// The person's connection for the app, never the code host's command-line tool.
std::optional<AppConnection> hands_app_connection(std::string_view key, const PersonsConnections& servers) {
  // An unset servers callback reads as a person with no connections.
  const std::vector<ipc::work::connections::WorkServerV1> listed =
      servers ? servers() : std::vector<ipc::work::connections::WorkServerV1>{};
  return find_app_connection(key, false, listed);
}

}  // namespace

// The order of the steps is their precedence, as each may overwrite the need the one before it
// left: the evidence filter, then a refused site question, then the service's connection, then the
// offer to connect. The rule for stopped parts comes last so that it also covers needs added on
// the way. Moving a step changes which need the person sees.
void settle_part_need(PartOutcome& outcome, const PartNeedEvidence& evidence) {
  using cwp::WorkPartStateV1;
  // A site fact outranks everything else the part reported: even a part that called itself done
  // becomes failed. The early return also passes by the rule for stopped parts at the end, so a
  // stopped part keeps the need the fact gives.
  if (evidence.site_fact) {
    if (outcome.state != WorkPartStateV1::Stopped) outcome.state = WorkPartStateV1::Failed;
    outcome.need = evidence.site_fact->need;
    outcome.text += "\n" + evidence.site_fact->line;
    return;
  }
  if (outcome.state != WorkPartStateV1::Done) {
    // A sign-in or check its pages did not bear out goes first, rewording the report when no page met it.
    if (evidence.page_runs) manual_interaction_notice(outcome, *evidence.page_runs);
    std::optional<cwp::WorkPartNeedV1> reported = std::move(outcome.need);
    // From here the need is built anew. manual_interaction_notice works on the whole outcome, so
    // it has to run before the need is taken out of it, and hands_borne_need may return nothing,
    // which drops what was reported.
    outcome.need.reset();
    if (reported) outcome.need = hands_borne_need(*reported, evidence, !outcome.found);
    // The refused question replaces whatever need the evidence left, but only if a page host is a
    // valid name; otherwise the earlier need stands. hands_as_connection then lets an AllowSite
    // through as it is.
    if (evidence.site_question_refused) {
      if (auto host = hands_first_valid_host(evidence.page_hosts)) outcome.need = cwp::need::AllowSite{*host};
    }
    // A done part carries no need, so only a part that could not do its job names its service's connection.
    if (evidence.service) outcome.need = hands_as_connection(outcome.need, *evidence.service);
    // The person asked for a connection: a part kept to the app's public pages says how to add one.
    const auto replaceable = [](const std::optional<cwp::WorkPartNeedV1>& need) {
      // A sign-in, check, site or folder need is kept. A UseConnection made from the service just
      // above does give way to Connect.
      return !need || std::holds_alternative<cwp::need::UseConnection>(*need) ||
             std::holds_alternative<cwp::need::Retry>(*need);
    };
    if (evidence.connect_instead && replaceable(outcome.need)) {
      const cwp::WorkPartNeedV1 connect = cwp::need::Connect{*evidence.connect_instead};
      if (cwp::need_is_valid(connect)) outcome.need = connect;
    }
  }
  // Of all needs only a sign-in survives on a stopped part.
  if (outcome.state == WorkPartStateV1::Stopped && outcome.need &&
      !std::holds_alternative<cwp::need::SignIn>(*outcome.need)) {
    outcome.need.reset();
  }
}

std::string parts_limit_refusal(std::size_t limit) {
  return "A run holds at most " + std::to_string(limit) + " parts; finish the work with the parts you have";
}

// The state is asked first, and the hold is built only once it admits the start, so a refused part
// leaves no hold behind. The caller gets either the hold or the refusal text.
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

// Looks for whole words in any case: "use the MCP" matches, "disconnection" does not.
bool request_asks_for_connection(std::string_view request) {
  constexpr std::array<std::string_view, 3> words{"connection", "connector", "mcp"};
  for (const std::string_view word : words) {
    if (hands_has_whole_word(request, word)) return true;
  }
  return false;
}

// The options come back as answers that read_connection_choice compares with the same words in
// lower case. A reworded option that is not changed there as well would be read as NotNow.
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

// The answer is trimmed and lowered before the comparison. "Connect" is matched by its prefix
// because the app's name follows it, and the blank in the prefix keeps a word such as "connection"
// from matching. Any other answer, an empty one included, is NotNow.
ConnectionChoice read_connection_choice(std::string_view answer) {
  const std::string lower = core::utf8::ascii_lower(core::utf8::trim_white_space(answer));
  if (lower == "use connection") return ConnectionChoice::Connection;
  if (lower == "use the website") return ConnectionChoice::WebsiteOnce;
  if (lower == "always the website") return ConnectionChoice::WebsiteAlways;
  if (lower.starts_with("connect ")) return ConnectionChoice::Connect;
  return ConnectionChoice::NotNow;
}

// The numbers are the form in which a decision is kept: route_part_without_question tests
// site_decision against the 1 given here for WebsiteAlways. Choosing or adding a connection yields
// no number, as neither settles anything about the website.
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

// The order sets what wins. An app without a website has nothing to ask about. A connection the
// run already chose, or that this request names or asks for, beats a standing decision for the
// website: with site_decision 1 and "use my connection" the route is Connection. Without such a
// sign, 1 gives Website, and any other decision or none gives Ask.
PartRoute route_part_without_question(const PartAppView& app, std::string_view request) {
  if (!app.web_site) return app.connection ? PartRoute::Connection : PartRoute::Website;
  // The connection must be tested first, because request_names_connection is handed its value.
  if (app.connection && (app.run_chose_connection || request_names_connection(request, *app.connection) ||
                         request_asks_for_connection(request))) {
    return PartRoute::Connection;
  }
  if (app.site_decision == 1) return PartRoute::Website;
  return PartRoute::Ask;
}

// Returns nothing when there is no app to choose a route for: a browser part doing public product
// research, a part with no app, or a key that known_apps does not list. Connection and
// connect_description are filled separately, so either, both or neither may be set.
std::optional<seams::PartAppFacts> part_app_facts(const PartRequest& request, const PersonsConnections& servers) {
  if (request.helper == cwp::WorkHelperV1::Browser && is_public_product_research(request)) return std::nullopt;
  const std::optional<std::string> key = app_of_part(request);
  if (!key) return std::nullopt;
  const auto app = std::ranges::find(known_apps(), *key, &KnownApp::key);
  if (app == known_apps().end()) return std::nullopt;
  seams::PartAppFacts facts;
  facts.app = std::string(app->name);
  facts.web_host = std::string(app->web_host);
  // The site is derived from a full address built around the host, and falls back to the host
  // itself when no registrable site comes out.
  facts.web_site = core::registrable_site_of_url("https://" + *facts.web_host + "/").value_or(*facts.web_host);
  if (auto connection = hands_app_connection(*key, servers)) facts.connection = std::move(connection->name);
  if (const auto name = connectable_app_name(*key)) facts.connect_description = std::string(*name);
  return facts;
}

// Covers public product research by a helper other than Connection, including the browser parts
// part_app_facts returns nothing for. An app is named only if it can be connected and the person
// has no connection for it yet, so an existing connection gives no suggestion.
std::optional<std::string> vendor_app_to_connect(const PartRequest& request, const PersonsConnections& servers) {
  if (request.helper == cwp::WorkHelperV1::Connection || !is_public_product_research(request)) return std::nullopt;
  const std::optional<std::string> key = app_of_part(request);
  if (!key) return std::nullopt;
  const std::optional<std::string_view> name = connectable_app_name(*key);
  if (!name) return std::nullopt;
  if (hands_app_connection(*key, servers)) return std::nullopt;
  return std::string(*name);
}

// A failed part may earn an object too, which is what lets take_found_object turn it into a done
// one. A part that already created something, was stopped, or said it found nothing does not.
bool part_earns_found_object(const PartOutcome& outcome, const HelperProfile& profile) {
  if (profile.provider || profile.kind == PartProfileKind::Folders) return false;
  return outcome.created.empty() && outcome.state != cwp::WorkPartStateV1::Stopped && !outcome.nothing_found;
}

// A failed part without a need becomes done, and 3 records give the summary "3 found". With a need
// it stays failed although the object is attached, so that the need still reaches the person.
void take_found_object(PartOutcome& outcome, core::Ulid object, std::size_t records) {
  outcome.created.push_back(object);
  if (outcome.state == cwp::WorkPartStateV1::Failed && !outcome.need) {
    outcome.state = cwp::WorkPartStateV1::Done;
    outcome.summary = std::to_string(records) + " found";
  }
}

std::optional<std::string> part_row_summary(const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  // Without a line break find gives npos, and substr then takes the whole summary. A summary that
  // begins with a line break has an empty first line and counts as none.
  const std::string_view first = std::string_view(*summary).substr(0, summary->find('\n'));
  if (first.empty()) return std::nullopt;
  return core::utf8::clip_with_ellipsis(first, kPartRowSummaryBytes);
}

// The word goes both into the registry row, through apply_part_row_change, and after the part's
// name in the report. States other than Done and Stopped read as a failure.
std::string_view part_state_word(cwp::WorkPartStateV1 state) {
  switch (state) {
    case cwp::WorkPartStateV1::Done: return "done";
    case cwp::WorkPartStateV1::Stopped: return "stopped";
    default: return "could not do its job";
  }
}

// Each text is a phrase that follows "needs" inside a longer sentence, so it starts in lower case
// and has no full stop. Keep that form when adding a kind, or the sentences in check_part_site and
// build_part_report break.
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
      // Reached only by a reason that none of the cases names.
      return "another try";
    }
  };
  return std::visit(Words{}, need);
}

// Fills in the newest row with this site and title that has no result yet. An unset result is what
// marks a part as still working, so setting it here is what makes check_part_site treat the part
// as ended. When no row matches, the registry stays as it was.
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
  // A retry without a reason equals neither value, so it counts as one the person can't act on.
  return retry->reason == cwp::WorkPartReasonV1::SignedOut || retry->reason == cwp::WorkPartReasonV1::BlockedByCheck;
}

}  // namespace

// Rules are tried from strongest to weakest: a part still working on the site, a part that read
// it, a need only the person can meet, then the number of tries. A single failed try leads to one
// more with advice in the note. A site with no earlier part, or only stopped ones, gets the
// default verdict.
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
    // Stopped parts are left out, so they neither block the site nor count as a try. The pointers
    // refer into the registry and are used only within this call.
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
  // Comes after the search for a done part, so a site that was read by one part and refused to
  // another is reported as read.
  for (const seams::PartRegistryEntry* entry : ended) {
    if (!entry->need || !hands_need_is_the_persons(*entry->need)) continue;
    return Verdict{Verdict::Kind::Refuse, at + " needs " + part_need_text(*entry->need) + "; part " + entry->title +
                                              "'s row shows the fix. Don't start another part there: build the "
                                              "result from what the other parts found, and say in the reply what " +
                                              at + " needs."};
  }
  // One row may stand for several attempts, and a row may record none, so both counts matter. One
  // part with 2 attempts is refused as tried 2 times; two parts with 0 and 1 attempts are refused
  // as well, and the larger count, 2, is the one named.
  std::uint64_t attempts = 0;
  for (const seams::PartRegistryEntry* entry : ended) attempts += entry->attempts;
  if (ended.size() > 1 || attempts > 1) {
    const std::uint64_t tried = std::max<std::uint64_t>(ended.size(), attempts);
    return Verdict{Verdict::Kind::Refuse, at + " was tried " + std::to_string(tried) +
                                              " times in this request and gave nothing. Don't try it again: build "
                                              "the result from what you have and say in the reply that " +
                                              at + " could not be read."};
  }
  // Only one ended part with at most one attempt gets this far, so the second try is let through
  // with a different way in.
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

// The hint is for a failed part on a public site that placed nothing and whose pages were not
// blocked. Without a need it applies. With one, the need must be a retry whose reason is missing
// or is CouldntRead, NotFound or NoAnswer; SignedOut, BlockedByCheck and SiteError get no hint.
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

// The outcome pointer must be set. Every section ends with a line break so the next starts on its
// own line, and the part's own text closes the report, after the instructions on how to use it.
std::string build_part_report(const PartReportInputs& inputs) {
  const PartOutcome& outcome = *inputs.outcome;
  std::string report = "Part " + std::string(inputs.title) + " (" + std::string(helper_display_name(inputs.helper)) +
                       ") " + std::string(part_state_word(outcome.state));
  if (outcome.summary && !outcome.summary->empty()) report += ": " + *outcome.summary;
  report += "\n";
  // The two branches exclude each other: a part with a need gets the fix and the wording for the
  // reply, and a part that failed or stopped without one gets the shorter rule. A done part
  // without a need gets neither.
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
    // The records come as ready text that may lack its last line break; without this the part's
    // own text would run on from the last record.
    if (!report.ends_with('\n')) report += "\n";
  }
  report += outcome.text;
  return report;
}

// ---- record lines ----

void record_url_note(std::string& line, std::string_view label, std::string_view value,
                     const std::optional<std::string>& record_address, std::string_view suffix) {
  // The limit is in characters, not bytes, so text in other scripts isn't cut short early. Where
  // the characters can't be counted the byte length stands in, which is never smaller than the
  // true count.
  const auto chars = [](std::string_view text) { return core::utf8::count_chars(text).value_or(text.size()); };
  // " · " and ": " around the label.
  constexpr std::size_t kSeparatorChars = 5;
  std::string_view shown = value;
  // Equality with the record's address is tested before the length, so even a long address that
  // repeats it gets the short text for a repeat. Otherwise the length is that of the whole line as
  // it would become, suffix included.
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

// For "a ;; b ;; c" the reader gets "a", "b" and "c" in turn, and a piece it returns nothing for
// is left out. An empty text still calls it once, with an empty piece, so the reader decides what
// counts as an item.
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

// ---- hand steps ----

namespace nomvel::app::work_lead {

namespace {

namespace sk = core::work::runtime::step_kind;
namespace coll = core::work::collection;
using nlohmann::json;

std::unexpected<std::string> hand_refused(std::string_view text) { return std::unexpected(std::string(text)); }

// A JSON string, trimmed, that holds something.
std::optional<std::string> hand_text_arg(const json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = core::utf8::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A JSON string kept exactly as given.
std::optional<std::string> hand_exact_arg(const json& arguments, std::string_view name) {
  // Unlike in hand_text_arg, an empty string counts as given. That lets the new text of an edit or
  // the content of a file be empty.
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative whole number; anything else counts as absent.
std::optional<std::uint64_t> hand_count(const json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so these go first; read as signed, a count
  // above the signed range would turn negative and be lost.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t value = it->get<std::int64_t>();
    return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
  }
  if (it->is_number_float()) {
    // 3.0 gives 3, while 3.5 gives nothing. The negated comparison also turns away a value that is
    // not a number, and the range is tested before the cast because casting a double that does not
    // fit is undefined.
    const double value = it->get<double>();
    // 2^64 and above do not fit; a fraction is no count.
    if (!(value >= 0.0) || value >= 18446744073709551616.0 ||
        value != static_cast<double>(static_cast<std::uint64_t>(value))) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

template <class T>
std::optional<T> hand_clamped(const std::optional<std::uint64_t>& count, T high) {
  // An absent count stays absent and does not become 1. The clamp is done in 64 bits before the
  // narrowing: 0 becomes 1, and 300 for an eight-bit type becomes the high bound where a bare cast
  // would wrap it to 44.
  if (!count) return std::nullopt;
  return static_cast<T>(std::clamp<std::uint64_t>(*count, 1, high));
}

// A fixed list of ASCII characters, independent of the locale, so the bytes of a multi-byte UTF-8
// character are never taken for blanks.
bool hand_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into the text, which must outlive them. Runs of blanks and those at either
// end yield no empty words.
std::vector<std::string_view> hand_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && hand_space(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !hand_space(text[at])) ++at;
    if (at > begin) words.push_back(text.substr(begin, at - begin));
  }
  return words;
}

// Puts one blank between words whatever stood there before, so a goal spread over several lines
// comes out as a single one.
std::string hand_joined(std::span<const std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The records shape a call asks for: absent gives none, a malformed one the shape's refusal.
std::expected<std::optional<coll::WorkBrowseCollection>, std::string> hand_records_arg(const json& arguments) {
  const auto it = arguments.find("records");
  // A null is treated like a missing field, so a tool call that fills in every field with null
  // still asks for no records.
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  // The value is written out as text and read back with the work conventions. A value that can't
  // be read that way gets the general refusal; one that reads but breaks a rule of its shape gets
  // the text for that rule.
  auto read = nomvel::json::read<coll::WorkBrowseCollection>(it->dump(), nomvel::json::work_conventions);
  if (!read) return hand_refused(coll::kBrowseCollectionRefusal);
  if (const auto refusal = coll::browse_collection_refusal(*read)) return hand_refused(*refusal);
  return std::optional<coll::WorkBrowseCollection>(std::move(*read));
}

// Repeats until the prefix is gone, so a doubled one comes off as well.
std::string hand_without_prefixes(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::expected<std::string, std::string> hand_browse_start(std::string_view start) {
  if (start.starts_with("https://")) return std::string(start);
  std::string host = hand_without_prefixes(hand_without_prefixes(start, "http://"), "www.");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!core::work::is_valid_host_name(host)) return hand_refused(kHandStartRefusal);
  if (std::optional<std::string> app_host = browse_start_app_host(host)) host = std::move(*app_host);
  return "https://" + host + "/";
}

// Line breaks of any convention become line feeds and those at the end go; a blank text is no text.
std::optional<std::string> hand_browse_text(const json& arguments) {
  const std::optional<std::string> given = hand_exact_arg(arguments, "text");
  if (!given) return std::nullopt;
  std::string text;
  text.reserve(given->size());
  for (std::size_t i = 0; i < given->size(); ++i) {
    const char c = (*given)[i];
    if (c != '\r') {
      text += c;
    } else {
      // A carriage return becomes a line feed, and a line feed right after it is skipped, so
      // "a\r\nb" and "a\rb" both give one break.
      text += '\n';
      if (i + 1 < given->size() && (*given)[i + 1] == '\n') ++i;
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trimming serves only as the test for a blank text. What is returned keeps its leading blanks
  // and inner empty lines, since these words are carried verbatim.
  if (core::utf8::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// Leaves the goal unset, which is how the later checks tell a plain page read from a browse: both
// are Read steps. The substr drops the 7 characters of the old scheme.
HandStepOrRefusal hand_read_step(const json& arguments) {
  std::optional<std::string> url = hand_text_arg(arguments, "url");
  if (!url) return hand_refused("url is required");
  if (url->starts_with("http://")) url = "https://" + url->substr(7);
  auto records = hand_records_arg(arguments);
  if (!records) return std::unexpected(std::move(records).error());
  return sk::Read{.url = std::move(*url), .goal = {}, .verbatim = {}, .collection = std::move(*records)};
}

// Builds a Read step with a goal. The fields are tested in a fixed order and the first that fails
// gives the refusal, so a call with several mistakes hears of one at a time.
HandStepOrRefusal hand_browse_step(const json& arguments) {
  const std::optional<std::string> start = hand_text_arg(arguments, "start");
  if (!start) return hand_refused("start is required");
  const std::optional<std::string> goal_given = hand_text_arg(arguments, "goal");
  if (!goal_given) return hand_refused("goal is required");
  std::string goal = hand_joined(hand_words(*goal_given));
  if (goal.empty()) return hand_refused("goal is required");
  // Measured in bytes, after runs of blanks were folded into one. The number is written out in the
  // refusal and must agree with kHandGoalBytes, as the one for text must with kHandTextBytes.
  if (goal.size() > kHandGoalBytes) {
    return hand_refused("goal is at most 600 bytes: give longer exact words as text or draft");
  }
  std::optional<std::string> text = hand_browse_text(arguments);
  if (text && text->size() > kHandTextBytes) return hand_refused("text is at most 3500 bytes");
  auto address = hand_browse_start(*start);
  if (!address) return std::unexpected(std::move(address).error());
  auto records = hand_records_arg(arguments);
  if (!records) return std::unexpected(std::move(records).error());
  return sk::Read{.url = std::move(*address),
                  .goal = std::move(goal),
                  .verbatim = std::move(text),
                  .collection = std::move(*records)};
}

HandStepOrRefusal hand_search_step(const json& arguments) {
  const std::optional<std::string> query = hand_text_arg(arguments, "query");
  if (!query) return hand_refused("query is required");
  // A semicolon, or a bar with blanks around it, is taken as the join between two questions. A bar
  // inside a word passes.
  if (query->find(';') != std::string::npos || query->find(" | ") != std::string::npos) {
    return hand_refused("query is one question: search each question in its own call");
  }
  std::vector<std::string_view> words = hand_words(*query);
  // Moves a leading site filter behind the words: "site:x red shoes" becomes "red shoes site:x". A
  // filter that stands alone stays where it is, and a query that does not start with one keeps its
  // inner spacing.
  if (words.size() > 1 && core::utf8::ascii_lower(words.front()).starts_with("site:")) {
    std::rotate(words.begin(), words.begin() + 1, words.end());
    return sk::Search{hand_joined(words)};
  }
  return sk::Search{*query};
}

// Only gives the arguments their shape. The address rules and the step's limits are applied by
// admit_hand_step, so a step from here must go through it before use. Missing fields are refused
// by name, while counts out of range are moved into it.
HandStepOrRefusal hand_build_step(std::string_view tool, const json& arguments) {
  const auto path = [&]() { return hand_text_arg(arguments, "path"); };
  if (tool == "read") return hand_read_step(arguments);
  if (tool == "browse") return hand_browse_step(arguments);
  if (tool == "web_search") return hand_search_step(arguments);
  if (tool == "list") {
    auto p = path();
    if (!p) return hand_refused("path is required");
    return sk::List{std::move(*p), hand_clamped<std::uint8_t>(hand_count(arguments, "depth"), kHandListDepthMax)};
  }
  if (tool == "read_file") {
    auto p = path();
    if (!p) return hand_refused("path is required");
    // An offset of 0 becomes 1, and one beyond 32 bits becomes the largest value the field holds.
    return sk::ReadFile{
        std::move(*p),
        hand_clamped<std::uint32_t>(hand_count(arguments, "offset"), std::numeric_limits<std::uint32_t>::max()),
        hand_clamped<std::uint32_t>(hand_count(arguments, "limit"), kHandReadLimitMax)};
  }
  if (tool == "edit_file") {
    auto p = path();
    if (!p) return hand_refused("path is required");
    auto old = hand_exact_arg(arguments, "old");
    if (!old) return hand_refused("old is required");
    auto replacement = hand_exact_arg(arguments, "new");
    if (!replacement) return hand_refused("new is required");
    // The old and new texts are taken exactly as given: trimming would strip indentation and line
    // ends, and the old text might then no longer match the file.
    return sk::EditFile{.path = std::move(*p),
                        .old = std::move(*old),
                        .new_ = std::move(*replacement),
                        .replacements = {},
                        .decision = {}};
  }
  if (tool == "write_file") {
    auto p = path();
    if (!p) return hand_refused("path is required");
    auto content = hand_exact_arg(arguments, "content");
    if (!content) return hand_refused("content is required");
    return sk::WriteFile{.path = std::move(*p), .content = std::move(*content), .decision = {}};
  }
  if (tool == "run_command") {
    auto cwd = hand_text_arg(arguments, "cwd");
    if (!cwd) return hand_refused("cwd is required");
    auto command = hand_text_arg(arguments, "command");
    if (!command) return hand_refused("command is required");
    return sk::RunCommand{
        .cwd = std::move(*cwd),
        .command = std::move(*command),
        .timeout_secs = hand_clamped<std::uint32_t>(hand_count(arguments, "timeout_secs"), kHandCommandSecondsMax),
        .decision = {}};
  }
  if (tool == "search_files") {
    auto p = path();
    if (!p) return hand_refused("path is required");
    auto query = hand_text_arg(arguments, "query");
    if (!query) return hand_refused("query is required");
    const auto regex = arguments.find("regex");
    // A regex value that is not a boolean, such as the string "true", counts as absent and is not
    // refused.
    return sk::SearchFiles{.path = std::move(*p),
                           .query = std::move(*query),
                           .glob = hand_text_arg(arguments, "glob"),
                           .regex = regex != arguments.end() && regex->is_boolean()
                                        ? std::optional<bool>(regex->get<bool>())
                                        : std::nullopt};
  }
  return hand_refused(fmt::format("{} is not a tool here", tool));
}

// An empty piece passes, and must: the path's leading slash puts an empty piece before it, and a
// closing slash one after it.
bool hand_plain_piece(std::string_view piece) {
  return piece.size() <= kHandPlainPieceBytes && std::ranges::all_of(piece, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
         });
}

// A site's own page: https, a plain host, no query, fragment, credentials or port, and a short lower-case path.
bool hand_site_plain_page(std::string_view address) {
  const std::optional<url::Url> parsed = url::parse(address);
  if (!parsed || parsed->scheme() != "https" || parsed->query() || parsed->fragment()) return false;
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->port()) return false;
  if (!core::work::is_valid_host_name(parsed->host())) return false;
  const std::string_view path = parsed->path();
  std::size_t pieces = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    const std::string_view piece =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // The count includes the empty piece before the first slash, so "/docs/intro" has three: "",
    // "docs" and "intro". Capital letters and percent signs fail the piece test, which keeps
    // encoded values out of the path.
    if (++pieces > kHandPlainPathPieces || !hand_plain_piece(piece)) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// The shape the address's own records agree on, else the one shape registered for its host.
std::optional<coll::WorkBrowseCollection> hand_inherited_shape(const HandRecordsView& records,
                                                               std::string_view address) {
  const auto same_url = [&](const HandRecordsView::Native& r) { return r.url == address; };
  const auto first = std::ranges::find_if(records.native, same_url);
  if (first != records.native.end()) {
    // Every record of this address must match the first in both name and shape. If they differ, or
    // the first has no shape, the address gives no answer and the host is tried.
    const bool agree = std::ranges::all_of(records.native, [&](const HandRecordsView::Native& r) {
      return !same_url(r) || (r.name == first->name && r.shape == first->shape);
    });
    if (agree && first->shape) return first->shape;
  }
  const std::optional<url::Url> parsed = url::parse(address);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  const std::string host = hand_without_prefixes(parsed->host(), "www.");
  const auto on_host = [&](const HandRecordsView::Site& s) { return s.host == host; };
  const auto site = std::ranges::find_if(records.sites, on_host);
  if (site == records.sites.end()) return std::nullopt;
  // Entries for one host count as one shape when their columns are equal, and the first is
  // returned. Two entries with different columns give nothing, as there is no ground to choose
  // between them.
  const bool one = std::ranges::all_of(records.sites, [&](const HandRecordsView::Site& s) {
    return !on_host(s) || s.shape.columns == site->shape.columns;
  });
  return one ? std::optional(site->shape) : std::nullopt;
}

// Expects text already in lower case. One negation anywhere turns the whole clause off.
bool hand_clause_negated(std::string_view clause) {
  static constexpr std::array<std::string_view, 5> kNegations = {"do not", "don't", "never", "without", "no "};
  return std::ranges::any_of(kNegations, [&](std::string_view n) { return clause.find(n) != std::string_view::npos; });
}

// Expects a lower-case goal. "read the inbox; do not reply" splits into two clauses: the first
// holds no action word and the second is negated, so the answer is false. "find the thread and
// reply" gives true. Whole words are compared, so "posted" is not "post".
bool hand_goal_asks_action(std::string_view lower_goal) {
  static constexpr std::array<std::string_view, 22> kActionWords = {
      "send",   "post",     "reply", "write",  "create", "draft", "comment", "assign",  "archive", "delete", "remove",
      "invite", "schedule", "book",  "update", "move",   "mark",  "react",   "forward", "edit",    "submit", "fill"};
  std::size_t at = 0;
  // at moves one past each clause's end, so after the last clause it exceeds the size and the loop
  // stops.
  while (at <= lower_goal.size()) {
    std::size_t end = lower_goal.find_first_of(".;!\n", at);
    if (end == std::string_view::npos) end = lower_goal.size();
    const std::string_view clause = lower_goal.substr(at, end - at);
    at = end + 1;
    if (hand_clause_negated(clause)) continue;
    std::size_t w = 0;
    while (w < clause.size()) {
      while (w < clause.size() && !core::utf8::is_ascii_alnum(clause[w])) ++w;
      const std::size_t begin = w;
      while (w < clause.size() && core::utf8::is_ascii_alnum(clause[w])) ++w;
      if (w > begin && std::ranges::find(kActionWords, clause.substr(begin, w - begin)) != kActionWords.end()) {
        return true;
      }
    }
  }
  return false;
}

// The known app whose own host this is.
std::optional<std::string> hand_app_of_host(std::string_view host) {
  const std::string lower = core::utf8::ascii_lower(host);
  std::optional<std::string> key = app_key_of(cwp::WorkPartServiceV1{lower, std::nullopt}, "");
  // A key alone is not enough: it must belong to a listed app, and app_matches_host must then
  // confirm the host itself.
  if (!key || std::ranges::find(known_apps(), *key, &KnownApp::key) == known_apps().end()) return std::nullopt;
  if (!app_matches_host(*key, lower)) return std::nullopt;
  return key;
}

}  // namespace

// Takes a tool call to an admitted step in two stages: hand_build_step shapes the arguments, then
// admit_hand_step applies the rules that depend on the run. A refusal from the first is returned
// before the run is consulted.
HandStepOrRefusal parse_hand_step(std::string_view tool, const nlohmann::json& arguments, WorkRunHandle& run,
                                  const HandRecordsView* records) {
  // Arguments that are no object hold none of the step's fields.
  static const json kNoArguments = json::object();
  HandStepOrRefusal step = hand_build_step(tool, arguments.is_object() ? arguments : kNoArguments);
  if (!step) return step;
  return admit_hand_step(tool, std::move(*step), run, records);
}

// Holds the rules every step passes, whether it came from a tool call or from a redirect. The step
// may leave with a records shape it did not arrive with. The limits are checked last, so they also
// cover a shape inherited here.
HandStepOrRefusal admit_hand_step(std::string_view tool, HandStep step, WorkRunHandle& run,
                                  const HandRecordsView* records) {
  auto* read = std::get_if<sk::Read>(&step);
  const bool plain_read = read != nullptr && !read->goal;
  // A shape the call gave itself wins; only a plain read without one inherits it, and only if the
  // caller passed records.
  if (plain_read && !read->collection && records) read->collection = hand_inherited_shape(*records, read->url);
  // Tested ahead of the general limits so that the refusal can say what is wrong with the query.
  if (const auto* search = std::get_if<sk::Search>(&step); search && !core::work::check_bounded_text(search->query)) {
    return hand_refused("query is one line of at most 512 characters");
  }
  if (plain_read) {
    // A known address on this machine or the local network is still not read: a page may have shown it to steer
    // the hand inward.
    const bool local = core::work::is_local_endpoint_url_text(read->url);
    // A local address is refused even when the run knows it. Any other address must either be
    // known to the run or have the form of a site's own plain page, so an unknown address with a
    // query string is refused and a short plain path passes.
    if (local || (!is_known_page(run, read->url) && !hand_site_plain_page(read->url))) {
      return hand_refused(kHandReadRefusal);
    }
  }
  if (!core::work::runtime::check_run_step_kind(step)) {
    return hand_refused(fmt::format("{}: the arguments are outside their limits", tool));
  }
  return step;
}

// Copies the goal, so a browse stays a browse and a plain read stays one that the address rules
// apply to: a redirect can't lead it to an address a direct read would be refused. The records
// shape goes along too, and is looked up by the new address only when there was none.
HandStepOrRefusal follow_redirect_read(const HandStep& step, std::string_view target, WorkRunHandle& run,
                                       const HandRecordsView* records) {
  const auto* read = std::get_if<sk::Read>(&step);
  if (!read) return hand_refused("only a page read follows a redirect");
  sk::Read next{
      .url = std::string(target), .goal = read->goal, .verbatim = read->verbatim, .collection = read->collection};
  return admit_hand_step("read", std::move(next), run, records);
}

// The only place here that reads draft; hand_browse_step takes just text. Other tools give empty
// words and no refusal, so a caller may ask for any tool. Both values are trimmed, and a blank one
// counts as not given, so it does not clash with the other.
std::expected<HandVerbatimWords, std::string> browse_verbatim_words(std::string_view tool,
                                                                    const nlohmann::json& arguments) {
  if (tool != "browse" || !arguments.is_object()) return HandVerbatimWords{};
  HandVerbatimWords words{hand_text_arg(arguments, "draft"), hand_text_arg(arguments, "text")};
  if (words.draft && words.text) return hand_refused("give draft or text, not both");
  return words;
}

// Turns away only a plain read when the part's task concerns an account; a browse, which has a
// goal, and steps of other kinds pass through unchanged.
HandStepOrRefusal account_task_hint(const PartRequest& request, HandStep step) {
  const auto* read = std::get_if<sk::Read>(&step);
  if (read && !read->goal && is_account_task(request)) return hand_refused(kHandAccountReadRefusal);
  return step;
}

// Compares what a step is aimed at, not all its fields: two edits of one path are the same step
// whatever they write, and one command is the same in any folder. Both must be of the same kind,
// so a read and a write of one file differ.
bool same_hand_step(const HandStep& a, const HandStep& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using K = std::decay_t<decltype(x)>;
        // The equal indexes tested above guarantee that b holds this kind too.
        const K& y = std::get<K>(b);
        if constexpr (std::is_same_v<K, sk::Search> || std::is_same_v<K, sk::SearchFiles>) {
          return x.query == y.query;
        } else if constexpr (std::is_same_v<K, sk::Read>) {
          if (x.goal.has_value() != y.goal.has_value()) return false;
          // Two browses are the same when goal and verbatim words agree, even if they start at
          // different addresses. Two plain reads are compared by address only.
          return x.goal ? x.goal == y.goal && x.verbatim == y.verbatim : x.url == y.url;
        } else if constexpr (std::is_same_v<K, sk::List> || std::is_same_v<K, sk::ReadFile> ||
                             std::is_same_v<K, sk::WriteFile> || std::is_same_v<K, sk::EditFile> ||
                             std::is_same_v<K, sk::DeleteFile>) {
          return x.path == y.path;
        } else if constexpr (std::is_same_v<K, sk::MoveFile>) {
          return x.from == y.from;
        } else if constexpr (std::is_same_v<K, sk::RunCommand>) {
          return x.command == y.command;
        } else {
          // Kinds not named above never count as the same, not even when all their fields are
          // equal.
          return false;
        }
      },
      a);
}

// Decides from the address alone whether a page shows the person's own view of an app. A loopback
// address or a host under .test counts at once, other numeric addresses do not, and a named host
// must belong to a known app.
bool is_private_app_page(const HandStep& step) {
  const auto* read = std::get_if<sk::Read>(&step);
  if (!read) return false;
  const std::optional<url::Url> parsed = url::parse(read->url);
  if (!parsed) return false;
  if (parsed->host_kind() == url::HostKind::Ipv4) return parsed->host().starts_with("127.");
  if (parsed->host_kind() != url::HostKind::Domain) return false;
  const std::string_view host = parsed->host();
  if (host.ends_with(".test")) return true;
  const std::optional<std::string> app = hand_app_of_host(host);
  if (!app) return false;
  // For github the host is not enough, since it also serves public pages: the address itself must
  // be a known app address.
  return *app != "github" || work_commands::is_known_app_url(read->url);
}

// True only for a browse that looks at the person's own pages without changing anything. For
// github the goal must also speak of the person: "list my open issues" passes through "my ", while
// "list open issues of the project" holds none of the words and gives false.
bool is_private_app_read(const HandStep& step) {
  const auto* read = std::get_if<sk::Read>(&step);
  if (!read || !read->goal || !is_private_app_page(step)) return false;
  const std::string goal = core::utf8::ascii_lower(*read->goal);
  // The value is used below without a test because is_private_app_page has just parsed the same
  // address and returns true only when that works.
  const std::optional<url::Url> parsed = url::parse(read->url);
  if (hand_app_of_host(parsed->host()) == "github") {
    static constexpr std::array<std::string_view, 10> kPersonalWords = {
        "my ",     "mine",   "notification", "inbox", "assigned", "review request",
        "mention", "user's", "person's",     "unread"};
    if (std::ranges::none_of(kPersonalWords, [&](std::string_view w) { return goal.find(w) != std::string::npos; })) {
      return false;
    }
  }
  // An action word in a clause that is not negated makes the step more than a read, so "archive my
  // unread mail" gives false.
  return !hand_goal_asks_action(goal);
}

}  // namespace nomvel::app::work_lead
