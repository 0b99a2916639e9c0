#pragma once
// Conversions between the window's texts and the byte strings of the layers
// below it (UTF-8 both ways).

#include <QString>

#include <string>

namespace Gui {

inline QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline std::string FromQ(const QString& s) {
    return s.toUtf8().toStdString();
}

} // namespace Gui
