#pragma once
// Named configurations as both front ends read them: where the file is, what
// a section holds, and the forms its fields are used in. No window here.

#include "engine/SyncEngine.h"
#include "engine/SyncEngineConfig.h"

#include <string>
#include <vector>

namespace platform {
class TIniFile;
class TIniSnapshot;
} // namespace platform

namespace SyncConfig {

// The configuration file both front ends use when none is given (the rule of
// platform::ConfigFilePath). Needs a QCoreApplication (the executable's folder).
std::string ConfigFilePath();

// "\" becomes "/", and a "/" is appended unless the text ends with one.
std::string NormalizeRemoteFolder(const std::string& text);

// Blanks around a name cannot survive the file's "[name]" line, so they are
// not part of the name; an empty name means "Default".
std::string ConfigName(const std::string& name);

// One section's fields as a pass takes them: the local folder defaults to
// the home folder, the remote folder is normalised, the mask defaults to
// "*.*". Password is the clear key an earlier version wrote ("" when none).
SyncEngine::TPassSettings ReadSection(const platform::TIniSnapshot& ini, const std::string& name);

// The section's keys that have no field in the window; a bad value is said
// in warnings (one line each) and the nearest allowed used.
SyncEngine::TSectionOptions ReadOptions(const platform::TIniSnapshot& ini, const std::string& name,
                                        std::vector<std::string>& warnings);

} // namespace SyncConfig
