#pragma once
// A process out of file descriptors, as a busy one meets it: while the object
// lives, the next open() of any thread fails with EMFILE ("Too many open
// files"). The limit comes back with the object.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // what the next open gets
        if (lowest >= 0)
            ::close(lowest);
        const rlimit tight{rlim_t(lowest < 0 ? 0 : lowest), old_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

private:
    rlimit old_{};
};

} // namespace testsupport
