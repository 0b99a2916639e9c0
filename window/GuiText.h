#pragma once
// Conversions between the window's texts and the byte strings of the layers
// below it (UTF-8 both ways).

#include <QString>

#include <cstddef>
#include <string>

namespace Gui {

namespace detail {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte there starts none.
inline std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return len;
}

} // namespace detail

// For the panes: valid UTF-8 as it stands, each other byte as \xHH, so that
// two names differing only in such bytes never look the same. Not for edit
// fields: what is saved from a field would then hold the escape itself.
inline QString Shown(const std::string& s) {
    QString out;
    out.reserve(qsizetype(s.size()));
    std::size_t run = 0; // start of the pending valid run
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = detail::Utf8SequenceLength(s, i);
        if (len > 0) {
            i += len;
            continue;
        }
        out += QString::fromUtf8(s.data() + run, qsizetype(i - run));
        static const char hex[] = "0123456789ABCDEF";
        const auto b = static_cast<unsigned char>(s[i]);
        const char escaped[] = {'\\', 'x', hex[b >> 4], hex[b & 0xF]};
        out += QLatin1String(escaped, 4);
        run = ++i;
    }
    out += QString::fromUtf8(s.data() + run, qsizetype(s.size() - run));
    return out;
}

// For edit fields.
inline QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline std::string FromQ(const QString& s) {
    return s.toUtf8().toStdString();
}

// A caption as drawn: "S&tart && Stop" shows "Start & Stop".
inline QString WithoutMnemonic(const QString& caption) {
    QString shown;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == QLatin1Char('&') && i + 1 < caption.size())
            ++i;
        shown += caption[i];
    }
    return shown;
}

} // namespace Gui
