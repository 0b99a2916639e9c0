// The safe replaces that wait for the next stores on our FTP dialogue: the
// size check and the rename of a file just stored go out with the commands
// of the stores after it, and what became of each is kept for the caller.

#include "ftp/FtpClientImpl.h"

namespace ftp {

using detail::hasControlCharacter;
using detail::sizeIn;

std::vector<std::string> TFtpClient::Impl::waitingCommands() const {
    std::vector<std::string> out;
    if (waitingRename)
        out = {"RNFR " + waitingRename->from, "RNTO " + waitingRename->to};
    if (waitingCheck)
        out.push_back("SIZE " + waitingCheck->from);
    return out;
}

void TFtpClient::Impl::settleWaiting(const std::vector<detail::Reply>& replies, bool lost,
                                     const std::string& why) {
    std::size_t at = 0;
    if (waitingRename) {
        if (replies.size() >= 2) {
            const detail::Reply* refusal = nullptr;
            for (std::size_t i = 0; i < 2 && !refusal; ++i)
                if (replies[i].code < 200 || replies[i].code >= 400)
                    refusal = &replies[i];
            // Refused over the old file: replaced the other way, at the next chance.
            if (refusal && refusal == &replies[1] && replies[0].code == 350 && refusal->code >= 500)
                needDirect.push_back({*waitingRename, false, refusal->last(), refusal->code});
            else if (refusal)
                decided(*waitingRename, false, refusal->last(), refusal->code);
            else
                decided(*waitingRename, true);
            waitingRename.reset();
            at = 2;
        } else if (lost) {
            // Renamed or not, nobody can tell: as any rename that failed.
            decided(*waitingRename, false, why);
            waitingRename.reset();
        } else {
            return; // not sent
        }
    }
    if (!waitingCheck)
        return;
    if (replies.size() > at) {
        const detail::Reply& r = replies[at];
        const std::int64_t held = r.code == 213 ? sizeIn(r.last()) : -1;
        if (r.code == 213 && held == waitingCheck->sent) {
            waitingRename = waitingCheck;
            wire.noteBinary(); // SIZE went in binary mode, after a store
        } else if (r.code == 500 || r.code == 502 || r.code == 504) {
            // A server without SIZE: checked another way before the rename.
            lacking().size = true;
            needDirect.push_back({*waitingCheck, true, {}, 0});
        } else if (r.code == 213 && held >= 0) {
            decided(*waitingCheck, false, "", 0, held);
        } else {
            decided(*waitingCheck, false, r.code >= 400 ? r.last() : "No size in " + r.last(),
                    r.code >= 400 ? r.code : 0);
        }
        waitingCheck.reset();
    } else if (lost) {
        decided(*waitingCheck, false, why);
        waitingCheck.reset();
    }
}

void TFtpClient::Impl::sendWaiting() {
    if (sending)
        return; // the checks below run operations of their own
    sending = true;
    // Their failures are their own, not that of the operation after them.
    const std::string errorBefore = error;
    const int codeBefore = errorCode;
    const TFailure failureBefore = failure;
    const bool localBefore = localRefusal;
    while (waitingCheck || waitingRename || !needDirect.empty()) {
        settleDirect();
        if (!waitingCheck && !waitingRename)
            continue;
        std::vector<detail::Reply> got;
        // Only our dialogue lets a replace wait (CanReplaceLater()).
        const bool ok = wire.exchange(waitingCommands(), got);
        settleWaiting(got, !ok, ok ? std::string() : error);
    }
    sending = false;
    error = errorBefore;
    errorCode = codeBefore;
    failure = failureBefore;
    localRefusal = localBefore;
}

bool TFtpClient::CanReplaceLater() const {
    // What a server lacks is made up for by operations of their own.
    const auto known = d->lacks.find(d->at.where);
    return d->back->canWait() &&
           (known == d->lacks.end() || (!known->second.size && !known->second.renameOver));
}

bool TFtpClient::ReplaceLater(const std::string& from, const std::string& to) {
    if (!CanReplaceLater() || d->waitingCheck || from.empty() || from != d->lastStored ||
        to.empty() || hasControlCharacter(to))
        return false;
    d->waitingCheck = Impl::Waiting{from, to, d->fileSent};
    return true;
}

void TFtpClient::FinishReplaces() {
    d->sendWaiting();
}

bool TFtpClient::TakeReplaceOutcome(TReplaceOutcome& outcome) {
    if (d->replaceOutcomes.empty())
        return false;
    outcome = std::move(d->replaceOutcomes.front());
    d->replaceOutcomes.pop_front();
    return true;
}

} // namespace ftp
