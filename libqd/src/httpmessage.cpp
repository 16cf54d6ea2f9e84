/*
 * Parses the head of an HTTP message into a start line and header fields, and writes one back out.
 * The parsing constructor leaves start_line_ for the request and response classes to take apart;
 * toString instead asks startLine(), which they build from their own fields.
 */
#include "qd/httpmessage.h"

#include <stdexcept>

#include <fmt/format.h>

namespace QD {

namespace {

// A field that holds a line break would end the line early and let its text forge more head.
void checkField(std::string_view what, std::string_view text) {
    // Either character alone is refused, not just the pair, since lenient readers end a line at a
    // bare LF.
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument(fmt::format("HTTP {} holds a line break", what));
    }
}

}  // namespace

HTTPMessage::HTTPMessage() { headers_.max_load_factor(1.0f); }

HTTPMessage::HTTPMessage(std::string_view text) : HTTPMessage() {
    std::vector<std::string_view> lines;
    split(text, lines, "\r\n");
    if (lines.empty()) {
        throw std::runtime_error("Invalid message");
    }
    start_line_ = std::string(lines.front());
    std::size_t count = lines.size();
    // Text that ends in a line break can leave an empty last piece, which is dropped; any other
    // empty line after the first has no colon and throws.
    if (count > 1 && lines.back().empty()) {
        --count;
    }
    for (std::size_t i = 1; i < count; ++i) {
        const std::string_view line = lines[i];
        // The first colon divides the line, so later ones, as in "Host: a:80", stay in the value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            throw std::runtime_error("Invalid headers");
        }
        headers_.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
}

std::string HTTPMessage::toString() const {
    std::string out;
    out.reserve(4096);
    const std::string start = startLine();
    checkField("start line", start);
    out += start;
    out += "\r\n";
    for (const auto& [name, value] : headers_) {
        checkField("header name", name);
        checkField("header value", value);
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::vector<std::string> HTTPMessage::header(const std::string& name) const {
    std::vector<std::string> values;
    auto [first, last] = headers_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        values.push_back(it->second);
    }
    return values;
}

}  // namespace QD
