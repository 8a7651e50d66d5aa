/*
 * Holds the live state of one run and the rules for changing it: folders, turns, waits for the
 * person, usage, stopping, and what the person has named or decided. A run is built by
 * new_work_run_handle, which also screens its folders; messages, tool calls and model answers then
 * feed the handle. Shared state is reached through the with_core, with_folders and
 * with_service_names callbacks. Slower or outside work, such as screening, site lookups, clock
 * shifts and observer events, is done outside those callbacks, on copies or with results written
 * back afterwards. Once a stop cause is set, check_run_may_continue keeps answering false.
 */
#include "nomvel/app/work_lead/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/base/log_line.hpp"
#include "saturating.hpp"

namespace nomvel::app::work_lead {

namespace {

constexpr std::uint32_t kRunCounterMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t run_clamp_to_u32(std::uint64_t v) { return v > kRunCounterMax ? kRunCounterMax : static_cast<std::uint32_t>(v); }

// Tokens times a per-million rate, in micro-dollars rounded up; none past 64 bits.
std::optional<std::uint64_t> run_priced_tokens(std::uint64_t tokens, std::uint64_t rate) {
  // Two 64-bit factors always fit in 128 bits, and there is still room for the rounding term added
  // next. In 64 bits the product could wrap to a small cost.
  const unsigned __int128 product = static_cast<unsigned __int128>(tokens) * rate;
  // Adding one less than the divisor rounds any remainder up. One token at a rate of 250,000 gives
  // 1,249,999 / 1,000,000 = 1, so a paid token never costs zero; a zero rate still gives zero.
  const unsigned __int128 micro = (product + 999'999) / 1'000'000;
  if (micro > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(micro);
}

// A route without a price is not free: the price must be known and all three of its rates zero.
bool run_is_free_route(const RunRoutePrice& route) {
  return route.compatible && route.price && route.price->input == 0 && route.price->cached_input == 0 &&
         route.price->output == 0;
}

bool run_ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string run_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A fixed ASCII set does not depend on the locale and takes negative char values, which
// std::isspace does not allow.
bool run_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view run_trim_chars(std::string_view word, std::string_view chars) {
  while (!word.empty() && chars.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && chars.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

std::string_view run_trim_space(std::string_view text) {
  while (!text.empty() && run_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && run_is_space(text.back())) text.remove_suffix(1);
  return text;
}

void run_append_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Entries must be lower case with single spaces, because they are searched for in text brought to
// that form. "check off" also matches "Check-off", whose hyphen becomes one space.
constexpr std::string_view kRunActionVerbs[] = {
    "create", "add", "make",     "save", "update", "edit",  "rename", "move", "schedule", "assign",
    "label",  "complete", "check off", "mark", "write", "draft", "log",    "note", "put",      "set"};

// A message asks for a change when one of the action verbs stands as whole words in it, letters and digits counted
// as word characters and everything else as one space.
bool run_asks_for_change(std::string_view message) {
  // The text starts and ends with a space so that a verb at either edge still has one on both
  // sides. "Rename it!" becomes " rename it  ", which contains " rename "; "renamed" does not
  // match, as a letter follows the verb.
  std::string words = " ";
  bool in_gap = false;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters count as letters: they never split a word.
    const bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || byte >= 0x80;
    if (word_char) {
      words.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      in_gap = false;
    } else if (!in_gap) {
      words.push_back(' ');
      in_gap = true;
    }
  }
  words.push_back(' ');
  for (const std::string_view verb : kRunActionVerbs) {
    std::string needle = " ";
    needle += verb;
    needle += ' ';
    if (words.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The sites a text names, in order of appearance, without repeats. Lookups run outside every lock.
std::vector<std::string> run_sites_named_in(seams::SiteNames* names, std::string_view text) {
  std::vector<std::string> sites;
  if (names == nullptr) return sites;
  // Known app hosts are added before the word scan, so they lead the list wherever they stand in
  // the text.
  for (const std::string& host : names->known_app_hosts_in_text(text)) run_append_unique(sites, host);
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && run_is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !run_is_space(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    at = end;
    // Sentence punctuation comes off first and quote marks second, so a quoted name followed by a
    // comma loses both. A word made only of such marks ends up empty and is skipped.
    word = run_trim_chars(run_trim_chars(word, ".,;:!?"), "'*`");
    if (word.empty()) continue;
    std::optional<std::string> site;
    if (word.starts_with("https://") || word.starts_with("http://")) {
      site = names->registrable_site_of_url(word);
    } else if (word.find('.') != std::string_view::npos && word.find('@') == std::string_view::npos &&
               word.find('/') == std::string_view::npos) {
      // A bare word counts as a site only with a dot and with neither @ nor a slash, which leaves
      // out mail addresses and paths. It gets a scheme because the lookup takes a URL; that lookup
      // may still find no site.
      site = names->registrable_site_of_url("https://" + run_ascii_lower(word));
    }
    if (site) run_append_unique(sites, *site);
  }
  return sites;
}

}  // namespace

std::string_view stop_cause_text(std::uint8_t cause) {
  if (cause == kStopByPerson) return "Stopped by you";
  if (cause == kStopOutOfTime) return "The run ran out of time";
  return "The run was interrupted";
}

RefusedFieldPath::RefusedFieldPath(std::string_view path) {
  std::size_t size = std::min(path.size(), kMaxBytes);
  // Never end inside a character: step back over continuation bytes to the start of the cut one.
  if (size < path.size()) {
    while (size > 0 && (static_cast<unsigned char>(path[size]) & 0xC0) == 0x80) --size;
  }
  std::copy_n(path.data(), size, bytes_.data());
  // The length is kept in one byte, so kMaxBytes must not exceed 255 or this cast would drop part
  // of it.
  size_ = static_cast<std::uint8_t>(size);
}

WorkRunHandle::WorkRunHandle(cw::ids::WorkExecutionId execution, cw::ids::WorkAttemptId attempt,
                             cw::ids::WorkPlanNodeId node, std::string output, cw::WorkOutputReview review,
                             std::shared_ptr<WorkStepStore> store, WorkRunSetup setup)
    : execution(execution),
      attempt(attempt),
      node(node),
      output(std::move(output)),
      review(review),
      store(std::move(store)),
      run_key(setup.run_key),
      control(std::move(setup.control)),
      site_names(std::move(setup.site_names)),
      folder_screening(std::move(setup.folders)),
      store_road(std::move(setup.store_road)),
      clock(setup.clock),
      observer(std::move(setup.observer)),
      core_(),
      service_names_(),
      folders_(RunFolderState{std::move(setup.chosen_folders), std::move(setup.initial_folders), std::nullopt}) {
  // The limits are read from the setup after other members have been moved out of it, which is
  // fine because they are not among those moved. Folder grants are still unset at this point.
  with_core([&](WorkRunCore& core) { core.limits = setup.limits; });
}

// Screens the folders before handing the handle out, since the constructor alone leaves the grants
// empty. Code that creates a run should come through here.
std::shared_ptr<WorkRunHandle> new_work_run_handle(cw::ids::WorkExecutionId execution, cw::ids::WorkAttemptId attempt,
                                                   cw::ids::WorkPlanNodeId node, std::string output,
                                                   cw::WorkOutputReview review, std::shared_ptr<WorkStepStore> store,
                                                   WorkRunSetup setup) {
  auto run = std::make_shared<WorkRunHandle>(execution, attempt, node, std::move(output), review, std::move(store),
                                             std::move(setup));
  refresh_folder_grants(*run);
  return run;
}

// Returns a copy with the person's chosen folders ahead of the initial ones, so the caller can
// work on it without the lock.
std::vector<std::string> run_readable_folders(WorkRunHandle& run) {
  return run.with_folders([](RunFolderState& state) {
    std::vector<std::string> all = state.chosen;
    all.insert(all.end(), state.initial.begin(), state.initial.end());
    return all;
  });
}

void refresh_folder_grants(WorkRunHandle& run) {
  std::vector<std::string> paths = run_readable_folders(run);
  // Screening opens folders: it runs outside the lock, on a copy.
  std::optional<seams::ScreenedFolders> grants;
  if (run.folder_screening && !paths.empty()) {
    seams::ScreenedFolders screened = run.folder_screening->screen_work_folder_grants(paths);
    // A screening that neither granted nor refused anything is stored as no grants at all.
    // run_holds_private_reads relies on this, as the mere presence of grants counts as a private
    // read.
    if (!screened.granted.empty() || !screened.refused.empty()) grants = std::move(screened);
  }
  // The old grants are replaced in every case, so a run left with no folders also loses the grants
  // it had.
  run.with_folders([&](RunFolderState& state) { state.grants = std::move(grants); });
}

// Puts the path first among the chosen folders and removes it from the initial ones, so it is
// listed once. With chosen [a, b], choosing b gives [b, a]. The grants are screened again even if
// the order did not change.
void choose_run_folder(WorkRunHandle& run, std::string_view path) {
  run.with_folders([&](RunFolderState& state) {
    std::erase(state.initial, path);
    if (state.chosen.empty() || state.chosen.front() != path) {
      std::erase(state.chosen, path);
      state.chosen.insert(state.chosen.begin(), std::string(path));
    }
  });
  refresh_folder_grants(run);
}

RunFolderState snapshot_folder_state(WorkRunHandle& run) {
  return run.with_folders([](RunFolderState& state) { return state; });
}

std::optional<seams::ScreenedFolders> run_folder_grants(WorkRunHandle& run) {
  return run.with_folders([](RunFolderState& state) { return state.grants; });
}

std::uint8_t run_stop_cause(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) { return core.stop_cause; });
}

std::uint8_t next_run_turn(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) {
    // The counter stays at 255 instead of wrapping to 0, which would read as a run that has not
    // begun a turn.
    if (core.turn < std::numeric_limits<std::uint8_t>::max()) ++core.turn;
    return core.turn;
  });
}

std::uint8_t run_turn_number(WorkRunHandle& run) {
  // Steps begun before the first turn are counted as part of turn 1.
  return run.with_core([](WorkRunCore& core) { return core.turn == 0 ? std::uint8_t{1} : core.turn; });
}

// Waits may overlap, so they are counted and only the first one sets the start time. The clock is
// read before the lock is taken; without a clock every wait has length zero.
void begin_person_wait(WorkRunHandle& run) {
  const platform::Clock::time_point now = run.clock ? run.clock->now() : platform::Clock::time_point{};
  // The overflow is only reported from the callback, so that the log line and the abort come after
  // the lock is released.
  const bool overflow = run.with_core([&](WorkRunCore& core) {
    if (core.open_person_waits == std::numeric_limits<std::uint64_t>::max()) return true;
    if (core.open_person_waits == 0) core.person_wait_started = now;
    ++core.open_person_waits;
    return false;
  });
  if (overflow) {
    base::write_log_line("work: open person waits overflowed");
    std::abort();
  }
}

// Gives a length only when the last open wait ends. If one wait runs from minute 0 to 5 and
// another from 2 to 8, the first end returns nothing and the second returns 8 minutes, so shared
// time is not counted twice. An end without an open wait returns nothing.
std::optional<std::chrono::steady_clock::duration> end_person_wait(WorkRunHandle& run) {
  const platform::Clock::time_point now = run.clock ? run.clock->now() : platform::Clock::time_point{};
  return run.with_core([&](WorkRunCore& core) -> std::optional<std::chrono::steady_clock::duration> {
    if (core.open_person_waits > 0) --core.open_person_waits;
    if (core.open_person_waits != 0 || !core.person_wait_started) return std::nullopt;
    const platform::Clock::time_point started = *std::exchange(core.person_wait_started, std::nullopt);
    // A clock that has gone backwards gives zero, so the deadline is never pulled earlier.
    return now > started ? now - started : std::chrono::steady_clock::duration::zero();
  });
}

RunWaitGuard& RunWaitGuard::operator=(RunWaitGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own wait must end before it takes over the other one, or that wait would stay
    // open and the run would count as waiting forever. The self-assignment test above keeps a
    // guard from closing the wait it is to keep.
    end();
    run_ = std::exchange(other.run_, nullptr);
    shift_ = std::move(other.shift_);
  }
  return *this;
}

RunWaitGuard::~RunWaitGuard() { end(); }

// Taking the pointer out first makes a second close a no-op, so an explicit end followed by the
// destructor lowers the count only once.
std::optional<std::chrono::steady_clock::duration> RunWaitGuard::close() {
  const std::shared_ptr<WorkRunHandle> run = std::exchange(run_, nullptr);
  return run ? end_person_wait(*run) : std::nullopt;
}

void RunWaitGuard::end() {
  // The deadline moves after the run's lock is let go: the clock's own lock is never taken inside it.
  if (const auto waited = close(); waited && shift_) shift_(*waited);
}

RunWaitGuard begin_run_wait(std::shared_ptr<WorkRunHandle> run, RunClockShift shift) {
  // The wait is opened while the pointer is still held here; the next line moves it into the
  // guard, which then owns the duty to close it.
  begin_person_wait(*run);
  return RunWaitGuard(std::move(run), std::move(shift));
}

void end_run_wait(RunWaitGuard guard) { guard.end(); }

// Ends the wait without calling the guard's shift, so the caller gets the length and the deadline
// is not moved here. The destructor then finds nothing left to close.
std::optional<std::chrono::steady_clock::duration> end_run_wait_span(RunWaitGuard guard) { return guard.close(); }

void mark_private_read(WorkRunHandle& run) {
  run.with_core([](WorkRunCore& core) { core.private_reads = true; });
}

// The flag and the grants sit behind different accessors, so they are read one after the other and
// never nested.
bool run_holds_private_reads(WorkRunHandle& run) {
  if (run.with_core([](WorkRunCore& core) { return core.private_reads; })) return true;
  return run_folder_grants(run).has_value();
}

bool tool_marks_private_read(std::string_view tool_name) { return tool_name != "recall" && tool_name != "remember"; }

void tally_run_usage(WorkRunHandle& run, const StepUsage& usage) {
  run.with_core([&](WorkRunCore& core) {
    core.tokens_used = add_saturating(core.tokens_used, usage.tokens);
    core.cost_used = add_saturating(core.cost_used, usage.cost_micro_usd);
    // A report of zero steps still counts as one, so each tallied call uses up part of the
    // operation limit.
    core.steps_used = add_saturating(core.steps_used, std::max<std::uint32_t>(usage.steps, 1));
    if (usage.estimated) core.cost_estimated = true;
  });
}

cw::runtime::WorkExecutionLimits remaining_run_limits(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) {
    const auto left = [](std::uint32_t limit, std::uint32_t used) {
      // A used-up limit is reported as 1, not 0. With a limit of 1000, a use of 400 leaves 600,
      // while 1000 or 1200 leaves 1; a caller cannot tell from this value that the limit is spent.
      return limit > used ? limit - used : std::uint32_t{1};
    };
    cw::runtime::WorkExecutionLimits out = core.limits;
    out.model_tokens = left(core.limits.model_tokens, core.tokens_used);
    out.cost_micro_usd = left(core.limits.cost_micro_usd, core.cost_used);
    out.operations = left(core.limits.operations, core.steps_used);
    return out;
  });
}

StepUsage step_usage_from_model(const RunRoutePrice& route, const ModelAnswerUsage& usage) {
  // A cached count above the input is cut to the input, so the subtraction below cannot wrap.
  // Input 1000 with 1500 cached gives 1000 cached and 0 uncached.
  const std::uint64_t cached = std::min(usage.cached, usage.input);
  const std::uint64_t uncached = usage.input - cached;
  std::uint64_t cost = 0;
  bool estimated = false;
  // The order sets which cost counts: a free route costs nothing even if the provider reports a
  // cost, then the provider's figure is taken, and only then is the cost worked out from prices.
  // It is marked estimated only when the fallback price stands in for a missing one.
  if (run_is_free_route(route)) {
    cost = 0;
  } else if (usage.provider_cost) {
    cost = *usage.provider_cost;
  } else {
    const cw::model::WorkModelPrice price = route.price.value_or(kFallbackModelPrice);
    estimated = !route.price.has_value();
    const auto a = run_priced_tokens(uncached, price.input);
    const auto b = run_priced_tokens(cached, price.cached_input);
    const auto c = run_priced_tokens(usage.output, price.output);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Each sum is tested before it is formed. The second test may add the first two parts because
    // the first test has shown that they fit.
    if (!a || !b || !c || *a > kMax - *b || *a + *b > kMax - *c) {
      cost = kMax;
    } else {
      cost = *a + *b + *c;
    }
  }
  // Cached input is priced but does not count towards the token total. Input 1000 with 600 cached
  // and 200 output gives 400 + 200 = 600 tokens.
  const std::uint64_t tokens = uncached > std::numeric_limits<std::uint64_t>::max() - usage.output
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : uncached + usage.output;
  return StepUsage{run_clamp_to_u32(tokens), run_clamp_to_u32(cost), 1, estimated};
}

bool routes_are_free(const std::array<RunRoutePrice, 3>& routes) {
  return std::all_of(routes.begin(), routes.end(), run_is_free_route);
}

// Returns whether the run may take another step. A stored stop cause settles it at once; otherwise
// the control is asked, and its answer is weighed against missed confirmations, the deadline and
// open waits.
asio::awaitable<bool> check_run_may_continue(std::shared_ptr<WorkRunHandle> run) {
  const auto [cause_now, waiting] =
      run->with_core([](WorkRunCore& core) { return std::pair{core.stop_cause, core.open_person_waits != 0}; });
  if (cause_now != kRunGoesOn) co_return false;
  // Without a control the run cannot be checked: it goes on until something else stops it.
  if (!run->control) co_return true;
  const std::optional<std::uint8_t> answer = co_await run->control->check_run_ownership();
  std::uint8_t cause = kRunGoesOn;
  if (!answer) {
    const bool stop = run->with_core([](WorkRunCore& core) {
      // Missing answers are tolerated until kUnconfirmedChecksToStop is reached in a row, since a
      // confirmed answer that lets the run go on resets the count. The counter stops at its
      // maximum so it cannot wrap back below the limit.
      if (core.unconfirmed_checks < std::numeric_limits<std::uint8_t>::max()) ++core.unconfirmed_checks;
      return core.unconfirmed_checks >= kUnconfirmedChecksToStop;
    });
    if (!stop) co_return true;
    cause = kStopUnconfirmed;
  } else if (*answer == kRunGoesOn) {
    // A run that waits for the person may pass its deadline, because that time is added to the
    // deadline only when the wait ends.
    const bool before_deadline = run->clock == nullptr || run->clock->now() < run->control->run_deadline();
    if (waiting || before_deadline) {
      run->with_core([](WorkRunCore& core) { core.unconfirmed_checks = 0; });
      co_return true;
    }
    cause = kStopOutOfTime;
  } else {
    cause = *answer;
  }
  // Another check may have stored a cause while this one was suspended, so it is tested again
  // here. The first cause stays and only the check that stored it sends the event, but each of
  // them returns false.
  const bool first = run->with_core([&](WorkRunCore& core) {
    if (core.stop_cause != kRunGoesOn) return false;
    core.stop_cause = cause;
    return true;
  });
  if (first) emit_run_event(*run, run_event::Stopped{cause});
  co_return false;
}

void emit_run_event(WorkRunHandle& run, const WorkRunEvent& event) {
  if (run.observer) run.observer(event);
}

void note_sites_in_text(WorkRunHandle& run, std::string_view text) {
  const std::vector<std::string> sites = run_sites_named_in(run.site_names.get(), text);
  if (sites.empty()) return;
  run.with_core([&](WorkRunCore& core) {
    for (const std::string& site : sites) run_append_unique(core.named_sites, site);
  });
}

void note_person_message(WorkRunHandle& run, std::string_view text) {
  // Three states are kept apart: no value means the message asks for no change, an empty list
  // means a change with no known app named, and a filled list names the apps.
  std::optional<std::vector<std::string>> action_hosts;
  if (run_asks_for_change(text)) {
    action_hosts.emplace();
    if (run.site_names) action_hosts = run.site_names->known_app_hosts_in_text(text);
  }
  run.with_core([&](WorkRunCore& core) {
    core.person_messages.append(text);
    core.person_messages.push_back('\n');
    // An empty list still creates the stored one, which is_action_app_host takes as any host. Once
    // a later message names a host, the list is no longer empty and only named hosts pass.
    if (action_hosts) {
      if (!core.action_app_hosts) core.action_app_hosts.emplace();
      for (const std::string& host : *action_hosts) run_append_unique(*core.action_app_hosts, host);
    }
  });
  note_sites_in_text(run, text);
}

std::string person_messages_text(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) { return core.person_messages; });
}

void record_user_decision(WorkRunHandle& run, std::string question, std::string answer) {
  run.with_core([&](WorkRunCore& core) {
    // The oldest decision makes room for the new one, so the list never grows past
    // kRunDecisionsKept.
    if (core.decisions.size() >= kRunDecisionsKept) core.decisions.erase(core.decisions.begin());
    core.decisions.push_back({std::move(question), std::move(answer)});
  });
}

std::vector<seams::UserDecision> run_user_decisions(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) { return core.decisions; });
}

bool is_named_site(WorkRunHandle& run, std::string_view site) {
  return run.with_core([&](WorkRunCore& core) {
    return std::find(core.named_sites.begin(), core.named_sites.end(), site) != core.named_sites.end();
  });
}

// False until some message has asked for a change. After that an empty list accepts every host,
// and a filled one accepts only the hosts in it.
bool is_action_app_host(WorkRunHandle& run, std::string_view host) {
  return run.with_core([&](WorkRunCore& core) {
    if (!core.action_app_hosts) return false;
    const auto& hosts = *core.action_app_hosts;
    return hosts.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  });
}

std::uint8_t run_site_decision(WorkRunHandle& run, std::string_view site) {
  return run.with_core([&](WorkRunCore& core) {
    for (const auto& [name, decision] : core.site_decisions) {
      if (name == site) return decision;
    }
    return kNoSiteDecision;
  });
}

void set_run_site_decision(WorkRunHandle& run, std::string_view site, std::uint8_t decision) {
  run.with_core([&](WorkRunCore& core) {
    // The former entry is removed first, so each site has one decision and the lookup above cannot
    // find an outdated one.
    std::erase_if(core.site_decisions, [&](const auto& entry) { return entry.first == site; });
    core.site_decisions.emplace_back(std::string(site), decision);
  });
}

void note_service_name(WorkRunHandle& run, std::string_view name) {
  run.with_service_names([&](std::vector<std::string>& names) { run_append_unique(names, name); });
}

bool is_noted_service(WorkRunHandle& run, std::string_view name) {
  return run.with_service_names(
      [&](std::vector<std::string>& names) { return std::find(names.begin(), names.end(), name) != names.end(); });
}

// Collects the texts listed in earlier turns, plus the prompts of entry questions the person
// agreed to. Unanswered questions and those with another purpose add nothing, and repeats are
// kept.
std::vector<std::string> earlier_allowed_texts(const std::vector<EarlierTurnRecord>& records) {
  std::vector<std::string> texts;
  for (const EarlierTurnRecord& record : records) {
    texts.insert(texts.end(), record.listed_texts.begin(), record.listed_texts.end());
    for (const cw::runtime::step_kind::Ask& question : record.questions) {
      // Asker 1: a question about entering a site.
      if (question.purpose != cw::runtime::WorkAskPurposeV1::Entry || !question.answer) continue;
      const std::string_view answer = run_trim_space(*question.answer);
      // Answers are compared after trimming and without regard to ASCII case, so " allow " passes.
      // The size test must come before the second option is read.
      const bool allowed = run_ascii_iequal(answer, "Allow") ||
                           (question.options.size() >= 2 && run_ascii_iequal(answer, question.options[1]));
      if (allowed) texts.push_back(question.prompt);
    }
  }
  return texts;
}

// The caller supplies the time for the id, while the turn is read from the run at this moment.
// Note, usage and similar fields are left for the caller to fill in.
WorkRunStep begin_run_step(WorkRunHandle& run, cw::runtime::WorkStepKindV1 kind, cw::runtime::WorkStepStatus status,
                           std::optional<cw::ids::WorkPartId> part, std::int64_t file_time) {
  WorkRunStep step;
  step.id = cw::ids::WorkStepId::generate_at(file_time);
  step.turn = run_turn_number(run);
  step.kind = std::move(kind);
  step.status = status;
  step.part = part;
  return step;
}

// Reduces a request to a small failed step when the full one is too large. The id, turn and kind
// stay, so the step still has its place in the run, but its artifacts, evidence, objects and file
// are dropped.
void shorten_for_capacity(StepRequest& request) {
  request.step.status = cw::runtime::WorkStepStatus::Failed;
  request.step.artifacts.clear();
  request.step.evidence.reset();
  request.step.note = std::string(kTooLargeNote);
  request.objects.clear();
  request.file.reset();
}

void log_store_admission_line(std::chrono::milliseconds waited, std::optional<std::string_view> refusal) {
  std::string line = "work: phase=store_admission waited_ms=" + std::to_string(waited.count()) + " refused=";
  if (refusal) {
    line += "Some(";
    line += *refusal;
    line += ")";
  } else {
    line += "None";
  }
  base::write_work_diagnostic(line);
}

void log_store_admission(std::chrono::milliseconds waited, const seams::StoreAdmissionAnswer& answer) {
  // The refusal text is passed on only when the store did not admit the request, so an admitted
  // one is logged as refused=None whatever that field holds.
  log_store_admission_line(waited, answer.state == seams::StoreAdmissionState::Admitted
                                       ? std::nullopt
                                       : std::optional<std::string_view>(answer.refusal));
}

SuspensionStamp new_suspension_stamp(platform::Clock& clock) {
  return {cw::ids::WorkCommandId::generate_at(work::wall_file_time(clock)), clock.wall_now_ms()};
}

// No value means there is no store to read from, which differs from a run whose list of steps is
// empty.
asio::awaitable<std::optional<std::vector<seams::RunStepView>>> load_run_steps(std::shared_ptr<WorkRunHandle> run) {
  if (!run->store_road) co_return std::nullopt;
  co_return co_await run->store_road->read_run_state();
}

std::uint8_t refusal_code(cw::WorkRefusal refusal) { return static_cast<std::uint8_t>(refusal); }

}  // namespace nomvel::app::work_lead
