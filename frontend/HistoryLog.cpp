#include "frontend/HistoryLog.h"

#include "engine/SyncText.h"
#include "platform/DateTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace FrontEnd {

namespace {

constexpr std::size_t kEarlyLines = 1000;

QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

std::string THistoryLog::PathFor(const std::string& stateFile) {
    const std::string suffix = ".state";
    if (stateFile.size() >= suffix.size() &&
        stateFile.compare(stateFile.size() - suffix.size(), suffix.size(), suffix) == 0)
        return stateFile.substr(0, stateFile.size() - suffix.size()) + ".log";
    return stateFile + ".log";
}

void THistoryLog::SetTarget(const std::string& stateFile) {
    const std::string path = PathFor(stateFile);
    if (path == path_)
        return;
    path_ = path;
    failed_ = false;
    if (early_.empty())
        return;
    std::string text;
    for (const auto& l : early_)
        text += l;
    early_.clear();
    write(text);
}

std::string THistoryLog::Append(const std::vector<std::string>& lines) {
    if (lines.empty())
        return {};
    const std::string stamp = SyncEngine::FormatLocalTime(platform::FileTimeNow()) + " ";
    std::string text;
    for (const auto& line : lines) {
        // One record per line, whatever the text holds.
        std::string one = SyncEngine::OneLine(line);
        text += stamp + one + "\n";
        if (path_.empty()) {
            early_.push_back(stamp + one + "\n");
            if (early_.size() > kEarlyLines)
                early_.pop_front();
        }
    }
    if (path_.empty())
        return {};
    return write(text);
}

std::string THistoryLog::write(const std::string& text) {
    const QString path = Q(path_);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFileInfo info(path);
    if (info.exists() && info.size() + qint64(text.size()) > maxBytes_) {
        const QString older = path + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(path, older);
    }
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
