#pragma once
// The keys of a configuration section that have no field in the window:
// read the same way by every front end.

#include "engine/SyncTypes.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SyncEngine {

// read(key) gives a key's value, or nothing when the section has no such
// key. A value that is not one the key takes (no number, out of range, not
// 0 or 1, ...) is said in warnings (one line each) and the default, or the
// nearest allowed number, used.
TSectionOptions
ReadSectionOptions(const std::function<std::optional<std::string>(const std::string& key)>& read,
                   std::vector<std::string>& warnings);

// The keys and values that write options back, in the order they are read;
// keys at their default are written too, so the file says what is used.
// Exclude is written only when it is set.
std::vector<std::pair<std::string, std::string>>
SectionOptionValues(const TSectionOptions& options);

void ApplySectionOptions(const TSectionOptions& options, TPassSettings& settings);

} // namespace SyncEngine
