/*
 * Reads a request line such as "GET / HTTP/1.1" into method, path and version, and formats it
 * again from those fields.
 */
#include "qd/httprequest.h"

#include <stdexcept>

#include <fmt/format.h>

namespace QD {

HTTPRequest::HTTPRequest(std::string_view text) : HTTPMessage(text), version_("1.0") {
    std::vector<std::string> pieces;
    split(start_line_, pieces, " ");
    // Two pieces mean a line without a version, which keeps the "1.0" set above; so "GET /" is
    // written back as "GET / HTTP/1.0".
    if (pieces.size() != 2 && pieces.size() != 3) {
        throw std::runtime_error("Invalid start line");
    }
    method_ = pieces[0];
    path_ = pieces[1];
    if (pieces.size() == 3) {
        if (pieces[2].size() < 5 || pieces[2].compare(0, 5, "HTTP/") != 0) {
            throw std::runtime_error("Invalid HTTP version");
        }
        version_ = pieces[2].substr(5);
    }
}

HTTPRequest::HTTPRequest(std::string method, std::string path, std::string version)
    : method_(std::move(method)), path_(std::move(path)), version_(std::move(version)) {}

std::string HTTPRequest::startLine() const { return fmt::format("{} {} HTTP/{}", method_, path_, version_); }

}  // namespace QD
