/*
 * Makes and removes symbolic links from a Windows test, first through Win32 calls and, where those
 * do not do it, through ln and rm run by RunCommand. MakeLink looks at the target to choose
 * between a file link and a folder link, so a target folder has to exist before its link. Paths
 * come in as UTF-8 and are widened for the Win32 calls.
 */
#include "tests/support/Links.h"

#include "tests/support/Daemon.h"

#include <stdexcept>
#include <string>

#include <windows.h>

namespace testsupport {

namespace {

std::wstring wide(const std::string& s) {
    // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough: a 3-byte euro
    // sign takes 1 unit. Empty input makes the call return 0 and gives an empty string.
    std::wstring out(s.size(), L'\0');
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size()));
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

bool isAbsolute(const std::string& p) {
    return (p.size() > 1 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

bool isLink(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

void MakeLink(const std::string& target, const std::string& link) {
    const std::wstring wlink = wide(link);
    std::string native = target;
    for (char& c : native)
        if (c == '/')
            c = '\\';
    // What the target names, seen from the link's folder: a folder wants a folder link.
    std::string seen = native;
    if (!isAbsolute(native)) {
        const std::size_t cut = link.find_last_of("\\/");
        // Link Z:\t\l with target ..\a is looked up as Z:\t\..\a, not from the process's current
        // folder.
        seen = (cut == std::string::npos ? std::string() : link.substr(0, cut + 1)) + native;
    }
    const DWORD a = ::GetFileAttributesW(wide(seen).c_str());
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)
                             ? SYMBOLIC_LINK_FLAG_DIRECTORY
                             : 0);
    if (::CreateSymbolicLinkW(wlink.c_str(), wide(native).c_str(), flags) && isLink(wlink))
        return;
    // Wine may say yes and leave nothing, or a plain file: the Linux side makes it.
    ::DeleteFileW(wlink.c_str());
    std::string unixTarget = target;
    if (!isAbsolute(target))
        for (char& c : unixTarget)
            if (c == '\\')
                c = '/';
    int status = -1;
    RunCommand({"/bin/ln", "-s", "--", unixTarget, link}, &status);
    // If the target was visible beforehand, the link must be visible too; a dangling link passes
    // on ln's status alone.
    if (status != 0 || (::GetFileAttributesW(wlink.c_str()) == INVALID_FILE_ATTRIBUTES &&
                            a != INVALID_FILE_ATTRIBUTES))
        throw std::runtime_error("cannot make the link " + link + " -> " + target);
}

void RemoveLink(const std::string& link) {
    const std::wstring wlink = wide(link);
    // The first call takes a file link, the second a folder link; a path already gone counts as
    // removed.
    if (::DeleteFileW(wlink.c_str()) || ::RemoveDirectoryW(wlink.c_str()) ||
        ::GetFileAttributesW(wlink.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    // Wine takes a Unix link to a folder for the folder itself.
    RunCommand({"/bin/rm", "-f", "--", link});
}

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace testsupport
