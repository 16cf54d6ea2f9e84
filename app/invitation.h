#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

// The checked content of an invitation file; valid when error is empty. The registration token
// is not visible to QML but travels with the value back into NodeProcess::registerNew.
class Invitation {
    Q_GADGET
    Q_PROPERTY(bool valid READ valid CONSTANT)
    Q_PROPERTY(QString error READ error CONSTANT)
    Q_PROPERTY(QString networkId READ networkId CONSTANT)
    Q_PROPERTY(QString nodeId READ nodeId CONSTANT)
public:
    Invitation() = default;

    bool valid() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString networkId() const { return networkId_; }
    QString nodeId() const { return nodeId_; }
    QString registrationToken() const { return registrationToken_; }

    // Checks the content of an invitation file; the first failed check sets the error.
    static Invitation parse(const QByteArray& content);
    // An invitation that failed with the text.
    static Invitation failed(const QString& error);

    bool operator==(const Invitation&) const = default;

private:
    QString networkId_;
    QString nodeId_;
    QString registrationToken_;
    QString error_;
};

Q_DECLARE_METATYPE(Invitation)
