#include "search/SearchThread.h"

namespace FindFile {

namespace {

// Marks the UI thread as busy with an event the search thread waits for.
struct TInEvent {
    explicit TInEvent(int& n) : n_(n) { ++n_; }
    ~TInEvent() { --n_; }
    TInEvent(const TInEvent&) = delete;
    TInEvent& operator=(const TInEvent&) = delete;
    int& n_;
};

} // namespace

TSearchThread::TSearchThread(TFindFile* owner, std::shared_ptr<TOwnerLink> link,
                             platform::TThreadPriority priority)
    : TThread(true), owner_(owner) {
    FreeOnTerminate = true;
    OnTerminate = [link = std::move(link)](platform::TThread*) {
        TFindFile* o = link->owner;
        if (!o)
            return;
        // This runs from the event loop, which must never see an exception;
        // the search is over either way.
        try {
            o->ThreadTerminated();
        } catch (...) {
        }
    };
    SetPriority(priority);
    // Known to the component before it can end, even when the UI thread
    // runs its end notification while the creator is still here.
    owner_->d->thread.store(this);
    Start();
}

void TSearchThread::Execute() {
    TFindFile::Impl& d = *owner_->d;
    try {
        for (const std::string& target : d.targetList) {
            if (Stopped())
                break;
            d.SearchTarget(target, *this);
        }
    } catch (...) {
        d.aborted = true;
    }
    if (platform::IsCancelled(d.cancel))
        d.aborted = true;
}

bool TSearchThread::Stopped() const {
    return Terminated() || owner_->d->aborted.load(std::memory_order_relaxed) ||
           platform::IsCancelled(owner_->d->cancel);
}

bool TSearchThread::NewFolder(const std::string& folder) {
    folder_ = folder;
    Synchronize([this] {
        TInEvent mark(owner_->d->inThreadEvent);
        ignore_ = !owner_->DoNewFolder(folder_);
    });
    return !ignore_;
}

void TSearchThread::FolderError(const std::string& folder, int error) {
    folder_ = folder;
    Synchronize([this, error] {
        TInEvent mark(owner_->d->inThreadEvent);
        owner_->DoFolderError(folder_, error);
    });
}
void TSearchThread::LinkOutside(const std::string& path, const std::string& target) {
    folder_ = path;
    target_ = target;
    Synchronize([this] {
        TInEvent mark(owner_->d->inThreadEvent);
        owner_->DoLinkOutside(folder_, target_);
    });
}

void TSearchThread::Found(const std::string& folder, platform::TSearchRec& entry) {
    folder_ = folder;
    // The copy leaves the open enumeration behind: the UI thread gets values only.
    entry_.Time = entry.Time;
    entry_.Size = entry.Size;
    entry_.Attr = entry.Attr;
    entry_.Name = entry.Name;
    entry_.FindData = entry.FindData;
    Synchronize([this] {
        TInEvent mark(owner_->d->inThreadEvent);
        owner_->DoFound(folder_, entry_);
    });
}

} // namespace FindFile
