/*
 * Forwards the shared notifier's signal by connecting signal to signal; Qt drops the connection
 * when either object is destroyed.
 */
#include "sessionlocknotification.h"

#include "platform_app/screenlocknotifier.h"

SessionLockNotification::SessionLockNotification(QObject* parent) : QObject(parent) {
    connect(&QD::Platform::ScreenLockNotifier::instance(), &QD::Platform::ScreenLockNotifier::locked,
            this, &SessionLockNotification::sessionLocked);
}

SessionLockNotification::~SessionLockNotification() = default;
