/*
 * Decides in two steps, first comparing the running kernel's release number and then setting up a
 * small ring that is closed at once.
 */
#include "multishotreads.h"

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

namespace QD::Testing {

bool kernelOffersMultishotReads() {
    utsname name{};
    int major = 0;
    int minor = 0;
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    // Compared as numbers, so 6.12 passes although "12" sorts before "7" as text; 5.19 fails on
    // the major number.
    if (major < 6 || (major == 6 && minor < 7)) {
        return false;
    }
    io_uring_params params{};
    const long ring = ::syscall(__NR_io_uring_setup, 2u, &params);
    if (ring < 0) {
        return false;
    }
    ::close(static_cast<int>(ring));
    return true;
}

}  // namespace QD::Testing
