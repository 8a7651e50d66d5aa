/*
 * Runs password requests one after another on the thread that calls run_password_worker, and keeps
 * at most one profile's vault open at a time. The loop in run takes a request, and handle sends a
 * call through run_call, where open_session checks the grant and loads the vault before the call
 * itself runs. Leases are shared flags that other threads may clear at any moment, so they are
 * tested again after slow work and before an answer leaves. Locking keeps the session but drops
 * its ticket and revokes the leases of filled pages; closing also forgets the vault.
 */
#include "nomvel/vault/password_worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "nomvel/core/ulid.hpp"
#include "nomvel/vault/transactions.hpp"
#include "nomvel/vault/vault.hpp"

namespace nomvel::vault {

// Holders share one flag, so a revocation is seen through each copy of the pointer. The pointer
// also serves as identity when two grants are compared.
PasswordLease make_password_lease() { return std::make_shared<std::atomic<bool>>(true); }
// An empty lease counts as revoked.
bool password_lease_live(const PasswordLease& lease) { return lease && lease->load(); }
void revoke_password_lease(const PasswordLease& lease) {
  if (lease) lease->store(false);
}

// lstat does not follow links, so a link to a directory gives false, as does a missing path.
bool is_plain_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Malformed depends on where the bytes came from: in an import the user's file is Invalid, while
// in the vault's own file it means that stored data was damaged, hence Tampered.
PasswordProblem password_problem_of(const VaultError& error, bool from_import) {
  switch (error.kind) {
    case VaultErrorKind::Io: return PasswordProblem::Storage;
    case VaultErrorKind::Locked: return PasswordProblem::Locked;
    case VaultErrorKind::WrongPassword: return PasswordProblem::WrongPassword;
    case VaultErrorKind::Tampered: return PasswordProblem::Tampered;
    case VaultErrorKind::Malformed: return from_import ? PasswordProblem::Invalid : PasswordProblem::Tampered;
    case VaultErrorKind::UnsupportedVersion: return PasswordProblem::Unsupported;
    case VaultErrorKind::InvalidOrigin:
    case VaultErrorKind::InvalidText:
    case VaultErrorKind::InvalidKdfParams: return PasswordProblem::Invalid;
    case VaultErrorKind::Limit: return PasswordProblem::Limit;
    case VaultErrorKind::NotFound: return PasswordProblem::NotFound;
    case VaultErrorKind::Duplicate: return PasswordProblem::Duplicate;
    case VaultErrorKind::RandomUnavailable: return PasswordProblem::Unavailable;
  }
  return PasswordProblem::Unavailable;
}

namespace {

namespace call = ipc::desktop::passwords::password_call;
namespace answer = worker_answer;
using Clock = platform::Clock;
using P = PasswordProblem;

// The minimum counts characters and the maximum bytes: twelve letters "é" take 24 bytes and pass
// the minimum.
constexpr std::size_t kMasterPasswordMinChars = 12;
constexpr std::size_t kMasterPasswordMaxBytes = 1'024;
constexpr std::size_t kFillTokenMaxBytes = 128;
constexpr std::size_t kFillIdMaxBytes = 64;

WorkerAnswer refused(PasswordProblem problem) { return answer::Refused{problem}; }

// Copies the text into the memory the ipc side uses for secrets; the source keeps its own copy.
ipc::SecretText outward(const SecretText& text) { return ipc::SecretText(text.view(), &ipc::secret_memory()); }
WorkerAnswer refused(const VaultError& error, bool from_import = false) {
  return answer::Refused{password_problem_of(error, from_import)};
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9, and only C3 is counted.
std::size_t scalar_values(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Also true for an empty text, so an offer with an empty password is refused by the same test.
// Only ASCII white space counts.
bool all_white_space(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Three conditions are kept apart: not open, open without a vault file, and open with a vault that
// may be locked or unlocked.
struct VaultSession {
  bool open = false;
  ProfileGrant grant;
  std::optional<PasswordVault> vault;  // none: the profile has no vault file
  Clock::time_point last_activity{};
  // The page reading of the last successful "matches" call, waiting for the one fill it permits.
  std::optional<PasswordPageReading> fill_ticket;
  // Leases of pages that were given a password, oldest first, so that a lock can revoke them.
  std::vector<PasswordLease> fill_leases;
};

class PasswordWorker {
 public:
  PasswordWorker(std::string folder, std::shared_ptr<std::atomic<bool>> stop, PasswordWorkerOptions options)
      : folder_(std::move(folder)),
        stop_(std::move(stop)),
        options_(options),
        clock_(options.clock ? *options.clock : platform::real_clock()) {}

  void run(base::Receiver<VaultRequest>& receiver) {
    while (!stopped()) {
      check_idleness();
      // An open session is looked at every second (its leases are let go elsewhere, without a word); without one
      // there is nothing to lock or let go of, and the thread sleeps until it is asked something (a stop asks too,
      // and a queue too full for that wake is one the thread is still emptying).
      auto request = session_.open ? receiver.recv_until(clock_.now() + std::chrono::seconds(1)) : receiver.recv();
      // A timeout is an error too, but not Closed: it falls through and the next turn checks
      // idleness again.
      if (!request && request.error() == base::ChannelError::Closed) break;
      if (request) handle(std::move(*request));
    }
    close_session();
  }

 private:
  bool stopped() const { return stop_ && stop_->load(); }

  void handle(VaultRequest request) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, vault_request::CallJob>) {
            // A caller that stopped waiting gets no answer and its call is not run.
            if (r.reply.receiver_gone()) return;
            // The reply is moved out of the job first, and the job is then passed on to be run,
            // which may move other parts out of it.
            auto reply = std::move(r.reply);
            static_cast<void>(reply.send(run_call(r)));
          } else if constexpr (std::is_same_v<R, vault_request::Activity>) {
            // Activity puts off the idle lock only for the open profile and a live lease; a late
            // message from another profile changes nothing. Wake has no branch, since returning
            // from the receive is all it is for.
            if (session_.open && session_.grant.profile == r.grant.profile && password_lease_live(r.grant.lease)) {
              session_.last_activity = clock_.now();
            }
          } else if constexpr (std::is_same_v<R, vault_request::EraseProfileVault>) {
            erase(r);
          }
        },
        request);
  }

  // The profile becomes part of a file name, so callers must have passed it through
  // is_canonical_id_text first.
  std::string vault_path(std::string_view profile) const {
    return folder_ + "/" + std::string(profile) + ".vault";
  }

  // The session stays open and keeps the vault, so a later unlock needs no new read of the file.
  // Page leases are revoked because those pages hold passwords from this vault.
  void lock_session() {
    if (session_.vault) lock_vault(*session_.vault);
    session_.fill_ticket.reset();
    for (const auto& lease : session_.fill_leases) revoke_password_lease(lease);
    session_.fill_leases.clear();
  }

  void close_session() {
    // Locking must come first: replacing the session alone would drop the page leases without
    // revoking them.
    lock_session();
    session_ = VaultSession{};
  }

  // A dead grant lease closes the session, idleness only locks it, and a ticket goes as soon as
  // its page's lease does.
  void check_idleness() {
    if (!session_.open) return;
    if (!password_lease_live(session_.grant.lease)) {
      close_session();
      return;
    }
    if (clock_.now() - session_.last_activity >= kVaultIdleLock) lock_session();
    if (session_.fill_ticket && !password_lease_live(session_.fill_ticket->page_lease)) session_.fill_ticket.reset();
  }

  void erase(vault_request::EraseProfileVault& request) {
    // Marked before anything can fail, so calls for this profile are refused for the rest of the
    // worker's life even if its file could not be removed.
    erased_.insert(request.profile);
    if (session_.open && session_.grant.profile == request.profile) close_session();
    if (!core::is_canonical_id_text(request.profile) || !is_plain_directory(folder_)) return;
    // A file that is already gone counts as erased. done runs only in these two cases; other
    // failures give no callback.
    if (::unlink(vault_path(request.profile).c_str()) == 0 || errno == ENOENT) {
      if (request.done) request.done();
    }
  }

  // The checks every call job passes before its call runs; a failure is the call's answer.
  std::optional<PasswordProblem> open_session(const ProfileGrant& grant) {
    // The profile text names a file: only an identifier's canonical text may.
    if (!core::is_canonical_id_text(grant.profile)) return P::Invalid;
    const std::string path = vault_path(grant.profile);
    if (!is_plain_directory(folder_)) return P::Storage;
    struct stat st {};
    // A missing file passes, as a profile may have no vault yet. A link or directory in its place
    // is refused.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return P::Storage;
    } else if (errno != ENOENT) {
      return P::Storage;
    }
    // Comes before the session is reused, so a call arriving after the idle time finds the vault
    // locked even if no timed pass has run since.
    check_idleness();
    if (!password_lease_live(grant.lease) || erased_.contains(grant.profile)) return P::Unavailable;
    // Both profile and lease must agree: a new lease for the same profile starts a new session,
    // which has to be unlocked again. Reuse does not count as activity.
    if (session_.open && session_.grant.profile == grant.profile && session_.grant.lease == grant.lease) return {};
    close_session();
    // The vault is read into a local first, so a failed read leaves the session closed.
    std::optional<PasswordVault> vault;
    auto bytes = read_vault_file(path);
    if (bytes) {
      auto parsed = vault_from_file_bytes(*bytes);
      if (!parsed) return password_problem_of(parsed.error());
      vault = std::move(*parsed);
    } else if (!(bytes.error().kind == VaultErrorKind::Io && bytes.error().io == platform::FsErrorKind::not_found)) {
      return password_problem_of(bytes.error());
    }
    session_.open = true;
    session_.grant = grant;
    session_.vault = std::move(vault);
    session_.last_activity = clock_.now();
    return {};
  }

  PasswordVaultState vault_state() const {
    if (!session_.vault) return PasswordVaultState::Absent;
    return session_.vault->unlocked ? PasswordVaultState::Unlocked : PasswordVaultState::Locked;
  }

  // Hands out id, origin and username only; passwords leave through "reveal" and "fill".
  static std::vector<PasswordLoginView> login_views(const std::vector<LoginSummary>& logins) {
    std::vector<PasswordLoginView> out;
    out.reserve(logins.size());
    for (const auto& login : logins) out.push_back({entry_id_text(login.id), login.origin, login.username});
    return out;
  }

  PasswordVaultView view() const {
    namespace v = ipc::desktop::passwords::vault_view;
    switch (vault_state()) {
      case PasswordVaultState::Absent: return v::Absent{};
      case PasswordVaultState::Locked: return v::Locked{};
      case PasswordVaultState::Unlocked: break;
    }
    return v::Unlocked{login_views(list_vault_logins(*session_.vault))};
  }

  WorkerAnswer snapshot() const { return answer::Snapshot{view()}; }
  // Called after work that uses the vault. Status, matches, fill and offer calls do not call it,
  // so repeated status requests cannot keep a vault unlocked.
  void touch() { session_.last_activity = clock_.now(); }

  WorkerAnswer run_call(vault_request::CallJob& job) {
    // open_session has to succeed first: the methods below build file paths from the profile and
    // read session_.vault without checking the grant again.
    if (auto problem = open_session(job.grant)) return refused(*problem);
    WorkerAnswer out = job.offer ? run_offer_call(job) : run_plain_call(job);
    // An answer for a profile whose lease went while the call ran must not reach the caller.
    if (!std::holds_alternative<answer::Refused>(out) && !password_lease_live(job.grant.lease)) return refused(P::Unavailable);
    return out;
  }

  WorkerAnswer run_plain_call(vault_request::CallJob& job) {
    VaultFileAtPath store(vault_path(job.grant.profile));
    return std::visit(
        [&](auto& c) -> WorkerAnswer {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, call::Status>) {
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Create>) {
            const auto master = c.master_password.view();
            if (scalar_values(master) < kMasterPasswordMinChars || master.size() > kMasterPasswordMaxBytes) {
              return refused(P::Invalid);
            }
            if (session_.vault) return refused(P::Duplicate);
            auto created = create_vault(master, options_.new_vault_params);
            if (!created) return refused(created.error());
            // Deriving a key is slow by design, so the lease is tested again before a file is
            // created for the profile.
            if (!password_lease_live(job.grant.lease)) return refused(P::Unavailable);
            if (auto saved = save_vault_file(*created, vault_path(job.grant.profile)); !saved) {
              return refused(saved.error());
            }
            // Set only after the file was saved; when saving fails the session still shows no
            // vault.
            session_.vault = std::move(*created);
            touch();
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Unlock>) {
            if (!session_.vault) return refused(P::NotFound);
            if (auto opened = unlock_vault(*session_.vault, c.master_password.view()); !opened) {
              return refused(opened.error());
            }
            touch();
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Lock>) {
            lock_session();
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Save>) {
            if (!session_.vault) return refused(P::Locked);
            // A new login needs a password. For an existing entry it may be left out and is passed
            // on as none.
            if (!c.entry_id && !c.password) return refused(P::Invalid);
            VaultEntryFields fields{c.origin, c.username, std::nullopt, c.note};
            if (c.password) fields.password.emplace(c.password->view());
            auto saved = save_vault_entry(*session_.vault, c.entry_id, fields, store, clock_);
            // Wiped before the result is looked at, so that failure and success both clear the
            // plain copy.
            if (fields.password) wipe_text(*fields.password);
            if (!saved) return refused(saved.error());
            touch();
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Delete>) {
            if (!session_.vault) return refused(P::Locked);
            if (auto deleted = delete_vault_entry(*session_.vault, c.entry_id, store); !deleted) {
              return refused(deleted.error());
            }
            touch();
            return snapshot();
          } else if constexpr (std::is_same_v<C, call::Reveal>) {
            if (!session_.vault) return refused(P::Locked);
            const auto id = read_vault_entry_id(c.entry_id);
            if (!id) return refused(id.error());
            auto revealed = reveal_vault_login(*session_.vault, *id);
            if (!revealed) return refused(revealed.error());
            touch();
            return answer::Revealed{outward(revealed->password), outward(revealed->note)};
          } else if constexpr (std::is_same_v<C, call::ImportCsv>) {
            // The CSV text travels beside the call in the job, not inside it.
            if (!job.csv) return refused(P::Invalid);
            if (!session_.vault) return refused(P::Locked);
            auto counts = import_vault_logins(*session_.vault, *job.csv, store, clock_);
            // The true marks the error as coming from an import, so a malformed CSV becomes
            // Invalid instead of Tampered.
            if (!counts) return refused(counts.error(), true);
            touch();
            return answer::Imported{view(), counts->added, counts->duplicates, counts->skipped};
          } else if constexpr (std::is_same_v<C, call::Matches>) {
            return matches(job, c);
          } else if constexpr (std::is_same_v<C, call::Fill>) {
            return fill(job, c);
          } else {
            // "offer" and "save_offer" came without the tab's offer.
            return refused(P::StalePage);
          }
        },
        job.call);
  }

  WorkerAnswer matches(vault_request::CallJob& job, const call::Matches& c) {
    if (!job.page) return refused(P::StalePage);
    const auto& page = *job.page;
    // The page must still be live and be the same item and profile the caller means; otherwise
    // logins could be listed for a page that has since changed.
    if (!password_lease_live(page.page_lease) || page.profile != job.grant.profile || page.item != c.item_id) {
      return refused(P::StalePage);
    }
    const auto origin = normalize_origin(page.origin);
    if (!origin) return refused(origin.error());
    if (!session_.vault) return refused(P::Locked);
    auto found = match_vault_logins(*session_.vault, *origin);
    if (!found) return refused(found.error());
    // Replaces an earlier ticket, so only the latest matches can be filled. The page reading is
    // moved from here on, and the answer is built from the ticket.
    session_.fill_ticket = std::move(*job.page);
    const auto& ticket = *session_.fill_ticket;
    return answer::Matches{ticket.origin, c.item_id, ticket.token, login_views(*found)};
  }

  WorkerAnswer fill(vault_request::CallJob& job, const call::Fill& c) {
    // Over-long input is refused before the ticket is taken and leaves it in place.
    if (c.token.size() > kFillTokenMaxBytes || c.item_id.size() > kFillIdMaxBytes ||
        c.entry_id.size() > kFillIdMaxBytes) {
      return refused(P::Invalid);
    }
    // A ticket is used once, whatever the fill's outcome.
    auto ticket = std::exchange(session_.fill_ticket, std::nullopt);
    if (!ticket || ticket->token != c.token || ticket->item != c.item_id ||
        ticket->profile != job.grant.profile || !password_lease_live(ticket->page_lease)) {
      return refused(P::StalePage);
    }
    if (!session_.vault) return refused(P::Locked);
    const auto id = read_vault_entry_id(c.entry_id);
    if (!id) return refused(P::Invalid);
    const auto origin = normalize_origin(ticket->origin);
    if (!origin) return refused(origin.error());
    // The entry id comes from the caller, so the matches for the ticket's origin are looked up
    // again: an id that belongs to another site ends as NotFound.
    auto found = match_vault_logins(*session_.vault, *origin);
    if (!found) return refused(found.error());
    const LoginSummary* login = nullptr;
    for (const auto& candidate : *found) {
      if (candidate.id == *id) login = &candidate;
    }
    if (!login) return refused(P::NotFound);
    auto revealed = reveal_vault_login(*session_.vault, *id);
    if (!revealed) return refused(revealed.error());

    // Leases revoked elsewhere are dropped first so that they take up none of the limited places.
    std::erase_if(session_.fill_leases, [](const PasswordLease& lease) { return !password_lease_live(lease); });
    const bool kept = std::find(session_.fill_leases.begin(), session_.fill_leases.end(), ticket->page_lease) !=
                      session_.fill_leases.end();
    if (!kept) {
      // At the limit the oldest page gives way. With room for two and A and B held, a fill for C
      // revokes A and leaves B and C.
      if (session_.fill_leases.size() >= kVaultFillLeaseLimit) {
        revoke_password_lease(session_.fill_leases.front());
        session_.fill_leases.erase(session_.fill_leases.begin());
      }
      session_.fill_leases.push_back(ticket->page_lease);
    }
    return answer::Fill{ticket->origin, login->username, std::move(revealed->password), ticket->token, ticket->item,
                        ticket->page_lease};
  }

  // What the vault holds for the offer's origin and username: none (new), the same password (saved) or another.
  enum class OfferFit : std::uint8_t { New, Saved, Update };
  struct OfferEvaluation {
    OfferFit fit = OfferFit::New;
    EntryId matched{};
  };

  // Needs an unlocked vault, since it compares revealed passwords. The first login with the
  // offered username decides; without one the default result says New.
  VaultResult<OfferEvaluation> evaluate_offer(const WaitingOffer& offer, const std::string& origin) const {
    auto found = match_vault_logins(*session_.vault, origin);
    if (!found) return std::unexpected(found.error());
    for (const auto& login : *found) {
      if (login.username != offer.username) continue;
      auto revealed = reveal_vault_login(*session_.vault, login.id);
      if (!revealed) return std::unexpected(revealed.error());
      return OfferEvaluation{revealed->password.view() == offer.password.view() ? OfferFit::Saved : OfferFit::Update,
                             login.id};
    }
    return OfferEvaluation{};
  }

  WorkerAnswer run_offer_call(vault_request::CallJob& job) {
    const auto& offer = *job.offer;
    const auto origin = normalize_origin(offer.origin);
    if (!origin) return refused(origin.error());
    // The origin must already be in normalized form and use https, because the text is stored and
    // answered as it stands.
    if (!offer.origin.starts_with("https://") || offer.origin != *origin || all_white_space(offer.password.view())) {
      return refused(P::Invalid);
    }
    const bool ask = std::holds_alternative<call::Offer>(job.call);
    if (!ask && !std::holds_alternative<call::SaveOffer>(job.call)) return refused(P::Invalid);
    const auto state = vault_state();
    std::optional<OfferEvaluation> evaluation;
    // evaluation has a value exactly when the vault is unlocked.
    if (state == PasswordVaultState::Unlocked) {
      auto evaluated = evaluate_offer(offer, *origin);
      if (!evaluated) return refused(evaluated.error());
      evaluation = *evaluated;
    }
    if (ask) {
      // For a locked or absent vault both flags are false, and the state in the answer tells why
      // nothing was compared.
      const auto fit = evaluation ? evaluation->fit : OfferFit::New;
      return answer::Offer{state, offer.username, fit == OfferFit::Saved, fit == OfferFit::Update};
    }
    if (state == PasswordVaultState::Absent) return refused(P::NotFound);
    if (state == PasswordVaultState::Locked) return refused(P::Locked);
    // Past the two returns above the vault is unlocked, so evaluation is set. A login already
    // stored with the same password is answered as saved without writing the file.
    if (evaluation->fit != OfferFit::Saved) {
      VaultFileAtPath store(vault_path(job.grant.profile));
      OfferedLogin login{offer.origin, offer.username, std::string(offer.password.view())};
      auto changed = evaluation->fit == OfferFit::New
                         ? insert_offered_login(*session_.vault, login, store, clock_)
                         : update_offered_login(*session_.vault, evaluation->matched, login, store, clock_);
      // The plain copy is cleared before the result is checked, so a failed write does not leave
      // it behind.
      wipe_text(login.password);
      if (!changed) return refused(changed.error());
    }
    touch();
    return answer::Saved{};
  }

  std::string folder_;
  std::shared_ptr<std::atomic<bool>> stop_;
  PasswordWorkerOptions options_;
  // Held by reference: a clock passed in the options must outlive the worker.
  Clock& clock_;
  VaultSession session_;
  // Profiles whose erasure was requested; entries are never removed, so a late call cannot create
  // the vault again.
  std::unordered_set<std::string> erased_;
};

}  // namespace

// Blocks its thread until stop is set or the queue closes, and closes the session before it
// returns.
void run_password_worker(base::Receiver<VaultRequest> receiver, std::string folder,
                         std::shared_ptr<std::atomic<bool>> stop, PasswordWorkerOptions options) {
  PasswordWorker worker(std::move(folder), std::move(stop), options);
  worker.run(receiver);
}

}  // namespace nomvel::vault
