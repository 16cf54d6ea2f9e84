// The update server's answer to the latest-version request, as the app reads it: the body as
// UTF-8 text, which is a version only as three decimal numbers of 32 bits joined by dots and
// nothing else. Every version read writes back as the same text once leading zeros are dropped.
#include "updatemanager.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString body = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto version = UpdateManager::parseVersion(body);
    if (!version) {
        return 0;
    }
    const QString text = QStringLiteral("%1.%2.%3").arg((*version)[0]).arg((*version)[1]).arg((*version)[2]);
    const auto again = UpdateManager::parseVersion(text);
    if (!again || *again != *version || body.count(QLatin1Char('.')) != 2 || body.endsWith(QLatin1Char('\n'))) {
        __builtin_trap();
    }
    for (const QChar c : body) {
        if (c != QLatin1Char('.') && (c < QLatin1Char('0') || c > QLatin1Char('9'))) {
            __builtin_trap();
        }
    }
    return 0;
}
