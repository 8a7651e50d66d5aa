#pragma once
// The gate between site work's page reader and a signed-in read the person approved: one exact origin, one request,
// under the identity the approval was drafted with. It passes only the requests of that grant, and only pages that
// come back from the grant's origin answering the request, in order; at the first mismatch it closes for good, so
// that one signed-in read can never drift to another request, origin or account.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace nomvel::app::work_account {

using AccountId = std::array<std::uint8_t, 16>;

// A request of the task controller for one page.
struct AccountPageRequest {
  AccountId request{};
  AccountId second{};
  AccountId grant{};
  std::uint8_t flags = 0;
  std::uint32_t kind = 0;
  std::uint64_t further = 0;  // the page must echo it
  friend bool operator==(const AccountPageRequest&, const AccountPageRequest&) = default;
};

// A page the wrapped reader read, with its echo of the request it answers.
struct AccountPageRecord {
  std::uint32_t kind = 0;
  AccountId session{};
  AccountId echo_request{};
  AccountId echo_second{};
  AccountId echo_grant{};
  std::uint64_t echo_further = 0;
  std::string origin;
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  AccountId content{};
  friend bool operator==(const AccountPageRecord&, const AccountPageRecord&) = default;
};

// A page, or a refusal kind.
using AccountReadAnswer = std::expected<AccountPageRecord, std::uint8_t>;

// The one operation of a page reader: read one page for a request.
class AccountPageReader {
 public:
  virtual ~AccountPageReader() = default;
  virtual AccountReadAnswer read_page(const AccountPageRequest& request) = 0;
};

inline constexpr std::uint8_t kAccountGateOpen = 4;
inline constexpr std::uint8_t kAccountGateWrongPage = 2;  // another origin, kind or session
inline constexpr std::uint8_t kAccountGateMismatch = 3;   // another request, or a page out of order
inline constexpr std::uint8_t kAccountRequestKind = 1;
inline constexpr std::uint32_t kAccountPageKind = 1;

class AccountReadGate {
 public:
  AccountReadGate(AccountId grant, AccountId session, std::string origin, std::shared_ptr<AccountPageReader> reader)
      : grant_(grant), session_(session), origin_(std::move(origin)), reader_(std::move(reader)) {}

  // 4 while open; otherwise the kind it was closed with.
  std::uint8_t state() const { return state_; }

  friend AccountReadAnswer gate_account_read(AccountReadGate& gate, const AccountPageRequest& request);

 private:
  struct RequestHead {
    AccountId request{};
    AccountId second{};
    AccountId grant{};
  };

  AccountReadAnswer close(std::uint8_t kind) {
    state_ = kind;
    return std::unexpected(kind);
  }

  AccountId grant_;
  AccountId session_;
  std::string origin_;
  std::shared_ptr<AccountPageReader> reader_;
  std::optional<RequestHead> first_;  // none until a request was served
  std::optional<AccountPageRecord> last_;
  std::uint8_t state_ = kAccountGateOpen;
};

AccountReadAnswer gate_account_read(AccountReadGate& gate, const AccountPageRequest& request);

// The gate as the task controller's page reader: every refusal, whatever the gate's kind, reaches the controller as
// the missing page state's fault with its site recorded; the gate's kind only decides whether it stays open.
class GatedAccountPageReader {
 public:
  explicit GatedAccountPageReader(std::shared_ptr<AccountReadGate> gate) : gate_(std::move(gate)) {}
  std::expected<AccountPageRecord, std::uint8_t> read_page(const AccountPageRequest& request);

 private:
  std::shared_ptr<AccountReadGate> gate_;
};

}  // namespace nomvel::app::work_account
