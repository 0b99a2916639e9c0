/*
 * Questions a server about remote files through the session's one curl handle. Each exchange runs
 * in the same order: begin() names the kind of operation, the options are set, perform() runs it,
 * and settle() records how it ended. Bytes read back gather in s.fetched under s.fetchLimit, so
 * both are set afresh before a fetch. Options stay on the handle between transfers, which is why
 * upload, offset, range and quote are put back after use.
 */
#include "ftp/FtpSftpFiles.h"

#include "ftp/FtpSystem.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace ftp::detail {

namespace {

// curl's result alone does not decide: an abort, a time-out, a refused reconnect or a lost control
// connection fails the step too. Called with CURLE_OK it asks only whether the session can still
// be used.
bool ok(Session& s, CURLcode rc) {
    return rc == CURLE_OK && !s.aborted && !s.clock.timedOut && !s.reconnectRefused &&
           !s.controlLost;
}

// "-rw-r--r--    1 user group  123 Jan  1 12:00 name": the size of the
// entry named name, from the listing of its folder.
bool sizeFromListing(Session& s, const std::string& path, curl_off_t& length) {
    // "pub/a.txt" splits into folder "pub/" and name "a.txt"; a bare "a.txt" is looked for in
    // "./". The slash at the end is what makes curl list a folder instead of fetching a file.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string url = fileUrl(s.at, s.easy, folder);
    s.begin(Op::Fetch);
    s.fetched.clear();
    s.fetchLimit = std::size_t(1) << 30;
    s.fetchCut = false;
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_NOBODY, 0L);
    const CURLcode rc = s.perform();
    // A listing that was cut counts as failed, since the entry may stand in the part left out.
    const bool listed = ok(s, rc) && !s.fetchCut;
    if (!listed) {
        s.fetched.clear();
        s.explain(rc);
        s.settle(false);
        return false;
    }
    std::istringstream lines(s.fetched);
    s.fetched.clear();
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Regular files only: folders and links start with another letter, and their sizes say
        // nothing about a file's content.
        if (line.empty() || line[0] != '-')
            continue;
        std::istringstream fields(line);
        std::string field, sizeField;
        int i = 0;
        // Eight fields come before the name, and number 4, counted from 0, is the size: 123 in the
        // line above. The name is taken as the rest of the line, less one space, so that spaces
        // inside it survive.
        for (; i < 8 && fields >> field; ++i)
            if (i == 4)
                sizeField = field;
        std::string rest;
        std::getline(fields, rest);
        // all_of() is true for an empty string, hence the separate check that a size was read at
        // all.
        if (i == 8 && rest.size() > 1 && rest.substr(1) == name &&
            std::all_of(sizeField.begin(), sizeField.end(), [](unsigned char c) { return isdigit(c); }) &&
            !sizeField.empty()) {
            length = std::strtoll(sizeField.c_str(), nullptr, 10);
            return true;
        }
    }
    // Listed, but no such entry: the session is neither failed nor settled here, which is left to
    // SftpStat().
    return false;
}

// A store of the bytes of fd (size bytes) to url from offset on, as Put()
// makes one.
bool storeFrom(Session& s, const std::string& url, int fd, std::int64_t size,
               std::int64_t offset) {
    // size is the length of the whole file, not of the rest. fileSent starts at offset, so a full
    // store ends with fileSent equal to size whether it began at 0 or further on.
    if (!sys::SeekUploadFile(fd, offset))
        return false;
    s.fileFd = fd;
    s.fileSize = size;
    s.fileStart = offset;
    s.fileSent = offset;
    s.readErrno = 0;
    s.begin(Op::Put);
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(s.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(s.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(s.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    const CURLcode rc = s.perform();
    // Left on the handle, the upload flag or the offset would turn a later fetch into a store or
    // start it in the middle.
    curl_easy_setopt(s.easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(s.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    // The descriptor stays the caller's to close; the session only borrows it for the transfer.
    s.fileFd = -1;
    const bool done = ok(s, rc) && s.fileSent == size;
    if (!done)
        s.explain(rc);
    s.settle(done);
    return done;
}

} // namespace

// Stores 32 bytes, appends 32 more from a second open, then reads all 64 back and compares. False
// with `failed` unset is the one answer that means the server gave back other bytes; whatever
// stops the comparison sets `failed`.
bool SftpAppendKeeps(Session& s, const std::string& probe, bool& failed) {
    failed = false;
    const std::string url = fileUrl(s.at, s.easy, probe);
    // Two halves that differ, neither all zeros.
    const std::string bytes = "wendlemoor append check, part 1:" "and part 2 that goes after it...";
    // In the temporary folder (Windows' tmpfile writes to the drive's root),
    // read as every file to send is.
    std::error_code ec;
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path(ec) /
        ("wendlemoor-append-check-" + std::to_string(std::random_device{}()));
    bool written = false;
    if (!ec) {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        // The flush brings a write error, such as a full disk, to light here, before the file is
        // opened again for reading.
        written = bool(out.write(bytes.data(), std::streamsize(bytes.size())).flush());
    }
    int fd = -1;
    std::int64_t scratchSize = 0;
    if (!written || sys::OpenUploadFile(scratch.string(), fd, scratchSize) != 0) {
        std::filesystem::remove(scratch, ec);
        failed = true;
        return false;
    }
    // Must equal the length of the first literal above, 32 characters, as the append starts there.
    const std::int64_t half = 32;
    s.display("> PUT " + probe + " (a check: does an append keep the bytes before it?)");
    bool kept = false;
    // The first store is told the file ends at 32, the second that it ends at 64 and starts at 32.
    // A failed first store skips the second.
    if (written && storeFrom(s, url, fd, half, 0) && storeFrom(s, url, fd, bytes.size(), half)) {
        s.begin(Op::Fetch);
        s.fetched.clear();
        // Room for one byte more than the 64 expected, so the comparison is not limited to a
        // matching beginning.
        s.fetchLimit = bytes.size() + 1;
        s.fetchCut = false;
        curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(s.easy, CURLOPT_NOBODY, 0L);
        const CURLcode rc = s.perform();
        const bool got = ok(s, rc) && !s.fetchCut;
        if (!got)
            s.explain(rc);
        s.settle(got);
        kept = got && s.fetched == bytes;
        failed = !got;
        s.fetched.clear();
    } else {
        failed = true;
    }
    sys::CloseUploadFile(fd);
    std::filesystem::remove(scratch, ec);
    s.display(kept ? "< kept" : "< not kept");
    // The probe is removed even after a failed try, but only over a session that still works. How
    // the removal ends does not change the result.
    if (ok(s, CURLE_OK) && s.connected) {
        // Ours, whatever came of it.
        std::string quoted = "rm \"";
        // Inside the quotes, a quote or backslash of the name needs a backslash before it: a"b is
        // sent as rm "a\"b".
        for (char c : probe) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        curl_slist* rm = curl_slist_append(nullptr, (quoted + "\"").c_str());
        s.begin(Op::Command);
        curl_easy_setopt(s.easy, CURLOPT_URL, s.at.baseUrl.c_str());
        curl_easy_setopt(s.easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(s.easy, CURLOPT_QUOTE, rm);
        const CURLcode rc = s.perform();
        // curl keeps the pointer and not a copy of the list, so it is taken off the handle before
        // the list is freed.
        curl_easy_setopt(s.easy, CURLOPT_QUOTE, nullptr);
        curl_slist_free_all(rm);
        s.settle(ok(s, rc));
    }
    return kept;
}

// size stays -1 unless the call succeeds. With NOBODY curl transfers no content and only reports
// the length, where -1 means it told none.
bool SftpStat(Session& s, const std::string& path, std::int64_t& size, bool zeroWhenUntold) {
    size = -1;
    const std::string url = fileUrl(s.at, s.easy, path);
    s.begin(Op::Command);
    s.display("> STAT " + path);
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(s.easy, CURLOPT_NOBODY, 1L);
    const CURLcode rc = s.perform();
    curl_off_t length = -1;
    curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    bool done = ok(s, rc) && length >= 0;
    // The caller already knows the file is empty, which saves fetching a whole folder listing.
    if (ok(s, rc) && length < 0 && zeroWhenUntold) {
        length = 0;
        done = true;
    } else if (ok(s, rc) && length < 0) {
        // curl says nothing for a size of 0, as for none; the folder's
        // listing tells (reading an empty file ends curl's connection).
        done = sizeFromListing(s, path, length);
        // The session broke during the listing, which has already explained and settled that; a
        // second report would be one too many.
        if (!done && !ok(s, CURLE_OK))
            return false;
    }
    if (done) {
        size = length;
        s.display("< size " + std::to_string(size));
    } else if (rc == CURLE_REMOTE_FILE_NOT_FOUND && ok(s, CURLE_OK)) {
        // A missing file is an answer, not a broken connection, so it gets its own reply code
        // instead of curl's explanation.
        s.display("< no such file");
        s.fail("550 No such file: " + path, 550);
    } else if (!ok(s, rc)) {
        s.explain(rc);
    } else if (s.error.empty()) {
        s.display("< no size");
        s.fail("SFTP: no size for " + path);
    }
    s.settle(done);
    return done;
}

// Compares up to two slices of the remote file with the local one and stops at the first
// difference. offset must be above 0, since a range with an inclusive end cannot name zero bytes.
bool SftpResumeKept(Session& s, const std::string& path, int fd, std::int64_t offset,
                    bool& failed) {
    failed = false;
    // The first bytes and the last before the offset: a file emptied and
    // written from the offset on holds zeros in both.
    constexpr std::int64_t Slice = 64 * 1024;
    struct Range {
        std::int64_t from, length;
    };
    std::vector<Range> ranges{{0, std::min(offset, Slice)}};
    // The second slice never overlaps the first. For an offset of 100000 it runs from 65536 for
    // 34464 bytes; for 200000 it is the last 65536 bytes, from 134464 on.
    if (offset > Slice)
        ranges.push_back({std::max(Slice, offset - Slice), offset - std::max(Slice, offset - Slice)});
    const std::string url = fileUrl(s.at, s.easy, path);
    bool anyNonZero = false;
    for (const Range& r : ranges) {
        std::string local(static_cast<std::size_t>(r.length), '\0');
        // A local file that can no longer be read in full gives no verdict. Nothing has begun for
        // this slice yet, so there is nothing to settle.
        if (sys::ReadUploadFileAt(fd, local.data(), local.size(), r.from) != long(local.size()))
            return false;
        // Gathered over both slices: zeros that match zeros prove nothing, as an emptied file
        // would show the same.
        anyNonZero = anyNonZero || std::any_of(local.begin(), local.end(),
                                               [](char c) { return c != '\0'; });
        s.begin(Op::Fetch);
        s.display("> GET " + path + " (bytes " + std::to_string(r.from) + " to " +
                  std::to_string(r.from + r.length - 1) + ")");
        s.fetched.clear();
        s.fetchLimit = local.size();
        s.fetchCut = false;
        // Both ends are included, so 65536 bytes from 0 are "0-65535".
        const std::string range = std::to_string(r.from) + "-" + std::to_string(r.from + r.length - 1);
        curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(s.easy, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(s.easy, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(s.easy, CURLOPT_RANGE, range.c_str());
        const CURLcode rc = s.perform();
        curl_easy_setopt(s.easy, CURLOPT_RANGE, nullptr);
        const bool got = ok(s, rc);
        if (!got)
            s.explain(rc);
        s.settle(got);
        const bool same = got && s.fetched == local;
        s.fetched.clear();
        if (!got) {
            failed = true;
            return false;
        }
        s.display(same ? "< the same bytes" : "< other bytes");
        if (!same)
            return false;
    }
    // Reached only when every slice matched; the match counts if at least one local byte was not
    // zero.
    return anyNonZero;
}

} // namespace ftp::detail
