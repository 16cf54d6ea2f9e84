/*
 * Gives an output stream a bare descriptor as its sink: single characters arrive through overflow,
 * which passes them to xsputn, and xsputn hands everything to write(2). A negative fd means
 * closed, and xsputn then takes nothing.
 */
#include "qd/logfile.h"

#include <unistd.h>

#include <cerrno>

namespace QD {

namespace detail {

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize DescriptorBuffer::xsputn(const char* data, std::streamsize size) {
    if (fd < 0) {
        return 0;
    }
    std::streamsize written = 0;
    // The kernel may take only part: with 100 bytes and 60 accepted, the next round writes the
    // remaining 40.
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        written += n;
    }
    return written;
}

}  // namespace detail

void LogFile::open(int descriptor) noexcept {
    close();
    fd = descriptor;
    // Resets error bits left by output that failed before this descriptor.
    clear();
}

void LogFile::close() noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace QD
