#include "platform/Running.h"

#include <windows.h>

namespace platform {

void AnnounceRunning() {
    // Never closed: it goes with the process. The installer only asks
    // whether it exists.
    static const HANDLE held = ::CreateMutexW(nullptr, FALSE, L"Local\\Wendlemoor.Running");
    (void)held;
}

} // namespace platform
