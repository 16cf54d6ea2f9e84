/*
 * Turns the bytes of an invitation file into an Invitation that holds either the three values or
 * an error text. The checks run from the general to the particular: a JSON object, then the type,
 * then the members.
 */
#include "invitation.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

// The text must not be empty, because an empty error is what makes an invitation valid.
Invitation Invitation::failed(const QString& error) {
    Invitation invitation;
    invitation.error_ = error;
    return invitation;
}

Invitation Invitation::parse(const QByteArray& content) {
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject()) {
        return failed(QCoreApplication::translate(
            "Invitation", "The file is not a readable invitation. Please choose the invitation file (.tdi) that "
                          "your network administrator gave you, or ask for a new one."));
    }
    const QJsonObject object = document.object();
    // A missing type reads as an empty string and is refused here too.
    if (object.value(QLatin1String("type")).toString() != QLatin1String("user")) {
        return failed(QStringLiteral("Invitation is not a user invitation"));
    }
    // Presence alone is checked: with network_id and node_id but no registration_token, the third
    // pass of the loop ends the parse.
    for (const char* member : {"network_id", "node_id", "registration_token"}) {
        if (!object.contains(QLatin1String(member))) {
            return failed(QStringLiteral("Malformed invitation file"));
        }
    }
    Invitation invitation;
    // A member that is present but not a string reads as the empty string.
    invitation.networkId_ = object.value(QLatin1String("network_id")).toString();
    invitation.nodeId_ = object.value(QLatin1String("node_id")).toString();
    invitation.registrationToken_ = object.value(QLatin1String("registration_token")).toString();
    return invitation;
}
