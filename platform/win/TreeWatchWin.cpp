// The Windows tree watch: one ReadDirectoryChangesW over the whole tree, read
// on a thread of its own that sleeps in MsgWaitForMultipleObjects (its
// window hears when the drive is to be removed). Windows
// watches a subtree through one handle, so there is no limit per folder to
// hit; what the system could not keep (its buffer overflowed) comes back as
// Overflow, and the next pass searches everything.

#include "platform/TreeWatch.h"

#include "platform/FileIdentity.h"
#include "platform/Paths.h"
#include "platform/win/WinText.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <windows.h>
#include <dbt.h>

namespace platform {

namespace {

// Tells when the drive under a handle is to go (a USB stick ejected): Windows
// asks every holder of a handle on it to let go first, by a message to a
// window, and refuses the removal while one is held. A message-only window
// of the thread that pumps it hears that; letGo runs inside the message,
// where the handle must be closed.
class RemovalNotice {
public:
    RemovalNotice(HANDLE handle, std::function<void()> letGo) : letGo_(std::move(letGo)) {
        static const ATOM registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &RemovalNotice::proc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = kClass;
            return ::RegisterClassW(&wc);
        }();
        if (!registered)
            return;
        hwnd_ = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
        if (!hwnd_)
            return;
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_HANDLE filter{};
        filter.dbch_size = sizeof filter;
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = handle;
        notify_ = ::RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    ~RemovalNotice() {
        if (notify_)
            ::UnregisterDeviceNotification(notify_);
        if (hwnd_)
            ::DestroyWindow(hwnd_);
    }
    RemovalNotice(const RemovalNotice&) = delete;
    RemovalNotice& operator=(const RemovalNotice&) = delete;

    // The thread's messages handled; true once the drive was asked to go.
    bool pump() {
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&m);
        return asked_;
    }

private:
    static constexpr const wchar_t* kClass = L"WendlemoorRemovalNotice";

    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_DEVICECHANGE &&
            (w == DBT_DEVICEQUERYREMOVE || w == DBT_DEVICEREMOVEPENDING ||
             w == DBT_DEVICEREMOVECOMPLETE)) {
            auto* self = reinterpret_cast<RemovalNotice*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
            if (self && !self->asked_) {
                self->asked_ = true;
                self->letGo_();
            }
            return TRUE;
        }
        return ::DefWindowProcW(h, msg, w, l);
    }

    std::function<void()> letGo_;
    HWND hwnd_ = nullptr;
    HDEVNOTIFY notify_ = nullptr;
    bool asked_ = false;
};

// Checked this often whether the root is still where it was: moving a folder
// above it sends nothing to a handle on the root.
constexpr DWORD kRootCheckMs = 1000;
constexpr DWORD kBufferBytes = 64 * 1024; // the most a network share takes
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// Whether any name of the relative path begins with ".": by default such
// folders are not searched, and such files never count.
bool dotted(const std::string& relative) {
    std::size_t pos = 0;
    while (pos <= relative.size()) {
        if (pos < relative.size() && relative[pos] == '.')
            return true;
        const std::size_t next = relative.find('\\', pos);
        if (next == std::string::npos)
            return false;
        pos = next + 1;
    }
    return false;
}

bool under(const std::set<std::string>& folders, const std::string& path, bool orSame) {
    for (const std::string& f : folders) {
        if (f == path) {
            if (orSame)
                return true;
            continue;
        }
        if (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '\\')
            return true;
    }
    return false;
}

std::string errorText(DWORD code) {
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string s = text ? win::Narrow(text) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
        s.pop_back();
    return s;
}

class TTreeWatchWin final : public TTreeWatch {
public:
    explicit TTreeWatchWin(const TTreeWatchOptions&) {}
    ~TTreeWatchWin() override { Stop(); }

    void SetSkip(TWatchSkip skip) override { nextSkip_ = std::move(skip); }

    bool Start(const std::string& given) override {
        Stop();
        skip_ = nextSkip_;
        {
            std::lock_guard lock(mu_);
            folders_.clear();
            newFolders_.clear();
            overflow_ = false;
            saved_ = false;
            troubles_.clear();
            kindsSeen_ = 0;
            arrivals_ = arrivalsSeen_ = 0;
        }
        savedLooks_->Clear();
        root_ = given.empty() ? std::string() : ExcludeTrailingPathDelimiter(ExpandFileName(given));
        if (root_.empty()) {
            trouble(TWatchTroubleKind::RootGone, "no local folder to watch");
            return false;
        }
        dir_ = ::CreateFileW(win::WidePath(root_).c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                             nullptr);
        if (dir_ == INVALID_HANDLE_VALUE || !FileIdOf(root_, true, rootId_) || !IsFolder(root_)) {
            const DWORD err = ::GetLastError();
            closeHandles();
            trouble(TWatchTroubleKind::RootGone, "cannot watch " + root_ + ": " + errorText(err));
            return false;
        }
        ioDone_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Every read is issued by the reading thread: Windows cancels a
        // thread's pending reads when it ends, and the caller's may end first.
        std::promise<DWORD> armed;
        std::future<DWORD> firstArm = armed.get_future();
        active_ = true; // before the thread, which may find the root gone at once
        if (ioDone_ && stop_)
            reader_ = std::thread([this, &armed] {
                const DWORD err = arm() ? 0 : ::GetLastError();
                armed.set_value(err);
                if (err == 0)
                    run();
            });
        const DWORD err = reader_.joinable() ? firstArm.get() : ::GetLastError();
        if (err != 0) {
            active_ = false;
            if (reader_.joinable())
                reader_.join();
            closeHandles();
            trouble(TWatchTroubleKind::NoInstance, "cannot watch " + root_ + ": " + errorText(err));
            return false;
        }
        return true;
    }

    void Stop() override {
        if (reader_.joinable()) {
            ::SetEvent(stop_);
            reader_.join();
        }
        active_ = false;
        closeHandles();
    }

    bool Active() const override { return active_.load(); }
    std::size_t WatchCount() const override { return active_.load() ? 1 : 0; }

    TTreeChanges TakeChanges() override {
        TTreeChanges out;
        std::lock_guard lock(mu_);
        for (const auto& f : newFolders_)
            if (!under(newFolders_, f, false))
                out.NewFolders.push_back(f);
        for (const auto& f : folders_)
            if (!under(newFolders_, f, true))
                out.Folders.push_back(f);
        out.Overflow = overflow_;
        out.Troubles = std::move(troubles_);
        folders_.clear();
        newFolders_.clear();
        overflow_ = false;
        troubles_.clear();
        return out;
    }

    TWaitResult WaitForChange(Clock::time_point deadline,
                              const std::atomic<bool>* cancel) override {
        std::unique_lock lock(mu_);
        for (;;) {
            if (cancel != nullptr && cancel->load())
                return TWaitResult::Cancelled;
            if (arrivals_ != arrivalsSeen_) {
                arrivalsSeen_ = arrivals_;
                return TWaitResult::Changed;
            }
            if (Clock::now() >= deadline)
                return TWaitResult::TimedOut;
            if (deadline == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, deadline);
        }
    }

    // Windows tells of no close after writing: a save done is a rename into
    // place (as editors save) or a move in.
    bool TakeSaves() override {
        std::lock_guard lock(mu_);
        return std::exchange(saved_, false);
    }

    void Wake() override {
        { std::lock_guard lock(mu_); }
        changed_.notify_all();
    }

    std::shared_ptr<const TSavedLooks> SavedLooks() const override { return savedLooks_; }

private:
    // A file renamed into place is whole: its look right then, from one
    // handle as FileIdOf reads it (volume serial and index, size, last write).
    void noteSaved(const std::string& path) {
        const HANDLE h = ::CreateFileW(
            win::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
        ::CloseHandle(h);
        if (!ok ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return;
        const auto wide = [](DWORD high, DWORD low) {
            return (std::int64_t(high) << 32) | std::int64_t(low);
        };
        // FILETIME counts 100 ns from 1601.
        const std::int64_t since1970 =
            wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) -
            116444736000000000LL;
        savedLooks_->Put(path, {info.dwVolumeSerialNumber,
                                std::uint64_t(wide(info.nFileIndexHigh, info.nFileIndexLow)),
                                wide(info.nFileSizeHigh, info.nFileSizeLow), since1970 * 100});
    }

    // One handle sees the whole tree: an entry counts only when neither it
    // nor a folder above it is left out.
    bool skipped(const std::string& relative, bool folder) const {
        if (!skip_)
            return dotted(relative);
        for (std::size_t cut = relative.find('\\'); cut != std::string::npos;
             cut = relative.find('\\', cut + 1))
            if (skip_(std::string_view(relative).substr(0, cut), true))
                return true;
        return skip_(relative, folder);
    }

    bool arm() {
        ::ResetEvent(ioDone_);
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = ioDone_;
        return ::ReadDirectoryChangesW(dir_, buffer_, kBufferBytes, TRUE, kFilter, nullptr,
                                       &overlapped_, nullptr) != 0;
    }

    void closeHandles() {
        for (HANDLE* h : {&dir_, &ioDone_, &stop_}) {
            if (*h && *h != INVALID_HANDLE_VALUE)
                ::CloseHandle(*h);
            *h = (h == &dir_) ? INVALID_HANDLE_VALUE : nullptr;
        }
    }

    // False once the root's name leads elsewhere or nowhere; a folder that
    // cannot be opened this moment (another program has it) still counts.
    bool rootInPlace() const {
        TFileId now;
        if (FileIdOf(root_, true, now))
            return now.Device == rootId_.Device && now.Index == rootId_.Index;
        return IsFolder(root_);
    }

    void run() {
        RemovalNotice removal(dir_, [this] { letGo(); });
        const HANDLE waits[] = {stop_, ioDone_};
        for (;;) {
            const DWORD w = ::MsgWaitForMultipleObjects(2, waits, FALSE, kRootCheckMs, QS_ALLINPUT);
            if (w == WAIT_OBJECT_0)
                break;
            if (w == WAIT_OBJECT_0 + 2) {
                if (removal.pump()) {
                    active_ = false;
                    trouble(TWatchTroubleKind::RootGone,
                            "the drive of " + root_ + " is being removed: the watch let it go");
                    break;
                }
                continue;
            }
            if (w == WAIT_TIMEOUT) {
                if (!rootInPlace()) {
                    rootGone();
                    break;
                }
                continue;
            }
            DWORD bytes = 0;
            const bool ok = ::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE) != 0;
            // The folder deleted, or the read refused: either way nothing of
            // it can be trusted, and the root check below tells which.
            if (!ok || bytes == 0)
                lost(); // also more than the buffer held: the system kept none of it
            else
                decode(bytes);
            if (!rootInPlace()) {
                rootGone();
                break;
            }
            if (!arm()) {
                rootGone();
                break;
            }
        }
        letGo();
    }

    // Whatever is still under way ends with the handle; wait for it. Then
    // the handle goes (at once when the drive is to be removed).
    void letGo() {
        if (dir_ == INVALID_HANDLE_VALUE)
            return;
        ::CancelIoEx(dir_, &overlapped_);
        DWORD ignored = 0;
        ::GetOverlappedResult(dir_, &overlapped_, &ignored, TRUE);
        ::CloseHandle(dir_);
        dir_ = INVALID_HANDLE_VALUE;
    }

    void decode(DWORD bytes) {
        std::set<std::string> folders, fresh;
        bool saved = false;
        for (DWORD at = 0; at < bytes;) {
            const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
            // A notice may name a file by its short 8.3 name: the search and
            // the exclusions know it by its long one.
            const std::string relative = win::LongRelative(
                root_,
                win::Narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t))));
            const bool counts = e->Action == FILE_ACTION_ADDED ||
                                e->Action == FILE_ACTION_RENAMED_NEW_NAME ||
                                e->Action == FILE_ACTION_MODIFIED; // else gone: nothing to send
            if (!relative.empty() && counts) {
                const std::string path = root_ + "\\" + relative;
                const std::size_t cut = path.rfind('\\');
                const std::string folder = path.substr(0, cut);
                const bool isFolder = IsFolder(path);
                if (!skipped(relative, isFolder)) {
                    if (e->Action == FILE_ACTION_MODIFIED) {
                        // A folder's own times change with its entries; the entries tell.
                        if (!isFolder)
                            folders.insert(folder);
                    } else {
                        saved = saved || e->Action == FILE_ACTION_RENAMED_NEW_NAME;
                        if (isFolder) {
                            fresh.insert(path);
                        } else {
                            folders.insert(folder);
                            if (e->Action == FILE_ACTION_RENAMED_NEW_NAME)
                                noteSaved(path);
                        }
                    }
                }
            }
            if (e->NextEntryOffset == 0)
                break;
            at += e->NextEntryOffset;
        }
        if (folders.empty() && fresh.empty())
            return;
        {
            std::lock_guard lock(mu_);
            folders_.merge(folders);
            newFolders_.merge(fresh);
            saved_ = saved_ || saved;
            ++arrivals_;
        }
        changed_.notify_all();
    }

    void lost() {
        {
            std::lock_guard lock(mu_);
            overflow_ = true;
            ++arrivals_;
        }
        trouble(TWatchTroubleKind::Overflow,
                "too many changes at once: the system dropped change events");
    }

    void rootGone() {
        active_ = false;
        trouble(TWatchTroubleKind::RootGone, root_ + " was moved or deleted");
    }

    void trouble(TWatchTroubleKind kind, std::string text) {
        {
            std::lock_guard lock(mu_);
            const unsigned bit = 1u << static_cast<unsigned>(kind);
            if (!(kindsSeen_ & bit)) {
                kindsSeen_ |= bit;
                troubles_.push_back({kind, std::move(text)});
            }
            ++arrivals_;
        }
        changed_.notify_all();
    }

    TWatchSkip nextSkip_; // set by SetSkip, taken by Start
    TWatchSkip skip_;     // read by the reading thread while it runs
    std::string root_;
    TFileId rootId_;
    HANDLE dir_ = INVALID_HANDLE_VALUE;
    HANDLE ioDone_ = nullptr;
    HANDLE stop_ = nullptr;
    OVERLAPPED overlapped_{};
    alignas(DWORD) BYTE buffer_[kBufferBytes];
    std::thread reader_;
    std::atomic<bool> active_{false};

    std::mutex mu_;
    std::condition_variable changed_;
    std::set<std::string> folders_;
    std::set<std::string> newFolders_;
    bool overflow_ = false;
    bool saved_ = false;
    std::vector<TWatchTrouble> troubles_;
    unsigned kindsSeen_ = 0;
    std::uint64_t arrivals_ = 0;
    std::uint64_t arrivalsSeen_ = 0;
    const std::shared_ptr<TSavedLooks> savedLooks_ = std::make_shared<TSavedLooks>();
};

} // namespace

std::unique_ptr<TTreeWatch> NewTreeWatch(const TTreeWatchOptions& options) {
    return std::make_unique<TTreeWatchWin>(options);
}

} // namespace platform
