#pragma once
// What a Work discovery meets of the page and of the work around it: the identity a page shows and the work record
// it reveals, the engine agent context's page port (its operations numbered from 1 in the order declared here), the
// discovery source that confirms a revealed record against the page, the task's page lease, and the semantic
// extractor's schema. The engine's agent context, the work's synchronisation and the page model implement them;
// the discovery only compares what they answer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

using DiscoveryPart = std::array<std::uint8_t, 16>;

// The identity of a Work record as a page names it: three 128-bit parts and a kind byte.
struct DiscoveryKey {
  DiscoveryPart a{};
  DiscoveryPart b{};
  DiscoveryPart c{};
  std::uint8_t kind = 0;
  friend bool operator==(const DiscoveryKey&, const DiscoveryKey&) = default;
};

// What a page reveals about the work it shows; the controller only compares its values.
struct DiscoveredWork {
  DiscoveryKey key;
  std::uint64_t base_x = 0;
  std::uint64_t generation_1 = 0;
  std::uint64_t value = 0;
  std::uint64_t generation_2 = 0;
  std::uint64_t base_y = 0;
  std::uint64_t further = 0;
  friend bool operator==(const DiscoveredWork&, const DiscoveredWork&) = default;
};

// The document fields a page observation carries: the same values its discovered record must repeat.
struct DiscoveryDocument {
  std::uint64_t base_x = 0;
  std::uint64_t generation_1 = 0;
  std::uint64_t value = 0;
  std::uint64_t generation_2 = 0;
  std::uint64_t base_y = 0;
  friend bool operator==(const DiscoveryDocument&, const DiscoveryDocument&) = default;
};

// One frame of a look: bound only in state 2 with both of its flags set.
inline constexpr std::uint8_t kDiscoveryFrameReady = 2;
struct DiscoveryFrame {
  std::uint8_t state = 0;
  std::uint8_t first_flag = 0;
  std::uint8_t second_flag = 0;
  std::uint64_t identity = 0;
  friend bool operator==(const DiscoveryFrame&, const DiscoveryFrame&) = default;
};

// A look at the page from which a task binds it.
struct DiscoveryObservation {
  DiscoveryKey key;
  std::uint8_t complete = 0;      // 1: the look is complete
  std::uint8_t has_document = 0;  // 1: it carries a document
  std::vector<DiscoveryFrame> frames;
  DiscoveryDocument document;
  std::uint64_t page_key = 0;  // names the page's current document
};

// The committed page's identity, kept while the page is bound.
struct DiscoveryBinding {
  DiscoveryKey key;
  DiscoveryDocument document;
  std::uint64_t page_key = 0;
  friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

// A page document as a reading names it: its kind and its identity.
struct PageDocumentRef {
  std::uint8_t kind = 0;
  std::uint64_t identity = 0;
  friend bool operator==(const PageDocumentRef&, const PageDocumentRef&) = default;
};

// The caller's page as a step holds it.
struct DiscoveryPageState {
  std::uint64_t page_key = 0;
  std::uint64_t document_value = 0;
  PageDocumentRef document;
  std::vector<DiscoveryFrame> frames;
  bool pending_change = false;
};

// A stored reading of the page that a step wants read again.
struct DiscoveryReading {
  std::optional<DiscoveryBinding> page;               // none: the reading names no page
  std::optional<std::vector<DiscoveryFrame>> frames;  // none: the reading carries no frame list
  std::uint64_t page_key = 0;
  std::uint64_t document_value = 0;
  PageDocumentRef document;
  std::string text;
};

// The port's fresh read of the page.
struct PageReadAnswer {
  std::vector<DiscoveryFrame> frames;
  std::uint8_t document_kind = 0;
  std::string text;
  friend bool operator==(const PageReadAnswer&, const PageReadAnswer&) = default;
};

// The arguments a forwarded operation passes through unread.
struct PagePortArgs {
  std::uint64_t word = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const PagePortArgs&, const PagePortArgs&) = default;
};
// The answer of a forwarded operation that answers a record.
using PagePortRecord = std::optional<std::vector<std::uint8_t>>;

// The engine agent context's page port. What each operation means is the agent context's; the discovery forwards
// them unchanged, and reads the page itself through operations 21 and 25.
class AgentContextPagePort {
 public:
  virtual ~AgentContextPagePort() = default;
  virtual std::uint64_t operation_1(const PagePortArgs& args) = 0;
  virtual PagePortRecord operation_2(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_3(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_4(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_5(const PagePortArgs& args) = 0;
  virtual void operation_6(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_7(const PagePortArgs& args) = 0;
  virtual ControllerResult<std::uint64_t> operation_8(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_9(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_10(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_11(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_12(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_13(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_14(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_15(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_16(const PagePortArgs& args) = 0;
  virtual std::vector<std::uint64_t> operation_17(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_18(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_19(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_20(const PagePortArgs& args) = 0;
  // Reads the page of `state` afresh.
  virtual ControllerResult<PageReadAnswer> operation_21(const DiscoveryPageState& state) = 0;
  virtual ControllerResult<std::uint64_t> operation_22(const PagePortArgs& args) = 0;
  virtual void operation_23(const PagePortArgs& args) = 0;
  virtual void operation_24(const PagePortArgs& args) = 0;
  // kPageConfirmed when the agent context confirms the caller's page.
  virtual std::uint8_t operation_25(const DiscoveryPageState& page) = 0;
};
inline constexpr std::uint8_t kPageConfirmed = 1;

// A discovered record as the discovery source confirms it: the record again, the page identity it was found on,
// and the source's own tag, time and clock value.
struct DiscoveryConfirmation {
  DiscoveredWork record;
  std::array<std::uint64_t, 4> page_identity{};
  std::uint8_t tag = 0;
  std::int64_t accepted_ms = 0;
  std::uint64_t clock_value = 0;
};

class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  virtual ControllerResult<DiscoveryConfirmation> confirm_discovered_work(const DiscoveredWork& record) = 0;
};

// The record of the task's page grant: its own acceptance of what the page shows, and its state value.
inline constexpr std::uint8_t kLeaseReadsAnyDocument = 3;
class TaskPageLease {
 public:
  virtual ~TaskPageLease() = default;
  virtual bool accepts_document(const DiscoveryDocument& document) = 0;
  virtual bool accepts_reading(const PageReadAnswer& answer) = 0;
  virtual std::uint8_t state() = 0;
};

// The semantic extractor's schema of one kind (kind 1: discovery).
inline constexpr std::uint8_t kDiscoverySchemaKind = 1;
struct ExtractionSchemaRecord {
  std::uint64_t identity = 0;
  std::string text;
  friend bool operator==(const ExtractionSchemaRecord&, const ExtractionSchemaRecord&) = default;
};
class ExtractionSchemaReader {
 public:
  virtual ~ExtractionSchemaReader() = default;
  virtual std::optional<ExtractionSchemaRecord> read_extraction_schema(std::uint8_t kind) = 0;
};

}  // namespace nomvel::agent_controller
