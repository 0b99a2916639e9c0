// Hashes of a remote file (by the command the server offers) and of a
// local one, named alike so that the two can be compared.

#include "ftp/FtpClientImpl.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include <openssl/evp.h>

#include "ftp/FtpSystem.h"

#include <strings.h>

namespace ftp {

using detail::checkPath;
using detail::offers;

namespace {

// One algorithm with both ways to ask for it. hexLength is how hexIn() recognises the digest in a
// reply, so it must match the algorithm's digest size: 32 bytes make 64 digits.
struct HashKind {
    const char* name;    // as HASH names it
    const char* command; // the older command of its own
    std::size_t hexLength;
};
// Best first.
constexpr HashKind HashKinds[] = {{"SHA-256", "XSHA256", 64},
                                  {"SHA-1", "XSHA1", 40},
                                  {"MD5", "XMD5", 32},
                                  {"CRC32", "XCRC", 8}};

// The first token of the reply after its code that is hex of that length.
std::string hexIn(const std::string& reply, std::size_t length) {
    // Skips the three digits of the code and the separator after them.
    std::size_t at = 4;
    while (at < reply.size()) {
        std::size_t end = reply.find(' ', at);
        if (end == std::string::npos)
            end = reply.size();
        std::string token = reply.substr(at, end - at);
        if (token.size() == length &&
            std::all_of(token.begin(), token.end(), [](unsigned char ch) { return isxdigit(ch); })) {
            // Lower case, as FileHash() writes its digits, so that the two can be compared as
            // plain strings.
            std::transform(token.begin(), token.end(), token.begin(),
                           [](unsigned char ch) { return char(tolower(ch)); });
            return token;
        }
        at = end + 1;
    }
    return {};
}

} // namespace

// Takes the first entry of HashKinds the server offers and asks for that one alone: if its command
// fails, no weaker algorithm is tried. Both outputs are cleared first, and `algorithm` is set only
// on success.
bool TFtpClient::RemoteHash(const std::string& path, std::string& algorithm, std::string& hex) {
    algorithm.clear();
    hex.clear();
    std::vector<std::string> features;
    if (!Features(features))
        return false;
    if (!checkPath(*d, path))
        return false;
    // HASH names its algorithms: "HASH SHA-256*;SHA-1;MD5", the current one starred.
    std::string hashLine;
    for (const auto& f : features)
        if (strncasecmp(f.c_str(), "HASH ", 5) == 0)
            hashLine = f.substr(5);
    for (const HashKind& k : HashKinds) {
        const std::string name = k.name;
        std::string command;
        // Once the server lists HASH, the older commands are not considered, even when HASH names
        // none of the known algorithms.
        if (!hashLine.empty()) {
            const std::size_t at = hashLine.find(name);
            if (at == std::string::npos)
                continue;
            // The star follows the name directly. For a name at the very end of the line this
            // compares an empty rest, which simply is not a star.
            const bool current = hashLine.compare(at + name.size(), 1, "*") == 0;
            if (!current) {
                if (!d->run({"OPTS HASH " + name}, ""))
                    return false;
                // Now it is the current one.
                std::string starless;
                for (char ch : hashLine)
                    if (ch != '*')
                        starless += ch;
                hashLine = starless;
                // The name is looked up again because removing stars may have moved it. Selecting
                // SHA-256 turns "SHA-1*;SHA-256" into "SHA-1;SHA-256*".
                hashLine.insert(hashLine.find(name) + name.size(), 1, '*');
                // The stored feature line gets the new star as well, so that it agrees with what
                // the server now has selected.
                for (auto& f : d->features)
                    if (strncasecmp(f.c_str(), "HASH ", 5) == 0)
                        f = "HASH " + hashLine;
            }
            command = "HASH " + path;
        } else if (offers(features, k.command)) {
            command = std::string(k.command) + " " + path;
        } else {
            continue;
        }
        if (!d->run({command}, ""))
            return false;
        hex = hexIn(d->lastLine, k.hexLength);
        if (hex.empty()) {
            d->fail("No " + name + " in the reply to " + command + ": " + d->lastLine);
            return false;
        }
        algorithm = name;
        return true;
    }
    return false;
}

// Returns lower-case hex, or an empty string for an unknown algorithm or a failed read. The file
// is read in 64 KiB pieces from offset 0, each at an explicit position, so memory use does not
// grow with its size.
std::string FileHash(int fd, const std::string& algorithm) {
    std::vector<char> buf(1 << 16);
    auto readAll = [&](const std::function<void(const char*, size_t)>& take) {
        std::int64_t at = 0;
        for (;;) {
            const long n = sys::ReadUploadFileAt(fd, buf.data(), buf.size(), at);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            take(buf.data(), size_t(n));
            at += n;
        }
    };
    static const char digits[] = "0123456789abcdef";
    if (algorithm == "CRC32") {
        // Starts with all bits set and is inverted at the end, so an empty file gives "00000000".
        // Each byte goes in at the low end and is worked off bit by bit.
        std::uint32_t crc = 0xFFFFFFFFu;
        const bool ok = readAll([&](const char* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                crc ^= static_cast<unsigned char>(p[i]);
                for (int k = 0; k < 8; ++k)
                    crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        });
        if (!ok)
            return {};
        crc ^= 0xFFFFFFFFu;
        std::string out;
        // Highest four bits first, and always eight digits: leading zeros stay, as a CRC32 reply
        // must have that length too.
        for (int shift = 28; shift >= 0; shift -= 4)
            out += digits[(crc >> shift) & 15];
        return out;
    }
    const EVP_MD* md = algorithm == "SHA-256" ? EVP_sha256()
                       : algorithm == "SHA-1" ? EVP_sha1()
                       : algorithm == "MD5"   ? EVP_md5()
                                              : nullptr;
    if (!md)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    const bool ok = readAll([&](const char* p, size_t n) { EVP_DigestUpdate(ctx, p, n); });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // After a failed read the digest is not finished, so a partly read file never yields a hash.
    const bool done = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!done)
        return {};
    std::string hex;
    // Two digits per byte, high half first: the byte 10 becomes "0a".
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

} // namespace ftp
