// The window's display of byte-string names: bytes that are not UTF-8 show
// escaped, so that two names stay distinct on screen.
#include "window/GuiText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string bytes;
    const char* shown; // UTF-8
};

TEST(GuiText, shown_escapesEachByteThatIsNotUtf8) {
    const Case cases[] = {
        {"", ""},
        {"index.html", "index.html"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt"},
        {"lat\xE9.txt", "lat\\xE9.txt"},
        {"lat\xE8.txt", "lat\\xE8.txt"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"\xC3", "\\xC3"},                            // truncated at the end
        {"\xC3(", "\\xC3("},                          // lead byte without its continuation
        {"\xE2\x82", "\\xE2\\x82"},                   // truncated three-byte sequence
        {"\x80z", "\\x80z"},                          // lone continuation byte
        {"\xC0\xAF", "\\xC0\\xAF"},                   // overlong "/"
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},          // overlong, three bytes
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xE9\xC3\xA9", "\\xE9\xC3\xA9"},            // bad byte, then a valid one
    };
    for (const Case& c : cases)
        EXPECT_EQ(Gui::Shown(c.bytes), QString::fromUtf8(c.shown)) << c.shown;
}

TEST(GuiText, fromQ_ofValidUtf8GivesTheSameBytes) {
    const std::string name = "caf\xC3\xA9/\xE2\x82\xAC";
    EXPECT_EQ(Gui::FromQ(Gui::ToQ(name)), name);
}

} // namespace
