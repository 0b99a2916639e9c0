#pragma once
// What SFTP asks of a remote file without writing to it: its size, and
// whether a resumed store kept the bytes it appended to. Some servers
// empty a file whenever it is opened for writing, so nothing here opens
// one so. Private to ftp/.

#include "ftp/FtpSession.h"

#include <cstdint>
#include <string>

namespace ftp::detail {

// The size of path, read from its attributes (curl opens it to read). A
// missing file fails with 550 and leaves the connection as it was. curl
// tells a size of 0 as none: then the folder's listing says, unless
// zeroWhenUntold (a file the caller has just stored empty).
bool SftpStat(Session& s, const std::string& path, std::int64_t& size, bool zeroWhenUntold = false);

// After a store that wrote path from byte `offset` on: true when the
// bytes before it are still those of the local file behind fd. A server
// that emptied the file when curl opened it to append holds zeros there
// (or less than offset). False as well when nothing tells (the local
// bytes read are all zeros) or the check itself failed; `failed` then says
// whether the connection is gone.
bool SftpResumeKept(Session& s, const std::string& path, int fd, std::int64_t offset,
                    bool& failed);

// Whether the server keeps a file's bytes when it is opened to append,
// tried on probe, a small file of our own, which goes again (unless the
// connection went first):
// true once it held what was stored and appended. Some servers empty the
// file, and some of those fail the write and drop the connection, then
// write the file late from the handle they kept: so a real file is never
// the first one resumed. `failed`: the try itself could not run (no
// scratch file here, or the connection went).
bool SftpAppendKeeps(Session& s, const std::string& probe, bool& failed);

} // namespace ftp::detail
