#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qd/textutils.h"

namespace QD {

// An HTTP/1.1 message head: start line and header fields, no body. Parsed from a head already cut
// at its empty line, or built from fields and written with toString. Parse errors are
// std::runtime_error; writing a head whose fields hold CR or LF throws std::invalid_argument.
class HTTPMessage {
public:
    using Headers = std::unordered_multimap<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveCmp>;

    virtual ~HTTPMessage() = default;
    virtual std::string startLine() const = 0;

    std::string toString() const;
    std::vector<std::string> header(const std::string& name) const;

    const std::string& parsedStartLine() const noexcept { return start_line_; }

    Headers headers_;

protected:
    HTTPMessage();
    explicit HTTPMessage(std::string_view text);

    std::string start_line_;
};

}  // namespace QD
