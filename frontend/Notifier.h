#pragma once
// Desktop notifications through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications). Never waits: the call goes
// out and its answer, or the lack of a service, is not waited for.
// Owner thread.

#include <string>

namespace FrontEnd {

class TNotifier {
public:
    // False when there is no session bus (a server without a desktop).
    bool Available() const;
    void Notify(const std::string& summary, const std::string& body);
};

} // namespace FrontEnd
