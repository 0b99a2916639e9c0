/*
 * Passes the making and removal of links straight to std::filesystem, whose failures throw;
 * removing a missing link is no error.
 */
#include "tests/support/Links.h"

#include <filesystem>

namespace testsupport {

void MakeLink(const std::string& target, const std::string& link) {
    std::filesystem::create_symlink(target, link);
}

void RemoveLink(const std::string& link) {
    std::filesystem::remove(link);
}

bool UnderWine() {
    return false;
}

} // namespace testsupport
