// Windows has no freedesktop notification service; its own (toasts) need a
// registered application identity, which the programs do not have yet. Both
// front ends then say what happened in their lines only, as on a Linux
// machine without a session bus.
#include "frontend/Notifier.h"

namespace FrontEnd {

bool TNotifier::Available() const {
    return false;
}

void TNotifier::Notify(const std::string&, const std::string&) {}

} // namespace FrontEnd
