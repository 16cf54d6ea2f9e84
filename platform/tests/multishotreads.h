#pragma once

namespace QD::Testing {

// Whether this kernel offers what the TUN's read-ahead ring needs, asked without the ring itself:
// Linux 6.7 or later (multishot reads into provided buffers) and an io_uring that this process may
// set up (neither switched off by kernel.io_uring_disabled nor refused by a seccomp filter). Tests
// of the ring skip where this is false and fail where it is true and the ring still does not open.
bool kernelOffersMultishotReads();

}  // namespace QD::Testing
