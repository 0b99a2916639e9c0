/*
 * Hands out entry numbers to connections and records one result for each, all under mutex_. An
 * entry goes from the next_ counter to a holder, then either to a settled result or onto
 * returned_, which Take serves before new entries. held_ counts the entries that have a holder,
 * and tells a waiting Take whether one can still come back. Close reads what the other calls left,
 * so it belongs after the last Leave.
 */
#include "engine/SyncUploadLedger.h"

#include <chrono>

namespace SyncPass {

TUploadLedger::TUploadLedger(std::size_t entries)
    : results_(entries), tries_(entries, 0), settled_(entries, false), holder_(entries, -1) {}

std::optional<std::size_t> TUploadLedger::Take(int connection, const platform::TCancelRef& cancel,
                                               bool wait) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Stopped: nothing new starts; what is left stays owed.
        if (platform::IsCancelled(cancel))
            return std::nullopt;
        std::optional<std::size_t> at;
        if (!returned_.empty()) {
            at = returned_.front();
            returned_.pop_front();
        } else if (next_ < results_.size()) {
            at = next_++;
        }
        if (at) {
            ++tries_[*at];
            holder_[*at] = connection;
            ++held_;
            return at;
        }
        // Nothing is free here, and only a held entry can be given back, so with held_ at 0
        // waiting would bring nothing.
        if (!wait || held_ == 0)
            return std::nullopt;
        // A stop is seen within this while the others' files are out.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void TUploadLedger::Settle(std::size_t entry, TOutcome outcome, std::string cause) {
    std::lock_guard lock(mutex_);
    if (entry >= results_.size() || settled_[entry])
        return;
    settled_[entry] = true;
    results_[entry] = {outcome, std::move(cause)};
    // An entry without a holder is not in held_; lowering the count for it could wrap the unsigned
    // value below zero.
    if (holder_[entry] >= 0) {
        holder_[entry] = -1;
        --held_;
    }
    wakeIfDone();
}

void TUploadLedger::GiveBack(std::size_t entry, std::string cause) {
    std::lock_guard lock(mutex_);
    giveBack(entry, std::move(cause));
}

// Expects mutex_ held: std::mutex is not recursive, so Leave calls this and not GiveBack.
void TUploadLedger::giveBack(std::size_t entry, std::string cause) {
    if (entry >= results_.size() || settled_[entry] || holder_[entry] < 0)
        return;
    holder_[entry] = -1;
    --held_;
    // Take did the counting: with kTries 3, the loss after the third Take settles the entry as
    // Owed.
    if (tries_[entry] >= kTries) {
        settled_[entry] = true;
        results_[entry] = {TOutcome::Owed, std::move(cause)};
        wakeIfDone();
        return;
    }
    results_[entry].Cause = std::move(cause);
    returned_.push_back(entry);
    changed_.notify_all();
}

void TUploadLedger::Leave(int connection, std::string cause) {
    std::lock_guard lock(mutex_);
    if (!cause.empty())
        lastCause_ = cause;
    // Whatever it took and did not settle is the others' now.
    for (std::size_t i = 0; i < holder_.size(); ++i)
        if (holder_[i] == connection)
            giveBack(i, lastCause_);
    changed_.notify_all();
}

int TUploadLedger::Connected() {
    std::lock_guard lock(mutex_);
    return ++connected_;
}

int TUploadLedger::ConnectedCount() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void TUploadLedger::wakeIfDone() {
    if (held_ == 0)
        changed_.notify_all();
}

std::vector<TUploadLedger::TResult> TUploadLedger::Close() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < results_.size(); ++i) {
        if (settled_[i])
            continue;
        // Given back with nobody left to take it, or never handed out.
        results_[i].Outcome = TOutcome::NotTaken;
        // A cause stored by giveBack is kept; lastCause_ fills only the empty ones.
        if (results_[i].Cause.empty())
            results_[i].Cause = lastCause_;
    }
    return results_;
}

} // namespace SyncPass
