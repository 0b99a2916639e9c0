#pragma once
// Texts the engine and both front ends make the same way.

#include "engine/SyncTypes.h"
#include "platform/DateTime.h"

#include <string>

namespace SyncEngine {

// "name 42% 1.5 MB/s 0:12 left", for a title or a progress line.
std::string DescribeProgress(const TProgress& p);

// The password command's argument, and a password inside a URL, as asterisks.
// Nothing else is changed: a host named like the password stays readable.
std::string MaskPassword(const std::string& line);

// An error text that may hold the search component's "\n\r" on one pane line:
// each line break a blank, runs of blanks one.
std::string OneLine(std::string text);

// A moment (UTC) as local "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalTime(platform::TFileTime utc);

} // namespace SyncEngine
