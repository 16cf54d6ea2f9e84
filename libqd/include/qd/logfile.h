#pragma once

#include <ios>
#include <ostream>
#include <streambuf>

namespace QD {

namespace detail {

// Writes every piece it is given straight to a descriptor, without a buffer of its own; nothing
// is written while the descriptor is -1.
class DescriptorBuffer : public std::streambuf {
public:
    int fd = -1;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
};

}  // namespace detail

// The log's output file stream over a file that the log opened itself, relative to the descriptor
// of its folder and without following links. A line that is inserted whole reaches the file in
// one write.
class LogFile : private detail::DescriptorBuffer, public std::ostream {
public:
    LogFile() : std::ostream(static_cast<detail::DescriptorBuffer*>(this)) {}
    ~LogFile() override { close(); }

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Takes `fd`, a descriptor open for writing, in place of the file open before, and clears the
    // stream's state.
    void open(int fd) noexcept;
    bool is_open() const noexcept { return fd >= 0; }
    // Closes the file; later writes fail and set the stream's state.
    void close() noexcept;
};

}  // namespace QD
