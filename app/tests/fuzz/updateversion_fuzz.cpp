// The update server's answer to the latest-version request, as the app reads it: the body as
// UTF-8 text, which is a version only as three decimal numbers of 32 bits joined by dots and
// nothing else. The app's reading must agree with the rule read here character by character, in
// what it takes, what it refuses and the numbers it finds; and every version read writes back as
// the same text once leading zeros are dropped.
#include "updatemanager.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

// The rule on its own: digits and exactly two dots, no part empty, none above 2^32 - 1.
std::optional<UpdateManager::Version> byTheRule(const QString& text) {
    UpdateManager::Version version{};
    std::size_t part = 0;
    std::uint64_t value = 0;
    bool digits = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (!digits || part == 2) {
                return std::nullopt;
            }
            version[part++] = static_cast<quint32>(value);
            value = 0;
            digits = false;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
            if (value > std::numeric_limits<quint32>::max()) {
                return std::nullopt;
            }
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || !digits) {
        return std::nullopt;
    }
    version[2] = static_cast<quint32>(value);
    return version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString body = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto version = UpdateManager::parseVersion(body);
    if (version != byTheRule(body)) {
        __builtin_trap();
    }
    if (!version) {
        return 0;
    }
    const QString text = QStringLiteral("%1.%2.%3").arg((*version)[0]).arg((*version)[1]).arg((*version)[2]);
    if (UpdateManager::parseVersion(text) != version) {
        __builtin_trap();
    }
    return 0;
}
