// Invitation files as the user picks them: any bytes. The check never fails on them, and a valid
// invitation always names a user invitation with the three members it passes on.
#include "invitation.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const Invitation invitation = Invitation::parse(content);
    if (invitation.valid()) {
        const QJsonObject object = QJsonDocument::fromJson(content).object();
        if (object.value(QLatin1String("type")).toString() != QLatin1String("user") ||
            !object.contains(QLatin1String("network_id")) || !object.contains(QLatin1String("node_id")) ||
            !object.contains(QLatin1String("registration_token")) ||
            invitation.networkId() != object.value(QLatin1String("network_id")).toString() ||
            invitation.nodeId() != object.value(QLatin1String("node_id")).toString() ||
            invitation.registrationToken() != object.value(QLatin1String("registration_token")).toString()) {
            __builtin_trap();
        }
    } else if (!invitation.networkId().isEmpty() || !invitation.nodeId().isEmpty() ||
               !invitation.registrationToken().isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
