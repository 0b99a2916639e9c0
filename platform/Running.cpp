#include "platform/Running.h"

namespace platform {

void AnnounceRunning() {}

} // namespace platform
