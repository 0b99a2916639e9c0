#pragma once
// The throw-away keyring as other programs see it, through libsecret: entries
// filed the way an earlier version of ours filed them (under a service and a
// configuration's name alone), and what an entry filed as a network password
// holds. For tests only, inside tests/support/with-keyring.

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Files secret under service and name as the earlier version's keychain
// library did (schema "org.qt.keychain", attributes user, server, type).
bool StoreEarlierSecret(const std::string& service, const std::string& name,
                        const std::string& secret);
// Whether such an entry is there.
bool EarlierSecretExists(const std::string& service, const std::string& name);

struct TStoredEntry {
    std::string Label;
    std::map<std::string, std::string> Attributes; // "xdg:schema" included
    std::string Secret;
};
// Every entry whose "server" attribute is server, whatever its schema.
std::vector<TStoredEntry> EntriesForServer(const std::string& server);

} // namespace testsupport
