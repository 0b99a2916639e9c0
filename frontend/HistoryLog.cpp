#include "frontend/HistoryLog.h"

#include "engine/SyncText.h"
#include "platform/DateTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace FrontEnd {

namespace {

constexpr std::size_t kEarlyLines = 1000;
// Written out at this size: few writes in a burst of lines, little at risk.
constexpr std::size_t kBufferBytes = 64 * 1024;

QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

THistoryLog::~THistoryLog() {
    Flush();
}

std::string THistoryLog::PathFor(const std::string& stateFile) {
    const std::string suffix = ".state";
    if (stateFile.size() >= suffix.size() &&
        stateFile.compare(stateFile.size() - suffix.size(), suffix.size(), suffix) == 0)
        return stateFile.substr(0, stateFile.size() - suffix.size()) + ".log";
    return stateFile + ".log";
}

std::string THistoryLog::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void THistoryLog::SetTarget(const std::string& stateFile) {
    std::lock_guard lock(mutex_);
    const std::string path = PathFor(stateFile);
    if (path == path_)
        return;
    // What was said for the previous target goes to its own history.
    flush();
    path_ = path;
    failed_ = false;
    for (const auto& l : early_)
        buffer_ += l;
    early_.clear();
    flush();
}

void THistoryLog::stamp(const std::string& line) {
    const platform::TFileTime now = platform::FileTimeNow();
    const std::int64_t second = now / 1'000'000'000;
    if (second != stampSecond_) {
        stampSecond_ = second;
        stampText_ = SyncEngine::FormatLocalTime(now) + " ";
    }
    // One record per line, whatever the text holds.
    std::string one = stampText_ + SyncEngine::OneLine(line) + "\n";
    if (path_.empty()) {
        early_.push_back(std::move(one));
        if (early_.size() > kEarlyLines)
            early_.pop_front();
        return;
    }
    buffer_ += one;
}

std::string THistoryLog::Append(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines)
        stamp(line);
    return buffer_.size() >= kBufferBytes ? flush() : std::string();
}

std::string THistoryLog::Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    stamp(line);
    return buffer_.size() >= kBufferBytes ? flush() : std::string();
}

std::string THistoryLog::Flush() {
    std::lock_guard lock(mutex_);
    return flush();
}

std::string THistoryLog::EndOfPass() {
    std::lock_guard lock(mutex_);
    std::string failed = flush();
    if (path_.empty())
        return failed;
    const QString path = Q(path_);
    if (QFileInfo(path).size() > maxBytes_) {
        const QString older = path + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(path, older);
    }
    return failed;
}

std::string THistoryLog::flush() {
    if (buffer_.empty() || path_.empty())
        return {};
    const std::string failed = write(buffer_);
    buffer_.clear();
    return failed;
}

std::string THistoryLog::write(const std::string& text) {
    const QString path = Q(path_);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Append) &&
                    file.write(text.data(), qint64(text.size())) == qint64(text.size());
    if (ok) {
        failed_ = false;
        return {};
    }
    if (failed_)
        return {};
    failed_ = true;
    return "The history " + path_ + " cannot be written (" + file.errorString().toStdString() +
           "); synchronization goes on";
}

std::string THistoryLog::Read(const std::string& path) {
    std::string out;
    for (const QString& p : {Q(path) + QStringLiteral(".1"), Q(path)}) {
        QFile f(p);
        if (f.open(QIODevice::ReadOnly))
            out += f.readAll().toStdString();
    }
    return out;
}

} // namespace FrontEnd
