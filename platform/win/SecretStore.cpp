#include "platform/SecretStore.h"

#include "platform/win/WinText.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <windows.h>
#include <wincred.h>

namespace platform {

// The Credential Manager answers at once and asks nothing: each job runs in
// the call, and only its answer is posted.
class SecretStore::Impl {
public:
    Impl(std::string service, std::chrono::milliseconds wait)
        : service_(std::move(service)), wait_(wait) {}

    // One generic credential per login, named by what it opens:
    // "wendlemoor:ftp://bob@ftp.example.org:21", the label as its comment.
    // The manager compares target names without regard to letter case, but
    // servers tell "Bob" from "bob": the user's capitals and every byte past
    // ASCII go as %XX ("%42ob"), so no two users share a name.
    std::wstring target(const TSecretKey& key) const { return named(key, caseKept(key.User)); }
    // How a version before that named it: the user as typed.
    std::wstring typedTarget(const TSecretKey& key) const { return named(key, key.User); }
    std::wstring named(const TSecretKey& key, const std::string& user) const {
        const bool v6 = key.Server.find(':') != std::string::npos;
        return win::Wide(service_ + ":" + key.Protocol + "://" + user + "@" +
                         (v6 ? "[" + key.Server + "]" : key.Server) + ":" +
                         std::to_string(key.Port));
    }
    static std::string caseKept(const std::string& user) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (const char ch : user) {
            const auto b = static_cast<unsigned char>(ch);
            if ((b >= 'A' && b <= 'Z') || b >= 0x80 || b == '%' || b == '@' || b == ':' ||
                b == '/') {
                out += '%';
                out += hex[b >> 4];
                out += hex[b & 15];
            } else {
                out += ch;
            }
        }
        return out;
    }

    // The login's credential: under its name, else under the name an
    // earlier version gave it, when that one is this very user's (the
    // manager would hand "bob"'s to "Bob").
    SecretResult readFor(const TSecretKey& key) const {
        SecretResult r = read(target(key), &key.User);
        if (r.status != SecretResult::NotFound || typedTarget(key) == target(key))
            return r;
        return read(typedTarget(key), &key.User);
    }
    SecretResult removeFor(const TSecretKey& key) const {
        SecretResult r = remove(target(key));
        if (typedTarget(key) != target(key) && read(typedTarget(key), &key.User).status ==
                                                    SecretResult::Ok) {
            const SecretResult old = remove(typedTarget(key));
            if (r.status == SecretResult::NotFound)
                r = old;
        }
        return r;
    }
    // What an earlier version filed under the configuration's name alone.
    std::wstring earlierTarget(const std::string& name) const {
        return win::Wide(service_ + "/" + name);
    }

    // user: when given, a credential filed for another user (by letter
    // case) is not this one.
    SecretResult read(const std::wstring& target, const std::string* user = nullptr) const {
        PCREDENTIALW cred = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
            return failure(::GetLastError());
        if (user && (!cred->UserName || win::Narrow(cred->UserName) != *user)) {
            ::CredFree(cred);
            return failure(ERROR_NOT_FOUND);
        }
        SecretResult r;
        r.status = SecretResult::Ok;
        // Stored as UTF-16, as the system's own tools store a password.
        r.secret = win::Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                                                 cred->CredentialBlobSize / sizeof(wchar_t)));
        ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        ::CredFree(cred);
        return r;
    }

    // A credential already stored under the same target is replaced, so changing a password needs
    // no remove first.
    SecretResult write(const TSecretKey& key, const std::string& secret) const {
        std::wstring name = target(key);
        std::wstring user = win::Wide(key.User);
        std::wstring label = win::Wide(key.Label);
        std::wstring blob = win::Wide(secret);
        // The structure only points into the four strings above, so they must stay alive and
        // unmodified until CredWriteW returns.
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = name.data();
        cred.UserName = user.data();
        cred.Comment = label.data();
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // The size is in bytes without a terminator, matching what read() divides by: a six-letter
        // ASCII password gives 12.
        cred.CredentialBlobSize = DWORD(blob.size() * sizeof(wchar_t));
        // This machine only: a password is not carried along a roaming profile.
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const bool ok = ::CredWriteW(&cred, 0) != 0;
        // Taken at once, before another system call can replace it; the wipe then runs on success
        // and failure alike.
        const DWORD err = ::GetLastError();
        ::SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
        if (!ok)
            return failure(err);
        SecretResult r;
        r.status = SecretResult::Ok;
        return r;
    }

    // Removing a credential that does not exist gives NotFound, not Ok, so a caller that only
    // wants it gone must accept both.
    SecretResult remove(const std::wstring& target) const {
        if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
            return failure(::GetLastError());
        SecretResult r;
        r.status = SecretResult::Ok;
        return r;
    }

    // A missing credential is an ordinary answer and gets no reason or detail. Every other code
    // becomes Unreachable, with a sentence in reason and the raw number in detail.
    static SecretResult failure(DWORD err) {
        SecretResult r;
        if (err == ERROR_NOT_FOUND) {
            r.status = SecretResult::NotFound;
            return r;
        }
        r.status = SecretResult::Unreachable;
        r.reason = err == ERROR_NO_SUCH_LOGON_SESSION
                       ? "no secret store is available (the Credential Manager needs a logon session)"
                       : "the Credential Manager refused the request";
        r.detail = "Credential Manager error " + std::to_string(err);
        return r;
    }

    // Posted, so the caller's code never runs inside ours; dropped once the
    // store or the context is gone.
    void answer(QObject* context, SecretCallback done, SecretResult result) {
        QCoreApplication* app = QCoreApplication::instance();
        // The callback runs in the thread the receiver lives in: the context's, or the application
        // object's when no context is given.
        QObject* receiver = context ? context : app;
        // Without an application object there is nothing to post to, so here alone the callback
        // runs inside the caller's own call.
        if (!receiver) {
            done(result);
            return;
        }
        QPointer<QObject> guard(context);
        // A null guard can mean that the context was deleted or that none was given; this flag
        // tells the two apart.
        const bool hasContext = context != nullptr;
        // Held weakly, so a queued answer does not keep the store alive. The token belongs to
        // Impl, which changes hands when a store is moved, so answers under way survive the move.
        std::weak_ptr<int> alive = alive_;
        QMetaObject::invokeMethod(
            receiver,
            [guard, hasContext, alive, done = std::move(done), result = std::move(result)] {
                if ((hasContext && guard.isNull()) || alive.expired())
                    return;
                done(result);
            },
            Qt::QueuedConnection);
    }

    std::string service_;
    std::chrono::milliseconds wait_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

SecretStore::SecretStore(std::string service, std::chrono::milliseconds wait)
    : d_(std::make_unique<Impl>(std::move(service), wait)) {}

SecretStore::~SecretStore() = default;
SecretStore::SecretStore(SecretStore&&) noexcept = default;
// Assigning over a store destroys the Impl it held, which drops that store's queued answers.
SecretStore& SecretStore::operator=(SecretStore&&) noexcept = default;

void SecretStore::ReadAsync(const TSecretKey& key, QObject* context, SecretCallback done) {
    d_->answer(context, std::move(done), d_->readFor(key));
}

void SecretStore::WriteAsync(const TSecretKey& key, const std::string& secret, QObject* context,
                             SecretCallback done) {
    d_->answer(context, std::move(done), d_->write(key, secret));
}

void SecretStore::RemoveAsync(const TSecretKey& key, QObject* context, SecretCallback done) {
    d_->answer(context, std::move(done), d_->removeFor(key));
}

void SecretStore::ReadEarlierAsync(const std::string& name, QObject* context,
                                   SecretCallback done) {
    d_->answer(context, std::move(done), d_->read(d_->earlierTarget(name)));
}

void SecretStore::RemoveEarlierAsync(const std::string& name, QObject* context,
                                     SecretCallback done) {
    d_->answer(context, std::move(done), d_->remove(d_->earlierTarget(name)));
}

SecretResult SecretStore::Read(const TSecretKey& key) const {
    return d_->readFor(key);
}

SecretResult SecretStore::Write(const TSecretKey& key, const std::string& secret) const {
    return d_->write(key, secret);
}

SecretResult SecretStore::Remove(const TSecretKey& key) const {
    return d_->removeFor(key);
}

SecretResult SecretStore::ReadEarlier(const std::string& name) const {
    return d_->read(d_->earlierTarget(name));
}

SecretResult SecretStore::RemoveEarlier(const std::string& name) const {
    return d_->remove(d_->earlierTarget(name));
}

void SecretStore::SetWait(std::chrono::milliseconds wait) {
    d_->wait_ = wait;
}

std::chrono::milliseconds SecretStore::Wait() const {
    return d_->wait_;
}

int SecretStore::PendingJobs() {
    return 0; // no job outlives its call
}

} // namespace platform
