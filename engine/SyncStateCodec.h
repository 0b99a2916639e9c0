#pragma once
// The bytes of a state file and of its journal, for SyncState.cpp (which
// places the files) and the codec (SyncStateCodec.cpp). Private to engine/;
// the format is described beside the code that writes it.

#include "engine/SyncState.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace SyncState::detail {

// The state file's format version this program writes.
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::size_t kJournalHeaderSize = 8 + 4 + 8 + 4 + 4;

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes);
// bytes little-endian bytes at at.
std::uint64_t getFixed(std::string_view in, std::size_t at, int bytes);

// The encoded form of state, naming target as its own.
std::string encode(const TState& state, const TTarget& target);

// Which state file a journal belongs to.
struct TBinding {
    std::uint64_t Length = 0;
    std::uint32_t Checksum = 0;
    bool operator==(const TBinding&) const = default;
};
TBinding bindingOf(std::string_view stateBytes);
std::string journalHeader(const TBinding& b);

TSideDigests sideDigests(const TState& state);
// One record: the changes of the known and sent files since their last save,
// and each side part that differs from what was written.
std::string journalRecord(const TState& state, const TSideDigests& now,
                          const TSideDigests& written);

struct TJournalRead {
    enum class EStatus { Stale, Applied, Damaged };
    EStatus Status = EStatus::Stale;
    std::uint64_t End = 0; // where the sound records end
    bool Current = true;   // of this version, so records may be appended
    std::string Why;       // Damaged: what is wrong
};
// Applies the journal bytes to state, loaded from the state file bound.
// Nothing is applied unless every record is sound but a cut last one.
TJournalRead readJournal(std::string_view in, const TBinding& bound, TState& state);

} // namespace SyncState::detail
