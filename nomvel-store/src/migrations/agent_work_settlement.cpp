// Runs settle: a run becomes terminal together with its settlement number, and a terminal run whose record carries
// no recovery history (a zero third byte) stops counting against the open runs and may be purged.
#include "migrations/steps.hpp"

namespace nomvel::store::migrations {
namespace {

// Up to 4,096 runs are kept, of which at most 1,024 may be open or still hold recovery history.
constexpr std::string_view agent_work_settlement_sql = R"sql(
DROP TRIGGER agent_work_capacity;
DROP TRIGGER agent_work_retained;
ALTER TABLE agent_work_runs
  ADD COLUMN settled INTEGER CHECK (settled IS NULL OR (terminal = 1 AND settled >= 1));
CREATE UNIQUE INDEX agent_work_run_settlement ON agent_work_runs (settled) WHERE settled IS NOT NULL;
CREATE TRIGGER agent_work_capacity
BEFORE INSERT ON agent_work_runs
WHEN (SELECT count(*) FROM agent_work_runs WHERE terminal = 0 OR substr(record, 3, 1) != X'00') >= 1024
  OR (SELECT count(*) FROM agent_work_runs) >= 4096
BEGIN
  SELECT RAISE(ABORT, 'work capacity exceeded');
END;
CREATE TRIGGER agent_work_settlement
BEFORE UPDATE ON agent_work_runs
WHEN OLD.terminal = 0 AND NEW.terminal = 1 AND NEW.settled IS NULL
BEGIN
  SELECT RAISE(ABORT, 'work settlement is ordered');
END;
CREATE TRIGGER agent_work_retained
BEFORE DELETE ON agent_work_runs
WHEN OLD.terminal != 1 OR substr(OLD.record, 3, 1) != X'00'
BEGIN
  SELECT RAISE(ABORT, 'work recovery history is retained');
END;
)sql";

}  // namespace

StepResult add_agent_work_settlement(StoreTransaction& transaction) {
  return execute_batch(transaction, agent_work_settlement_sql);
}

}  // namespace nomvel::store::migrations
