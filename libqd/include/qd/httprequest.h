/*
 * Gives a message head its request form: method, path and version come from the constructor and
 * have no setters, while the inherited headers_ stays open to change.
 */
#pragma once

#include "qd/httpmessage.h"

namespace QD {

class HTTPRequest : public HTTPMessage {
public:
    explicit HTTPRequest(std::string_view text);
    HTTPRequest(std::string method, std::string path, std::string version);

    std::string startLine() const override;

    const std::string& method() const noexcept { return method_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& version() const noexcept { return version_; }

private:
    std::string method_;
    std::string path_;
    std::string version_;
};

}  // namespace QD
