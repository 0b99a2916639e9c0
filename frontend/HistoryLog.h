#pragma once
// The history of a target: every pane-1 line with its local time, appended
// to a log beside the target's state file ("<state file>.log" in place of
// ".state"), so that what happened while the window was closed, or last
// night under the unit, can be read later. Bounded: at MaxBytes the log
// becomes "<log>.1" (replacing the one before) and a new log begins.
// Owner thread only.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace FrontEnd {

class THistoryLog {
public:
    explicit THistoryLog(std::int64_t maxBytes = 1 << 20) : maxBytes_(maxBytes) {}

    // The log of the state file stateFile; lines given before the first
    // target are written to it then.
    void SetTarget(const std::string& stateFile);
    const std::string& Path() const { return path_; }
    // Appends each line with the time now; "" when it worked, else what
    // failed (said once by the caller; later failures return "").
    std::string Append(const std::vector<std::string>& lines);

    // "<...>.log" for "<...>.state".
    static std::string PathFor(const std::string& stateFile);
    // The log and its older part, oldest first, as text ("" when none).
    static std::string Read(const std::string& path);

private:
    std::string write(const std::string& text);

    std::int64_t maxBytes_;
    std::string path_;
    std::deque<std::string> early_; // stamped lines from before a target was known
    bool failed_ = false;
};

} // namespace FrontEnd
