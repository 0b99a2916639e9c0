/*
 * Runs a search: Execute copies the properties into working copies, then walks each target on the
 * calling thread or hands the work to a search thread. SearchTarget fixes the root that links and
 * exclusions are judged by, and SearchFolder lists one folder, passes accepted entries to a driver
 * and then descends into the subfolders it noted. The walk shares one path string and a few stacks
 * across its recursion, so each call must leave them as it found them. The busy flag admits one
 * search at a time, and DoComplete, which clears it, ends a search on success, abort and failure
 * alike.
 */
#include "search/FindFile.h"

#include <cerrno>

#include "platform/FileIdentity.h"
#include "platform/Paths.h"
#include "platform/UiThread.h"
#include "search/FindFileImpl.h"
#include "search/SearchThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace FindFile {

namespace {

// Folders are asked for whatever the wanted attributes are, since the walk needs them to descend;
// IsAcceptable decides later what is reported.
constexpr int kSearchAttr = platform::faReadOnly | platform::faHidden | platform::faSysFile |
                            platform::faDirectory | platform::faArchive;

bool isDotName(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

// Closes an enumeration on every way out, exceptions included.
struct TFindCloser {
    platform::TSearchRec& rec;
    ~TFindCloser() { platform::FindClose(rec); }
};

} // namespace

// The unthreaded search: events go straight to the component.
class TFindFile::Impl::DirectDriver final : public TSearchDriver {
public:
    explicit DirectDriver(Impl& d) : d_(d) {}
    bool NewFolder(const std::string& folder) override { return d_.self->DoNewFolder(folder); }
    void Found(const std::string& folder, platform::TSearchRec& entry) override {
        d_.self->DoFound(folder, entry);
    }
    // Two sources can stop the walk: the flag set by Abort() and the caller's cancel token.
    bool Stopped() const override {
        return d_.aborted.load(std::memory_order_relaxed) || platform::IsCancelled(d_.cancel);
    }
    void FolderError(const std::string& folder, int error) override {
        d_.self->DoFolderError(folder, error);
    }

    void LinkOutside(const std::string& path, const std::string& target) override {
        d_.self->DoLinkOutside(path, target);
    }

private:
    Impl& d_;
};

std::string StripTrailingDelimiter(const std::string& path) {
    if (path.size() > 1 && path.back() == platform::PathDelim)
        return path.substr(0, path.size() - 1);
    return path;
}

// --- Impl ------------------------------------------------------------------

void TFindFile::Impl::SearchTarget(const std::string& target, TSearchDriver& driver) {
    const std::string folderPart = platform::ExtractFilePath(target);
    folderBuffer = platform::IncludeTrailingPathDelimiter(
        platform::ExpandFileName(folderPart.empty() ? "." : folderPart));
    const std::string mask = platform::ExtractFileName(target);

    // Entries of pending hold offsets into pendingNames, so the two are emptied together.
    currentPath.clear();
    pending.clear();
    pendingNames.clear();
    // A target outside the tree root is a tree of its own.
    const bool inTree = !treeRoot.empty() && folderBuffer.starts_with(treeRoot);
    const std::string& top = inTree ? treeRoot : folderBuffer;
    // Where the part below the root begins. With the root "/t/" and the folder "/t/a/b/" it is 3,
    // and the exclusion test below sees "a/b", without the final delimiter. When the target is the
    // root itself there is nothing to test.
    relativeFrom = top.size();
    if (relativeFrom < folderBuffer.size() &&
        exclusions.ExcludesFolderOrAbove(
            std::string_view(folderBuffer)
                .substr(relativeFrom, folderBuffer.size() - relativeFrom - 1)))
        return;
    const std::string real = platform::RealPath(top);
    // Ends in a delimiter so that LinkAllowed compares whole names: a target "/site2/x" is not
    // inside "/site/".
    rootReal = platform::IncludeTrailingPathDelimiter(real.empty() ? top : real);
    // Made now, its helpers started when first needed: a large folder shares
    // its status calls out before the read-ahead of folders begins.
    if (readAheadThreads > 0 && !ahead)
        ahead = std::make_unique<platform::TDirReadAhead>(readAheadThreads);
    // The starting folder goes on the path first, so that a link leading back to it is seen as a
    // loop.
    platform::TFileId id;
    if (platform::FileIdOf(folderBuffer, true, id))
        currentPath.emplace_back(id.Device, id.Index);
    SearchFolder(folderBuffer, mask, driver);
}

bool TFindFile::Impl::LinkAllowed(const std::string& folder, const platform::TSearchRec& entry,
                                  TSearchDriver& driver) {
    // Loops are still caught without this test, by OnCurrentPath in SearchFolder.
    if (followLinksOutside)
        return true;
    // pathBuffer is shared with Excluded and IsAcceptable. Each fills it anew, so its content must
    // not be relied on after a call to another of them.
    pathBuffer.assign(folder).append(entry.Name);
    std::string target = platform::RealPath(pathBuffer);
    if (target.empty())
        return false; // gone or dangling since the listing
    // The root itself counts as inside ("/site" for the root "/site/").
    target += platform::PathDelim;
    const bool inside = target.starts_with(rootReal);
    // The delimiter served only the comparison; the event gets the target without it.
    target.pop_back();
    if (inside)
        return true;
    // The set remembers identities rather than paths, so an entry met again through another target
    // is not reported twice. One whose identity cannot be read is left out without a report.
    platform::TFileId own;
    if (platform::FileIdOf(pathBuffer, false, own) &&
        reportedLinks.emplace(own.Device, own.Index).second)
        driver.LinkOutside(pathBuffer, target);
    return false;
}

bool TFindFile::Impl::Excluded(const std::string& folder, const platform::TSearchRec& entry) {
    if (exclusions.OnlyDotRule())
        return !exclusions.DotNames() && isDotName(entry.Name);
    // folder begins with the root of the tree, so cutting at relativeFrom leaves the path below
    // it: "/t/a/" with the cut at 3 and the entry "x.tmp" gives "a/x.tmp".
    pathBuffer.assign(folder, relativeFrom).append(entry.Name);
    return exclusions.Excludes(pathBuffer, (entry.Attr & platform::faDirectory) != 0);
}

// Only the folders from the start down to the current one are compared. Two links side by side to
// the same folder are therefore both searched; just a link to a folder above is refused.
bool TFindFile::Impl::OnCurrentPath(std::uint64_t dev, std::uint64_t ino) const {
    for (const auto& [d, i] : currentPath)
        if (d == dev && i == ino)
            return true;
    return false;
}

void TFindFile::Impl::SearchFolder(std::string& folder, const std::string& mask,
                                   TSearchDriver& driver) {
    // Asked before the listing: a refused folder has no entries reported and no subfolders noted,
    // so its whole branch is skipped.
    if (!driver.NewFolder(folder) || driver.Stopped())
        return;
    // These three marks are the state on entry. What this call and the calls below it add lies
    // past them and is cut off again at the end.
    const std::size_t base = folder.size();
    const std::size_t firstPending = pending.size();
    const std::size_t namesBase = pendingNames.size();
    const bool everyName = mask == "*.*";

    // One listing serves both the folder's own entries and its subfolders;
    // the subfolders are noted and searched after the listing is closed, so
    // the order is the same as listing twice, at half the cost and with one
    // open folder at a time.
    {
        platform::TSearchRec rec;
        // The mask is added to the shared path for this one call and removed before the path is
        // handed to the driver.
        folder += "*.*";
        const int rc = platform::FindFirst(folder, kSearchAttr, rec, ahead.get());
        folder.resize(base);
        ++foldersListed;
        // ENOENT: an empty folder, or one removed since it was listed.
        if (rc != 0 && rc != ENOENT)
            driver.FolderError(folder, rc);
        if (rc == 0) {
            TFindCloser closer{rec};
            // A "continue" in this loop goes to the condition at its end, so a skipped entry still
            // advances the listing and still checks for a stop.
            do {
                // Before the link test: a link left out is not reported either.
                if (Excluded(folder, rec))
                    continue;
                if (rec.FindData.symlink && !LinkAllowed(folder, rec, driver))
                    continue;
                // Noted before OnFound, which may change the record.
                if (subfolders && (rec.Attr & platform::faDirectory)) {
                    // Offsets are kept instead of pointers because pendingNames moves as it grows.
                    // After "ab" and "c" in an empty string the entries are (0, 2) and (2, 1).
                    pending.push_back(
                        {pendingNames.size(), rec.Name.size(), rec.FindData.dev, rec.FindData.ino});
                    pendingNames += rec.Name;
                }
                // The mask comes first because IsAcceptable may have to read the whole file.
                if ((everyName || platform::MatchesWildcard(rec.Name, mask)) &&
                    self->IsAcceptable(folder, rec))
                    driver.Found(folder, rec);
            } while (!driver.Stopped() && platform::FindNext(rec) == 0);
        }
    }

    // Kept as an index, since the recursion adds to levels and may move its elements.
    const std::size_t depth = levels.size();
    levels.push_back({base, firstPending, pending.size()});
    if (subfolders && readAheadThreads > 0) {
        // The count includes the folder just listed: with a threshold of 16 the change comes after
        // the 16th listing. StartReadAhead then hands over what is still open on each level, this
        // one included; from there on each folder adds just its own subfolders.
        if (!readingAhead && foldersListed >= readAheadFrom) {
            StartReadAhead(folder);
        } else if (readingAhead && pending.size() > firstPending) {
            std::vector<std::string> next;
            for (std::size_t k = firstPending; k < pending.size(); ++k)
                next.push_back(folder +
                               pendingNames.substr(pending[k].nameOffset, pending[k].nameLength));
            ahead->Expect(next);
        }
    }

    // Depth first, in listing order, whatever the mask.
    for (std::size_t k = firstPending; k < pending.size() && !driver.Stopped(); ++k) {
        // Moved on before descending, so that a read-ahead started further down leaves out the
        // folder being entered. With entries 10 to 14 and k at 11, it gets 12 to 14.
        levels[depth].next = k + 1;
        const TPendingFolder sub = pending[k]; // the vector grows below us
        // A link back to a folder above us would never end.
        if (OnCurrentPath(sub.dev, sub.ino))
            continue;
        // The name is still at its offset: deeper calls append behind it and cut back to where
        // they began.
        folder.append(pendingNames, sub.nameOffset, sub.nameLength);
        folder += platform::PathDelim;
        currentPath.emplace_back(sub.dev, sub.ino);
        SearchFolder(folder, mask, driver);
        currentPath.pop_back();
        folder.resize(base);
    }
    // Also reached after a stop, so the callers above find their own entries on top again.
    levels.pop_back();
    pending.resize(firstPending);
    pendingNames.resize(namesBase);
}

void TFindFile::Impl::StartReadAhead(const std::string& folder) {
    readingAhead = true;
    // Each Expect() goes before the ones so far: the outermost first, so
    // that the innermost, entered first, is read first.
    for (const TLevel& level : levels) {
        // The path of an outer level is the front part of the current one: for "/t/a/b/" the bases
        // 3, 5 and 7 give "/t/", "/t/a/" and "/t/a/b/".
        std::vector<std::string> next;
        for (std::size_t k = level.next; k < level.end; ++k)
            next.push_back(folder.substr(0, level.base) +
                           pendingNames.substr(pending[k].nameOffset, pending[k].nameLength));
        if (!next.empty())
            ahead->Expect(next);
    }
}

// Many entries in a row share a folder, so the stripped form is made once and kept until another
// folder comes. The reference returned changes its text at that point.
const std::string& TFindFile::Impl::EventFolder(const std::string& folder) {
    if (folder != eventFolderKey) {
        eventFolderKey = folder;
        eventFolder = StripTrailingDelimiter(folder);
    }
    return eventFolder;
}

void TFindFile::Impl::ReleaseWorkingCopies() {
    ahead.reset();
    readingAhead = false;
    foldersListed = 0;
    // Swapping with an empty vector gives the memory back; clear() would keep it.
    std::vector<std::string>().swap(targetList);
    std::vector<std::string>().swap(excludeList);
    // Needed for correctness too: Execute sets a matcher only when there is a text, so one left
    // here would go on filtering the next search.
    containing.reset();
    reportedLinks.clear();
    exclusions = {};
}

// --- TFindFile -------------------------------------------------------------

TFindFile::TFindFile() : d(std::make_unique<Impl>(this)) {}

TFindFile::~TFindFile() {
    // Set first, so that the Do... methods raise no more events while the thread is being waited
    // for.
    d->destroying = true;
    if (TSearchThread* t = d->thread.load()) {
        t->Terminate();
        t->WaitFor();
    }
    // A late end notification must not reach a component that is gone.
    if (d->link)
        d->link->owner = nullptr;
}

const std::string& TFindFile::Filename() const {
    return d->filename;
}

void TFindFile::SetFilename(const std::string& value) {
    if (platform::ExtractFileName(value) != value)
        throw EFindFileError(value + "\n\rInvalid filename specified");
    d->filename = value;
}

const std::string& TFindFile::Location() const {
    return d->location;
}

void TFindFile::SetLocation(const std::string& value) {
    if (value.find_first_of("*?") != std::string::npos)
        throw EFindFileError(value + "\n\rlocation cannot to be contained wildcards");
    d->location = value;
}

const std::vector<std::string>& TFindFile::IncludeFiles() const {
    return d->includeFiles;
}

void TFindFile::SetIncludeFiles(const std::vector<std::string>* value) {
    if (value)
        d->includeFiles = *value;
    else
        d->includeFiles.clear();
}

const std::vector<std::string>& TFindFile::ExcludeFiles() const {
    return d->excludeFiles;
}

void TFindFile::SetExcludeFiles(const std::vector<std::string>* value) {
    if (value)
        d->excludeFiles = *value;
    else
        d->excludeFiles.clear();
}

platform::TThreadPriority TFindFile::ThreadPriority() const {
    return d->threadPriority;
}

void TFindFile::SetThreadPriority(platform::TThreadPriority value) {
    d->threadPriority = value;
    if (TSearchThread* t = d->thread.load())
        t->SetPriority(value);
}

bool TFindFile::Busy() const {
    return d->busy.load();
}
bool TFindFile::Aborted() const {
    return d->aborted.load();
}

TSearchThread* TFindFile::SearchThread() const {
    return d->thread.load();
}

void TFindFile::Execute() {
    bool idle = false;
    // The exchange is atomic, so of two calls at the same moment one starts the search and the
    // other returns.
    if (!d->busy.compare_exchange_strong(idle, true))
        return;
    try {
        // The search works on these copies, so a handler that changes a property affects the next
        // search, not this one.
        d->attributes = Attributes;
        d->exactAttribute = ExactAttribute;
        // A list in IncludeFiles replaces Location and Filename altogether.
        d->targetList =
            d->includeFiles.empty() ? BuildTargetList(d->location, d->filename) : d->includeFiles;
        d->subfolders = Subfolders;
        d->excludeList = d->excludeFiles;
        d->modifiedBefore = ModifiedBefore;
        d->modifiedAfter = ModifiedAfter;
        d->createdBefore = CreatedBefore;
        d->createdAfter = CreatedAfter;
        d->accessedBefore = AccessedBefore;
        d->accessedAfter = AccessedAfter;
        d->sizeMin = SizeMin;
        d->sizeMax = SizeMax;
        if (!Containing.empty())
            d->containing.emplace(Containing, IgnoreCase);
        d->followLinksOutside = FollowLinksOutside;
        d->treeRoot =
            TreeRoot.empty()
                ? std::string()
                : platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(TreeRoot));
        d->exclusions = Exclusions;
        d->readAheadThreads = ReadAheadThreads;
        d->readAheadFrom = ReadAheadFrom;
        d->reportedLinks.clear();
        d->cancel = CancelToken;
        d->aborted = platform::IsCancelled(d->cancel);
        if (Threaded) {
            // Returns with busy still set; ThreadTerminated brings the search to its end.
            RunThreaded();
            return;
        }
    } catch (...) {
        // Even a search that could not start completes, as aborted.
        d->aborted = true;
        // Without this, busy would stay set and later calls of Execute would do nothing.
        DoComplete();
        return;
    }
    // Outside the try block: an exception from OnComplete would otherwise run DoComplete a second
    // time.
    RunSearch();
}

void TFindFile::Abort() {
    d->aborted = true;
    // With no search thread, setting the flag is enough: the walk sees it at its next check.
    if (!d->thread.load())
        return;
    if (!QCoreApplication::instance() || !platform::IsUiThread()) {
        // Off the UI thread the thread object is not ours to touch (the UI
        // thread releases it); the abort flag stops it just as well.
        while (d->busy.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    d->thread.load()->Terminate();
    // From a handler the search thread is waiting on: waiting here would wait
    // for ourselves. The thread stops as soon as the handler returns.
    if (d->inThreadEvent > 0)
        return;
    // Sleeps between events rather than spinning: the thread's hand-overs and
    // its end notification each arrive as one.
    while (d->busy.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TFindFile::RunSearch() {
    Impl::DirectDriver driver(*d);
    try {
        for (const std::string& target : d->targetList) {
            if (driver.Stopped())
                break;
            d->SearchTarget(target, driver);
            if (d->aborted)
                break;
        }
    } catch (...) {
        // The exception goes no further: a handler that throws, or a file the content test cannot
        // open, ends the whole search, and the caller sees it only through Aborted().
        d->aborted = true;
    }
    // A cancel that came after the last check still counts, so Aborted() agrees with the token.
    if (platform::IsCancelled(d->cancel))
        d->aborted = true;
    DoComplete();
}

void TFindFile::RunThreaded() {
    // The link is shared with the thread, so it outlives this object if need be; the destructor
    // clears its owner.
    d->link = std::make_shared<TOwnerLink>();
    d->link->owner = this;
    new TSearchThread(this, d->link, d->threadPriority); // registers itself, releases itself
}

void TFindFile::ThreadTerminated() {
    // Cleared before the completion, so that OnComplete finds no running thread and may start
    // another search.
    d->thread = nullptr;
    DoComplete();
}

bool TFindFile::IsAcceptable(const std::string& folder, const platform::TSearchRec& entry) {
    const Impl& w = *d;
    if (!AttributesMatch(entry.Attr, w.attributes, w.exactAttribute))
        return false;
    const bool isFolder = (entry.Attr & platform::faDirectory) != 0;
    // Sizes are tested for files only. Both bounds are inclusive and 0 means none: with a minimum
    // of 100, a file of 100 bytes passes and one of 99 does not.
    if (!isFolder) {
        if (w.sizeMin != 0 && entry.Size < w.sizeMin)
            return false;
        if (w.sizeMax != 0 && entry.Size > w.sizeMax)
            return false;
    }
    const auto window = [](platform::TFileTime t, platform::TDateTime before,
                           platform::TDateTime after) {
        // Without bounds the time is not even converted.
        return (before == 0 && after == 0) ||
               InDateWindow(platform::FileTimeToDateTime(t), before, after);
    };
    if (!window(entry.FindData.ftCreationTime, w.createdBefore, w.createdAfter))
        return false;
    if (!window(entry.FindData.ftLastWriteTime, w.modifiedBefore, w.modifiedAfter))
        return false;
    if (!window(entry.FindData.ftLastAccessTime, w.accessedBefore, w.accessedAfter))
        return false;
    // These masks see the full path and only keep an entry from being reported. A folder they
    // match is still entered, because SearchFolder noted it before this test.
    if (!w.excludeList.empty()) {
        d->pathBuffer.assign(folder).append(entry.Name);
        for (const std::string& mask : w.excludeList)
            if (MatchesMask(d->pathBuffer, mask))
                return false;
    }
    // Last, as the costliest test. Folders have no contents and pass without it.
    if (d->containing && !isFolder) {
        d->pathBuffer.assign(folder).append(entry.Name);
        return FileContains(d->pathBuffer);
    }
    return true;
}

bool TFindFile::FileContains(const std::string& path) {
    return !d->containing || d->containing->FileContains(path);
}

void TFindFile::DoFound(const std::string& folder, platform::TSearchRec& entry) {
    if (OnFound && !d->destroying)
        OnFound(this, d->EventFolder(folder), entry);
}

bool TFindFile::DoNewFolder(const std::string& folder) {
    // Stays false without a handler, so the folder is searched.
    bool ignore = false;
    if (OnNewFolder && !d->destroying)
        OnNewFolder(this, d->EventFolder(folder), ignore);
    return !ignore;
}

void TFindFile::DoFolderError(const std::string& folder, int error) {
    if (OnFolderError && !d->destroying)
        OnFolderError(this, d->EventFolder(folder), error);
}

void TFindFile::DoLinkOutside(const std::string& path, const std::string& target) {
    if (OnLinkOutside && !d->destroying)
        OnLinkOutside(this, path, target);
}

void TFindFile::DoComplete() {
    // The order matters: the copies are released while busy still keeps out another Execute, and
    // busy is cleared before OnComplete so that its handler can start the next search.
    d->ReleaseWorkingCopies();
    d->busy = false;
    if (OnComplete && !d->destroying)
        OnComplete(this);
}

} // namespace FindFile
