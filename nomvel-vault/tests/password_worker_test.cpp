// The "password-vault" thread over real vault files in a real folder: each test starts the thread and talks to it
// only through its queue, as the desktop does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/vault/password_service.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::vault;
namespace call = ipc::desktop::passwords::password_call;
using vault_fixture::Folder;
using enum PasswordProblem;

constexpr char kProfile[] = "01HV5Q8Z6M3Y2K9T4R7W0X1B2C";
constexpr char kItem[] = "01HV5Q8Z6M3Y2K9T4R7W0X1B2D";
constexpr char kMaster12[] = "twelve chars";

ipc::SecretText secret(std::string_view text) { return ipc::SecretText(text, &ipc::secret_memory()); }

struct JobExtras {
  std::optional<PasswordPageReading> page;
  std::optional<WaitingOffer> offer;
  std::optional<std::string> csv;
};
JobExtras with_page(PasswordPageReading page) { return {std::move(page), std::nullopt, std::nullopt}; }
JobExtras with_csv(std::string csv) { return {std::nullopt, std::nullopt, std::move(csv)}; }

class PasswordWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(nullptr); }

  void start(platform::Clock* clock) {
    service_.reset();
    auto started = start_password_vault_service(app_.path(), {}, {vault_fixture::kCheapParams, clock});
    ASSERT_TRUE(started);
    service_ = *started;
  }

  std::string folder() const { return app_.file("passwords"); }
  std::string vault_file() const { return folder() + "/" + kProfile + ".vault"; }

  WorkerAnswer ask(ipc::desktop::passwords::PasswordCall c, JobExtras extras = {}, PasswordLease lease = {}) {
    auto reply = base::make_reply<WorkerAnswer>();
    vault_request::CallJob job{std::move(c), {kProfile, lease ? lease : profile_lease_}, std::move(extras.page),
                               std::move(extras.offer), std::nullopt, std::move(reply.sender)};
    if (extras.csv) job.csv.emplace(*extras.csv, wiping_memory());
    EXPECT_TRUE(service_->send(std::move(job)));
    auto answer = reply.receiver.recv_until(platform::real_clock().now() + std::chrono::seconds(30));
    if (!answer) {
      ADD_FAILURE() << "the vault thread did not answer";
      return worker_answer::Refused{Unavailable};
    }
    return std::move(*answer);
  }

  static std::optional<PasswordProblem> problem(const WorkerAnswer& a) {
    if (const auto* r = std::get_if<worker_answer::Refused>(&a)) return r->error;
    return std::nullopt;
  }
  // A snapshot's view, read flat.
  struct Listing {
    PasswordVaultState state = PasswordVaultState::Absent;
    std::vector<PasswordLoginView> entries;
  };
  static Listing view(const WorkerAnswer& a) {
    namespace v = ipc::desktop::passwords::vault_view;
    const auto* s = std::get_if<worker_answer::Snapshot>(&a);
    if (s == nullptr) {
      ADD_FAILURE() << "not a snapshot";
      return {};
    }
    if (std::holds_alternative<v::Locked>(s->view)) return {PasswordVaultState::Locked, {}};
    if (const auto* open = std::get_if<v::Unlocked>(&s->view)) return {PasswordVaultState::Unlocked, open->entries};
    return {};
  }

  void create_and_save(std::string_view address, std::string_view username, std::string_view password) {
    if (view(ask(call::Status{})).state == PasswordVaultState::Absent) {
      ASSERT_EQ(view(ask(call::Create{secret(kMaster12)})).state, PasswordVaultState::Unlocked);
    }
    ASSERT_EQ(problem(ask(call::Save{std::nullopt, std::string(address), std::string(username), secret(password), ""})),
              std::nullopt);
  }

  std::string entry_id(std::string_view origin, std::string_view username) {
    for (const auto& login : view(ask(call::Status{})).entries) {
      if (login.origin == origin && login.username == username) return login.id;
    }
    ADD_FAILURE() << "no login " << username << " at " << origin;
    return {};
  }

  PasswordPageReading page(std::string origin, std::string token, PasswordLease lease) {
    return {kProfile, kItem, std::move(lease), std::move(origin), std::move(token)};
  }

  Folder app_;
  PasswordLease profile_lease_ = make_password_lease();
  std::shared_ptr<PasswordService> service_;
};

TEST_F(PasswordWorkerTest, AVaultIsCreatedSavedLockedAndUnlockedInItsFile) {
  EXPECT_EQ(view(ask(call::Status{})).state, PasswordVaultState::Absent);
  EXPECT_EQ(problem(ask(call::Create{secret("eleven char")})), Invalid);
  // Twelve characters of two bytes each: counted as characters, not bytes.
  const auto created = view(ask(call::Create{secret("ééééééééééé\xc3\xa9")}));
  EXPECT_EQ(created.state, PasswordVaultState::Unlocked);
  EXPECT_TRUE(created.entries.empty());
  // A new vault's file: the fixed header with the wrapped key, and the sealed empty body.
  EXPECT_EQ(std::filesystem::file_size(vault_file()), 138u);
  EXPECT_EQ(problem(ask(call::Create{secret(kMaster12)})), Duplicate);
  // Another lease object for the same profile is another session: the vault is read anew and starts locked.
  EXPECT_EQ(view(ask(call::Status{}, {}, make_password_lease())).state, PasswordVaultState::Locked);
  ASSERT_EQ(view(ask(call::Unlock{secret("ééééééééééé\xc3\xa9")})).state, PasswordVaultState::Unlocked);

  EXPECT_EQ(problem(ask(call::Save{std::nullopt, "https://a.example/login", "alice", std::nullopt, ""})), Invalid);
  ASSERT_EQ(problem(ask(call::Save{std::nullopt, "https://a.example/login", "alice", secret("pw-a"), "n"})),
            std::nullopt);
  const auto id = entry_id("https://a.example", "alice");
  EXPECT_EQ(view(ask(call::Lock{})).state, PasswordVaultState::Locked);
  EXPECT_TRUE(view(ask(call::Lock{})).entries.empty());
  EXPECT_EQ(problem(ask(call::Reveal{id})), Locked);
  EXPECT_EQ(problem(ask(call::Unlock{secret("not the master pw")})), WrongPassword);

  // A second thread over the same folder reads what the first wrote.
  start(nullptr);
  const auto unlocked = view(ask(call::Unlock{secret("ééééééééééé\xc3\xa9")}));
  ASSERT_EQ(unlocked.entries.size(), 1u);
  EXPECT_EQ(unlocked.entries[0], (PasswordLoginView{id, "https://a.example", "alice"}));
  const auto revealed = ask(call::Reveal{id});
  ASSERT_TRUE(std::holds_alternative<worker_answer::Revealed>(revealed));
  EXPECT_EQ(std::get<worker_answer::Revealed>(revealed).password.view(), "pw-a");
  EXPECT_EQ(view(ask(call::Delete{id})).entries.size(), 0u);
}

TEST_F(PasswordWorkerTest, CallsThatNeedAVaultAreRefusedWithoutOne) {
  struct Case {
    const char* name;
    ipc::desktop::passwords::PasswordCall call;
    JobExtras extras;
    PasswordProblem expected;
  };
  Case cases[] = {
      {"unlock", call::Unlock{secret(kMaster12)}, {}, NotFound},
      {"save", call::Save{std::nullopt, "https://a.example", "a", secret("p"), ""}, {}, Locked},
      {"delete", call::Delete{"00000000000000000000000000000000"}, {}, Locked},
      {"reveal", call::Reveal{"00000000000000000000000000000000"}, {}, Locked},
      {"import", call::ImportCsv{}, with_csv("url,username,password\n"), Locked},
      {"import without bytes", call::ImportCsv{}, {}, Invalid},
      {"offer without the tab's offer", call::Offer{kItem, 1}, {}, StalePage},
      {"matches without a page", call::Matches{kItem}, {}, StalePage},
  };
  for (auto& c : cases) EXPECT_EQ(problem(ask(std::move(c.call), std::move(c.extras))), c.expected) << c.name;
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
}

TEST_F(PasswordWorkerTest, FiveMinutesWithoutActivityLockTheVaultAndAStatusDoesNotPostponeIt) {
  // The thread is never joined, so its clock outlives the test.
  static platform::ManualClock clock;
  start(&clock);
  create_and_save("https://a.example", "alice", "pw");
  const auto id = entry_id("https://a.example", "alice");
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(view(ask(call::Status{})).state, PasswordVaultState::Unlocked);
  auto filled_page = make_password_lease();
  ask(call::Matches{kItem}, with_page(page("https://a.example", "t", filled_page)));
  ASSERT_TRUE(std::holds_alternative<worker_answer::Fill>(ask(call::Fill{id, kItem, "t"})));
  // Neither the page read nor the fill counts as activity.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(problem(ask(call::Reveal{id})), Locked);
  EXPECT_EQ(view(ask(call::Status{})).state, PasswordVaultState::Locked);
  EXPECT_FALSE(password_lease_live(filled_page)) << "the idle lock revokes the pages it filled";
}

TEST_F(PasswordWorkerTest, AFillUsesTheTicketOfItsMatchesOnceAndOnlyForThatSite) {
  create_and_save("https://a.example/login", "alice", "pw-alice");
  create_and_save("https://b.example", "bob", "pw-bob");
  const auto alice = entry_id("https://a.example", "alice");
  const auto bob = entry_id("https://b.example", "bob");
  auto page_lease = make_password_lease();

  const auto found = ask(call::Matches{kItem}, with_page(page("https://a.example", "t1", page_lease)));
  ASSERT_TRUE(std::holds_alternative<worker_answer::Matches>(found));
  const auto& m = std::get<worker_answer::Matches>(found);
  EXPECT_EQ(m.token, "t1");
  EXPECT_EQ(m.entries, (std::vector<PasswordLoginView>{{alice, "https://a.example", "alice"}}));

  EXPECT_EQ(problem(ask(call::Fill{bob, kItem, "t1"})), NotFound);
  // The refused fill used the ticket up.
  EXPECT_EQ(problem(ask(call::Fill{alice, kItem, "t1"})), StalePage);

  ask(call::Matches{kItem}, with_page(page("https://a.example", "t2", page_lease)));
  EXPECT_EQ(problem(ask(call::Fill{alice, kItem, "t1"})), StalePage) << "another token";
  ask(call::Matches{kItem}, with_page(page("https://a.example", "t3", page_lease)));
  const auto filled = ask(call::Fill{alice, kItem, "t3"});
  ASSERT_TRUE(std::holds_alternative<worker_answer::Fill>(filled));
  const auto& f = std::get<worker_answer::Fill>(filled);
  EXPECT_EQ(f.origin, "https://a.example");
  EXPECT_EQ(f.username, "alice");
  EXPECT_EQ(f.password.view(), "pw-alice");
  EXPECT_EQ(f.page_lease, page_lease);
  EXPECT_EQ(problem(ask(call::Fill{alice, kItem, "t3"})), StalePage);

  // A page lease revoked between the reading and the fill; and a page that was filled is revoked at the lock.
  auto gone = make_password_lease();
  ask(call::Matches{kItem}, with_page(page("https://a.example", "t4", gone)));
  revoke_password_lease(gone);
  EXPECT_EQ(problem(ask(call::Fill{alice, kItem, "t4"})), StalePage);
  EXPECT_TRUE(password_lease_live(page_lease));
  ask(call::Lock{});
  EXPECT_FALSE(password_lease_live(page_lease));
}

TEST_F(PasswordWorkerTest, OverlongFillTextsAreInvalidAndAtMost128FilledPagesAreKept) {
  create_and_save("https://a.example", "alice", "pw");
  const auto alice = entry_id("https://a.example", "alice");
  auto lease = make_password_lease();
  ask(call::Matches{kItem}, with_page(page("https://a.example", std::string(128, 't'), lease)));
  struct Case {
    const char* name;
    call::Fill fill;
  };
  const Case cases[] = {
      {"a token of 129 bytes", {alice, kItem, std::string(129, 't')}},
      {"an item of 65 bytes", {alice, std::string(65, 'I'), std::string(128, 't')}},
      {"an entry of 65 bytes", {alice + std::string(33, '0'), kItem, std::string(128, 't')}},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(ask(c.fill)), Invalid) << c.name;
  // Refused before the ticket was looked at: it is still there for the fill within the limits.
  EXPECT_TRUE(std::holds_alternative<worker_answer::Fill>(ask(call::Fill{alice, kItem, std::string(128, 't')})));

  std::vector<PasswordLease> pages{lease};
  for (std::size_t i = 1; i <= kVaultFillLeaseLimit; ++i) {
    pages.push_back(make_password_lease());
    const auto token = "t" + std::to_string(i);
    ask(call::Matches{kItem}, with_page(page("https://a.example", token, pages.back())));
    ASSERT_TRUE(std::holds_alternative<worker_answer::Fill>(ask(call::Fill{alice, kItem, token}))) << i;
  }
  // The 129th filled page pushed out the first, which is revoked; the 128 after it hold.
  EXPECT_FALSE(password_lease_live(pages.front()));
  EXPECT_TRUE(std::all_of(pages.begin() + 1, pages.end(), password_lease_live));
}

TEST_F(PasswordWorkerTest, ARevokedProfileLeaseClosesTheSessionWithinAPassOfTheLoop) {
  create_and_save("https://a.example", "alice", "pw");
  auto filled_page = make_password_lease();
  ask(call::Matches{kItem}, with_page(page("https://a.example", "t", filled_page)));
  ASSERT_TRUE(std::holds_alternative<worker_answer::Fill>(ask(call::Fill{entry_id("https://a.example", "alice"),
                                                                         kItem, "t"})));
  // Nothing is asked after the revocation: the thread's own timed pass closes the session and lets the page go.
  revoke_password_lease(profile_lease_);
  const auto until = platform::real_clock().now() + std::chrono::seconds(30);
  while (password_lease_live(filled_page) && platform::real_clock().now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(password_lease_live(filled_page));
}

TEST_F(PasswordWorkerTest, AJobWhoseCallerStoppedWaitingIsNotRun) {
  auto reply = base::make_reply<WorkerAnswer>();
  vault_request::CallJob job{call::Create{secret(kMaster12)}, {kProfile, profile_lease_}, std::nullopt, std::nullopt,
                             std::nullopt, std::move(reply.sender)};
  { auto gone = std::move(reply.receiver); }
  ASSERT_TRUE(service_->send(std::move(job)));
  EXPECT_EQ(view(ask(call::Status{})).state, PasswordVaultState::Absent);
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
}

TEST_F(PasswordWorkerTest, AWaitingOfferIsWeighedAgainstTheVaultAndSaved) {
  const auto offer = [](std::string origin, std::string user, std::string password) {
    return JobExtras{std::nullopt, WaitingOffer{std::move(origin), std::move(user), SecretText(std::move(password))},
                     std::nullopt};
  };
  const auto weigh = [&](JobExtras extras) {
    const auto a = ask(call::Offer{kItem, 7}, std::move(extras));
    if (!std::holds_alternative<worker_answer::Offer>(a)) ADD_FAILURE() << "not an offer answer";
    return std::holds_alternative<worker_answer::Offer>(a) ? std::get<worker_answer::Offer>(a) : worker_answer::Offer{};
  };
  const auto saves = [&](JobExtras extras) { return problem(ask(call::SaveOffer{kItem, 7}, std::move(extras))); };

  EXPECT_EQ(weigh(offer("https://a.example", "alice", "pw")).vault, PasswordVaultState::Absent);
  EXPECT_EQ(saves(offer("https://a.example", "alice", "pw")), NotFound);
  EXPECT_EQ(problem(ask(call::Offer{kItem, 7}, offer("http://a.example", "alice", "pw"))), Invalid);
  EXPECT_EQ(problem(ask(call::Offer{kItem, 7}, offer("https://a.example", "alice", "  \t "))), Invalid);
  EXPECT_EQ(problem(ask(call::Offer{kItem, 7}, offer("https://a.example/x", "alice", "pw"))), Invalid);
  EXPECT_EQ(problem(ask(call::Status{}, offer("https://a.example", "alice", "pw"))), Invalid);

  create_and_save("https://other.example", "alice", "pw");
  auto weighed = weigh(offer("https://a.example", "alice", "pw"));
  EXPECT_EQ(weighed.vault, PasswordVaultState::Unlocked);
  EXPECT_FALSE(weighed.saved || weighed.update);
  EXPECT_EQ(saves(offer("https://a.example", "alice", "pw")), std::nullopt);
  EXPECT_TRUE(weigh(offer("https://a.example", "alice", "pw")).saved);
  const auto added = ask(call::Reveal{entry_id("https://a.example", "alice")});
  ASSERT_TRUE(std::holds_alternative<worker_answer::Revealed>(added));
  EXPECT_EQ(std::get<worker_answer::Revealed>(added).note.view(), "");

  // Saving what is already saved leaves the file alone.
  const auto before = vault_fixture::read_file(vault_file());
  EXPECT_EQ(saves(offer("https://a.example", "alice", "pw")), std::nullopt);
  EXPECT_EQ(vault_fixture::read_file(vault_file()), before);

  weighed = weigh(offer("https://a.example", "alice", "new pw"));
  EXPECT_TRUE(weighed.update);
  EXPECT_FALSE(weighed.saved);
  EXPECT_EQ(saves(offer("https://a.example", "alice", "new pw")), std::nullopt);
  const auto revealed = ask(call::Reveal{entry_id("https://a.example", "alice")});
  EXPECT_EQ(std::get<worker_answer::Revealed>(revealed).password.view(), "new pw");
  const auto other = ask(call::Reveal{entry_id("https://other.example", "alice")});
  EXPECT_EQ(std::get<worker_answer::Revealed>(other).password.view(), "pw") << "only the offer's login changes";
  EXPECT_EQ(view(ask(call::Status{})).entries.size(), 2u);

  ask(call::Lock{});
  weighed = weigh(offer("https://a.example", "alice", "other"));
  EXPECT_EQ(weighed.vault, PasswordVaultState::Locked);
  EXPECT_FALSE(weighed.saved || weighed.update);
  EXPECT_EQ(saves(offer("https://a.example", "alice", "other")), Locked);
}

TEST_F(PasswordWorkerTest, DamagedFilesFoldersAndRevokedOrErasedProfilesAreRefused) {
  create_and_save("https://a.example", "alice", "pw");
  EXPECT_EQ(problem(ask(call::ImportCsv{}, with_csv("url,username\n\"broken"))), Invalid);

  // A changed file does not verify: the next thread that reads it says so for every call.
  auto bytes = vault_fixture::read_file(vault_file());
  bytes[bytes.size() - 1] ^= 1;
  vault_fixture::write_file(vault_file(), bytes);
  start(nullptr);
  EXPECT_EQ(problem(ask(call::Unlock{secret(kMaster12)})), Tampered);
  auto newer = bytes;
  newer[8] = 2;  // the format version, little-endian at byte 8
  newer[9] = 0;
  vault_fixture::write_file(vault_file(), newer);
  start(nullptr);
  EXPECT_EQ(problem(ask(call::Status{})), Unsupported);
  vault_fixture::write_file(vault_file(), bytes);

  const auto revoked = make_password_lease();
  revoke_password_lease(revoked);
  EXPECT_EQ(problem(ask(call::Status{}, {}, revoked)), Unavailable);

  auto erased = base::make_reply<bool>();
  ASSERT_TRUE(service_->erase_profile_vault(kProfile, [done = std::move(erased.sender)]() mutable { done.send(true); }));
  EXPECT_TRUE(erased.receiver.recv_until(platform::real_clock().now() + std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  // Erased in this run: refused even once a new file appears.
  vault_fixture::write_file(vault_file(), bytes);
  EXPECT_EQ(problem(ask(call::Status{})), Unavailable);

  start(nullptr);
  std::filesystem::remove(vault_file());
  std::filesystem::create_directory(vault_file());
  EXPECT_EQ(problem(ask(call::Status{})), Storage);
  EXPECT_EQ(problem(ask(call::Create{secret(kMaster12)})), Storage);
}

TEST_F(PasswordWorkerTest, AnEraseRunsItsCompletionOnlyOnceTheFileIsGone) {
  const auto erase = [&](std::string profile) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(service_->erase_profile_vault(std::move(profile), [done] { done->store(true); }));
    // Answered after the erase: the thread took the requests in order.
    ask(call::Status{}, {}, make_password_lease());
    return done->load();
  };
  EXPECT_TRUE(erase("01HV5Q8Z6M3Y2K9T4R7W0X1B2E")) << "no file to delete";
  // The folder swapped for a link to another folder: nothing is deleted through it.
  create_and_save("https://a.example", "alice", "pw");
  std::filesystem::rename(folder(), app_.file("elsewhere"));
  std::filesystem::create_directory_symlink(app_.file("elsewhere"), folder());
  EXPECT_FALSE(erase(kProfile));
  EXPECT_TRUE(std::filesystem::exists(app_.file("elsewhere") + "/" + kProfile + ".vault"));
}

TEST(PasswordVaultProblems, EachVaultFailureHasItsOneProblem) {
  using K = VaultErrorKind;
  struct Case {
    K kind;
    bool from_import;
    PasswordProblem expected;
  };
  const Case cases[] = {
      {K::Io, false, Storage},
      {K::Locked, false, Locked},
      {K::WrongPassword, false, WrongPassword},
      {K::Tampered, false, Tampered},
      {K::Malformed, false, Tampered},
      {K::Malformed, true, Invalid},
      {K::UnsupportedVersion, false, Unsupported},
      {K::InvalidOrigin, false, Invalid},
      {K::InvalidText, false, Invalid},
      {K::InvalidKdfParams, false, Invalid},
      {K::Limit, false, Limit},
      {K::NotFound, false, NotFound},
      {K::Duplicate, false, Duplicate},
      {K::RandomUnavailable, false, Unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_problem_of(VaultError::of(c.kind), c.from_import), c.expected)
        << static_cast<int>(c.kind) << " import " << c.from_import;
  }
}

TEST(PasswordVaultStartUp, CreatesTheFolderAndRefusesAnEntryThatIsNotADirectoryItself) {
  Folder root;
  auto started = start_password_vault_service(root.file("app/data"), {});
  ASSERT_TRUE(started);
  EXPECT_TRUE(is_plain_directory(root.file("app/data/passwords")));
  (*started)->shut_down_password_vault();

  Folder as_file;
  vault_fixture::write_file(as_file.file("passwords"), "x");
  auto refused = start_password_vault_service(as_file.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EACCES);
  EXPECT_EQ(vault_fixture::read_file(as_file.file("passwords")), "x");

  Folder as_link;
  std::filesystem::create_directory(as_link.file("real"));
  std::filesystem::create_directory_symlink(as_link.file("real"), as_link.file("passwords"));
  refused = start_password_vault_service(as_link.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EACCES);
}

TEST(PasswordVaultPort, AFullQueueDropsRequestsAndAStopEndsTheThreadEvenThen) {
  Folder folder;
  // Every sender gone closes the queue: the thread ends without being told.
  {
    auto orphan = base::make_channel<VaultRequest>(kVaultRequestQueueCapacity);
    auto thread = base::Thread::start("password-vault", [receiver = std::move(orphan.receiver),
                                                         path = folder.path()]() mutable {
      run_password_worker(std::move(receiver), std::move(path), std::make_shared<std::atomic<bool>>(false));
    });
    ASSERT_TRUE(thread);
    { auto last = std::move(orphan.sender); }
    EXPECT_TRUE(thread->join_until(platform::real_clock().now() + std::chrono::seconds(30)));
  }
  // A thread with no session sleeps until it is asked something: the stop is such a request.
  {
    auto idle = base::make_channel<VaultRequest>(kVaultRequestQueueCapacity);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    PasswordService sleeping(idle.sender, stopped, {});
    auto thread = base::Thread::start("password-vault", [receiver = std::move(idle.receiver), path = folder.path(),
                                                         stopped]() mutable {
      run_password_worker(std::move(receiver), std::move(path), std::move(stopped));
    });
    ASSERT_TRUE(thread);
    sleeping.shut_down_password_vault();
    EXPECT_TRUE(thread->join_until(platform::real_clock().now() + std::chrono::seconds(30)));
  }
  auto ends = base::make_channel<VaultRequest>(kVaultRequestQueueCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  PasswordService service(ends.sender, stop, {});
  for (std::size_t i = 0; i < kVaultRequestQueueCapacity; ++i) ASSERT_TRUE(service.send(vault_request::Wake{}));
  bool ran = false;
  EXPECT_FALSE(service.erase_profile_vault(kProfile, [&] { ran = true; }));
  service.wake_password_worker();
  EXPECT_FALSE(service.send(vault_request::Wake{}));
  service.shut_down_password_vault();

  auto thread = base::Thread::start("password-vault", [receiver = std::move(ends.receiver), path = folder.path(),
                                                       stop]() mutable {
    run_password_worker(std::move(receiver), std::move(path), std::move(stop));
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join_until(platform::real_clock().now() + std::chrono::seconds(30)));
  EXPECT_FALSE(ran);
}

}  // namespace
