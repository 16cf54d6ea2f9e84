/*
 * Gives a message head its response form, keeping the status as a number beside the version and
 * reason strings.
 */
#pragma once

#include <cstdint>

#include "qd/httpmessage.h"

namespace QD {

class HTTPResponse : public HTTPMessage {
public:
    explicit HTTPResponse(std::string_view text);
    HTTPResponse(std::string version, unsigned status, std::string reason);

    std::string startLine() const override;

    const std::string& version() const noexcept { return version_; }
    std::uint32_t status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string version_;
    // Zero, outside HTTP's three-digit codes, unless a constructor sets it.
    std::uint32_t status_ = 0;
    std::string reason_;
};

}  // namespace QD
