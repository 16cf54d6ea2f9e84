/*
 * Turns the desktop's screensaver signals on the session bus into the locked signal. The
 * subscription is made when instance() is first called, so earlier bus signals are missed.
 */
#include "platform_app/screenlocknotifier.h"

#include <QDBusConnection>

namespace QD::Platform {

ScreenLockNotifier& ScreenLockNotifier::instance() {
    static ScreenLockNotifier* notifier = new ScreenLockNotifier;
    return *notifier;
}

ScreenLockNotifier::ScreenLockNotifier() {
    // Desktops announce a locked screen as the screensaver becoming active.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
            const QString name = QString::fromLatin1(service);
            // The empty service and path match any sender and object; the interface and signal
            // name alone select.
            bus.connect(QString(), QString(), name, QStringLiteral("ActiveChanged"), this,
                        SLOT(screenSaverActiveChanged(bool)));
        }
    }
}

void ScreenLockNotifier::notifyLocked() {
    emit locked();
}

void ScreenLockNotifier::screenSaverActiveChanged(bool active) {
    // The signal also comes with false when the screensaver ends, which is not passed on.
    if (active) {
        notifyLocked();
    }
}

}  // namespace QD::Platform
