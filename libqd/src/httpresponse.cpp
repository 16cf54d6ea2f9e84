/*
 * Reads a status line into version, status and reason, and formats it again from those fields.
 */
#include "qd/httpresponse.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace QD {

HTTPResponse::HTTPResponse(std::string_view text) : HTTPMessage(text) {
    std::vector<std::string> pieces;
    // The limit of 3 keeps a reason with spaces in one piece: "HTTP/1.1 404 Not Found" gives "Not
    // Found".
    split(start_line_, pieces, " ", 3);
    if (pieces.size() != 3) {
        throw std::runtime_error("Invalid start line");
    }
    if (pieces[0].size() < 5 || pieces[0].compare(0, 5, "HTTP/") != 0) {
        throw std::runtime_error("Invalid HTTP version");
    }
    version_ = pieces[0].substr(5);
    // Text without leading digits gives status 0, not an exception.
    status_ = static_cast<std::uint32_t>(std::strtoul(pieces[1].c_str(), nullptr, 10));
    reason_ = pieces[2];
}

HTTPResponse::HTTPResponse(std::string version, unsigned status, std::string reason)
    : version_(std::move(version)), status_(status), reason_(std::move(reason)) {}

std::string HTTPResponse::startLine() const { return fmt::format("HTTP/{} {} {}", version_, status_, reason_); }

}  // namespace QD
