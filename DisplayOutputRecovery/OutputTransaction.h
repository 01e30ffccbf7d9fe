#pragma once
// Joins the journal and the output driver into the three steps the helper's loops and the agent's
// query use. The journal is written before anything goes off and removed only once every recorded
// display is back at its recorded origin with the recorded main display main again, so a new helper
// can always finish from the journal alone.
//
// A value holding shared references; no state of its own. Used from one thread at a time: the
// helper's only thread or the agent's main thread. Only the helper holding the journal lock calls
// disable and restore.

#include "DisplayOutputRecovery/OutputDriver.h"
#include "DisplayOutputRecovery/OutputJournal.h"

#include <memory>

class OutputTransaction {
public:
    OutputTransaction(std::shared_ptr<OutputJournal> journal, std::shared_ptr<OutputDriver> driver)
        : journal_(std::move(journal)), driver_(std::move(driver)) {}

    // Records the layout, then switches the physical outputs off. invalidTopology when a journal
    // exists already or the displays do not match the request; a failed switch-off keeps the journal,
    // from which restore then works.
    OutputResult<void> disable(const OutputRequest& request);

    // One restore step. true: nothing remains and the journal is gone. false: try again later.
    // unavailable (journal kept) when the boot identity is unknown.
    OutputResult<bool> restore();

    // Whether a recorded display of this boot is the main display at (0, 0). With
    // requireMissingTarget, false once every recorded display is on again.
    OutputResult<bool> physicalMainAvailable(bool requireMissingTarget);

    const std::shared_ptr<OutputJournal>& journal() const { return journal_; }
    const std::shared_ptr<OutputDriver>& driver() const { return driver_; }

private:
    std::shared_ptr<OutputJournal> journal_;
    std::shared_ptr<OutputDriver> driver_;
};
