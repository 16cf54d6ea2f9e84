/*
 * Makes the app's classes known to Qt's type system and to QML; it must run before an engine loads
 * QML that imports the module.
 */
#include "qmltypes.h"

#include "appconfig.h"
#include "commandnames.h"
#include "invitation.h"
#include "nodeprocess.h"
#include "qrcode.h"
#include "sessionlocknotification.h"
#include "settings.h"
#include "windowactivator.h"

#include <QQmlEngine>
#include <QStringListModel>

void registerAppTypes() {
    // NodeProcess exposes this pointer as a property and passes Invitation through its invokable
    // methods.
    qRegisterMetaType<QStringListModel*>("QStringListModel*");
    qRegisterMetaType<Invitation>("Invitation");
    qmlRegisterType<NodeProcess>(AppConfig::kQmlUri, 1, 0, "NodeProcess");
    qmlRegisterType<Settings>(AppConfig::kQmlUri, 1, 0, "Settings");
    qmlRegisterType<SessionLockNotification>(AppConfig::kQmlUri, 1, 0, "SessionLockNotification");
    qmlRegisterType<QRCode>(AppConfig::kQmlUri, 1, 0, "QRCode");
    qmlRegisterType<WindowActivator>(AppConfig::kQmlUri, 1, 0, "WindowActivator");
    registerCommandNames(AppConfig::kQmlUri);
}
