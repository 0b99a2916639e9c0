#pragma once
// A symbolic link for a test, made as the system makes one.
//
// On Windows the system makes it where it can (a folder's link as a folder
// link). Wine 8 makes none, yet shows a Unix link on its Z: drive to the
// program as it is there: so under Wine the Linux side makes it (the test
// broker runs ln -s), and the program meets it as it would on such a drive.

#include <string>

namespace testsupport {

// target: as the link holds it, relative to the link's folder or absolute
// (either delimiter); link: the link's path. Throws when none can be made.
void MakeLink(const std::string& target, const std::string& link);

// Removes the link itself, never what it leads to. A folder's tree is
// removed only once its links to folders are gone: Wine walks into them.
void RemoveLink(const std::string& link);

// A link made for a test and removed with the object; declared after the
// folders it lies in, it goes before them.
class TestLink {
public:
    TestLink(const std::string& target, const std::string& link) : link_(link) {
        MakeLink(target, link);
    }
    ~TestLink() { RemoveLink(link_); }
    TestLink(const TestLink&) = delete;
    TestLink& operator=(const TestLink&) = delete;

private:
    std::string link_;
};

// Whether this runs under Wine, which shows a Unix link as what it leads to:
// no reparse point for the search to see.
bool UnderWine();

} // namespace testsupport
