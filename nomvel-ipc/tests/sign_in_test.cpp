// The sign-in credentials: read under the front-end's rules, never copied or printed, and every byte of them and of
// the reader's temporary texts wiped before its memory is freed.

#include "nomvel/ipc/sign_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "nomvel/ipc/arguments.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"

namespace nomvel::ipc::sign_in_test {

static_assert(!std::is_copy_constructible_v<SignInCredentials>);
static_assert(!std::is_copy_assignable_v<SignInCredentials>);
static_assert(std::is_nothrow_move_constructible_v<SignInCredentials>);
template <class T>
concept Printable = requires(std::ostream& os, const T& value) { os << value; };
static_assert(!Printable<SignInCredentials>);
static_assert(!Printable<SecretText>);

// Counts every block and notes each one freed while a byte of it was not zero.
class RecordingMemory final : public std::pmr::memory_resource {
 public:
  std::size_t allocations = 0;
  std::size_t freed = 0;
  std::size_t freed_dirty = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    ++freed;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (b[i] != 0) {
        ++freed_dirty;
        break;
      }
    }
    ::operator delete(p, bytes, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(SignInCredentials, EveryByteIsWipedBeforeItIsFreed) {
  RecordingMemory recording;
  {
    // The harness sees a block freed dirty when nothing wipes it.
    void* p = recording.allocate(8);
    static_cast<char*>(p)[3] = 'x';
    recording.deallocate(p, 8);
    EXPECT_EQ(recording.freed_dirty, 1u);
    recording.freed_dirty = 0;
  }
  {
    WipingMemory wiping(&recording);
    // Escapes send both values through the reader's scratch text; the key-ordered copy holds them too.
    auto read = read_sign_in_credentials(
        R"({"username":"al\u0069ce","extra":[1,{"a":"b"}],"password":"correct \"horse\" battery staple"})", wiping);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->username.view(), "alice");
    EXPECT_EQ(read->password.view(), "correct \"horse\" battery staple");
    SignInCredentials moved = std::move(*read);
    EXPECT_EQ(moved.password.view(), "correct \"horse\" battery staple");
    EXPECT_TRUE(read->password.view().empty());
    EXPECT_GE(recording.allocations, 4u);  // the ordered copy, its members, the scratch text, the two secrets
  }
  EXPECT_EQ(recording.freed, recording.allocations);
  EXPECT_EQ(recording.freed_dirty, 0u);
}

// The vault's calls carry the master password: a create or an unlock read, then handed on and released, leaves no
// byte of it in memory it gave back, whether it read or was refused, and however the front-end wrote it.
TEST(PasswordCallReader, TheMasterPasswordIsWipedBeforeItsMemoryIsFreed) {
  namespace pw = desktop::passwords;
  struct Row {
    const char* text;
    const char* refusal;  // nullptr: reads, with the master password "correct \"horse\""
  };
  static constexpr Row rows[] = {
      {R"({"kind":"create","master_password":"correct \"horse\""})", nullptr},
      {R"({"master_password":"correct \u0022horse\"","later":{"a":["b"]},"kind":"unlock"})", nullptr},
      {R"({"kind":"unlock","master_password":"first guess","master_password":"correct \"horse\""})", nullptr},
      {R"(["create","correct \"horse\""])", nullptr},
      {R"({"kind":"create","master_password":7,"note":"correct \"horse\""})",
       "invalid type: integer `7`, expected a string"},
      {R"({"kind":"unlock","master_password":"correct \"horse\"","master_password":null})",
       "invalid type: null, expected a string"},
  };
  for (const Row& row : rows) {
    RecordingMemory recording;
    {
      WipingMemory wiping(&recording);
      auto read = pw::read_password_call(row.text, wiping);
      if (row.refusal) {
        ASSERT_FALSE(read) << row.text;
        EXPECT_EQ(read.error(), row.refusal) << row.text;
      } else {
        ASSERT_TRUE(read) << row.text << ": " << read.error();
        const auto master = std::visit(
            [](const auto& call) -> std::string {
              if constexpr (requires { call.master_password; }) return std::string(call.master_password.view());
              return {};
            },
            *read);
        EXPECT_EQ(master, "correct \"horse\"") << row.text;
      }
    }
    EXPECT_GE(recording.allocations, 1u) << row.text;
    EXPECT_EQ(recording.freed, recording.allocations) << row.text;
    EXPECT_EQ(recording.freed_dirty, 0u) << row.text;
  }
}

// Sees each block handed back: whether every byte of it was zero, and the length the watched secret then had.
class SpyingMemory final : public std::pmr::memory_resource {
 public:
  struct Freed {
    std::size_t bytes = 0;
    bool zeroed = false;
    std::size_t watched_length = 0;
  };
  const SecretText* watched = nullptr;
  std::size_t allocations = 0;
  std::vector<Freed> freed;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    const auto* b = static_cast<const unsigned char*>(p);
    freed.push_back({bytes, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; }),
                     watched ? watched->view().size() : ~std::size_t{0}});
    ::operator delete(p, bytes, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The password of each vault call that carries one, held in memory that wipes nothing itself: released with its
// call, its block comes back zeroed over its whole size, after its length went to 0. The calls without a password
// take nothing from that memory, so nothing of theirs is wiped.
TEST(PasswordCallRelease, EachPasswordIsZeroedCutToNothingAndZeroedWholeBeforeItsBlockIsFreed) {
  namespace pw = desktop::passwords;
  constexpr std::string_view kPassword = "correct horse battery staple";
  struct Row {
    const char* kind;
    std::function<pw::PasswordCall(std::pmr::memory_resource*)> make;
    std::function<const SecretText*(const pw::PasswordCall&)> password;  // none: the call carries no password
  };
  const auto secret = [&](std::pmr::memory_resource* memory) { return SecretText(kPassword, memory); };
  const Row rows[] = {
      {"create", [&](auto* m) { return pw::PasswordCall(pw::password_call::Create{secret(m)}); },
       [](const pw::PasswordCall& c) { return &std::get<pw::password_call::Create>(c).master_password; }},
      {"unlock", [&](auto* m) { return pw::PasswordCall(pw::password_call::Unlock{secret(m)}); },
       [](const pw::PasswordCall& c) { return &std::get<pw::password_call::Unlock>(c).master_password; }},
      {"save with a password",
       [&](auto* m) {
         return pw::PasswordCall(pw::password_call::Save{std::nullopt, "https://a.example", "al", secret(m), ""});
       },
       [](const pw::PasswordCall& c) { return &*std::get<pw::password_call::Save>(c).password; }},
      {"save keeping the login's own",
       [](auto*) {
         return pw::PasswordCall(pw::password_call::Save{"e1", "https://a.example", "al", std::nullopt, ""});
       },
       nullptr},
      {"status", [](auto*) { return pw::PasswordCall(pw::password_call::Status{}); }, nullptr},
      {"lock", [](auto*) { return pw::PasswordCall(pw::password_call::Lock{}); }, nullptr},
      {"reveal", [](auto*) { return pw::PasswordCall(pw::password_call::Reveal{"e1"}); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    SpyingMemory spy;
    {
      auto call = std::make_unique<pw::PasswordCall>(row.make(&spy));
      if (row.password) {
        spy.watched = row.password(*call);
        ASSERT_EQ(spy.watched->view(), kPassword);
      }
      call.reset();
    }
    if (!row.password) {
      EXPECT_EQ(spy.allocations, 0u);
      EXPECT_TRUE(spy.freed.empty());
      continue;
    }
    ASSERT_EQ(spy.freed.size(), 1u);
    EXPECT_EQ(spy.freed[0].bytes, kPassword.size());
    EXPECT_TRUE(spy.freed[0].zeroed);
    EXPECT_EQ(spy.freed[0].watched_length, 0u);
  }
  // A secret moved into another is freed once, by its last holder, and a moved-over one is released at once.
  SpyingMemory spy;
  {
    SecretText first(kPassword, &spy);
    SecretText second("older", &spy);
    second = std::move(first);
    ASSERT_EQ(spy.freed.size(), 1u);
    EXPECT_EQ(spy.freed[0].bytes, 5u);
    EXPECT_TRUE(spy.freed[0].zeroed);
    EXPECT_EQ(second.view(), kPassword);
  }
  ASSERT_EQ(spy.freed.size(), 2u);
  EXPECT_EQ(spy.freed[1].bytes, kPassword.size());
  EXPECT_TRUE(spy.freed[1].zeroed);
}

TEST(SignInCredentials, RefusalsAndTheOptionalArgument) {
  RecordingMemory recording;
  WipingMemory wiping(&recording);
  struct Row {
    const char* text;
    const char* refusal;
  };
  static constexpr Row rows[] = {
      {R"({"username":"u"})", "missing field `password`"},
      {R"({"password":"p"})", "missing field `username`"},
      {R"({"username":"u","password":7})", "invalid type: integer `7`, expected a string"},
      {R"({"username":"u","password":7,"password":"q","username":1})", "invalid type: integer `1`, expected a string"},
      {R"(["u"])", "invalid length 1, expected struct SignInCredentials with 2 elements"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_sign_in_credentials(row.text, wiping).error(), row.refusal) << row.text;
  EXPECT_EQ(recording.freed_dirty, 0u);

  using platform::host::InvokeBody;
  const auto answer = [](std::string text) {
    return read_optional_command_argument<SignInCredentials>("tabs_answer_sign_in", "credentials",
                                                             InvokeBody{std::move(text)});
  };
  for (const char* cancel : {R"({"id":"t","request":1})", R"({"credentials":null})", "[]"}) {
    const auto read = answer(cancel);
    ASSERT_TRUE(read) << cancel;
    EXPECT_FALSE(read->has_value()) << cancel;
  }
  const auto given = answer(R"({"credentials":{"password":"p","username":"u"}})");
  ASSERT_TRUE(given && *given);
  EXPECT_EQ((*given)->username.view(), "u");
  EXPECT_EQ(answer(R"({"credentials":{"username":"u"}})").error(),
            "invalid args `credentials` for command `tabs_answer_sign_in`: missing field `password`");
  // What a page's JSON.stringify writes for a password holding a lone surrogate: refused, never read as a cancel.
  EXPECT_EQ(answer(R"({"id":"t","credentials":{"username":"a","password":"x\ud800y"}})").error(),
            "invalid args `credentials` for command `tabs_answer_sign_in`: lone surrogate in escape");
}

}  // namespace nomvel::ipc::sign_in_test
