#pragma once
// The history of a target: every pane-1 line with its local time, appended
// to a log beside the target's state file ("<state file>.log" in place of
// ".state"), so that what happened while the window was closed, or last
// night under the unit, can be read later. No line is ever dropped: lines
// are taken from any thread and kept in a buffer that is written out when
// it is large and on Flush(). Bounded between passes: at the end of a pass
// a log past MaxBytes becomes "<log>.1" (replacing the one before), so the
// lines of one pass are never split or lost. Thread-safe.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace FrontEnd {

class THistoryLog {
public:
    explicit THistoryLog(std::int64_t maxBytes = 1 << 20) : maxBytes_(maxBytes) {}
    ~THistoryLog();

    // The log of the state file stateFile; lines given before the first
    // target are written to it then (the last thousand of them).
    void SetTarget(const std::string& stateFile);
    std::string Path() const;
    // Stamps each line with the time now and keeps it. "" when it worked,
    // else what failed (said once while it fails; later failures return "").
    std::string Append(const std::vector<std::string>& lines);
    std::string Add(const std::string& line);
    // Writes out what is kept.
    std::string Flush();
    // A pass is over: what is kept is written, and a log past the bound
    // is rotated before the next pass writes to it.
    std::string EndOfPass();

    // "<...>.log" for "<...>.state".
    static std::string PathFor(const std::string& stateFile);
    // The log and its older part, oldest first, as text ("" when none).
    static std::string Read(const std::string& path);

private:
    void stamp(const std::string& line);
    std::string flush();
    std::string write(const std::string& text);

    const std::int64_t maxBytes_;
    mutable std::mutex mutex_;
    std::string path_;
    std::string buffer_;            // stamped lines not yet written
    std::deque<std::string> early_; // stamped lines from before a target was known
    std::int64_t stampSecond_ = -1; // the second the cached stamp is of
    std::string stampText_;
    bool failed_ = false;
};

} // namespace FrontEnd
