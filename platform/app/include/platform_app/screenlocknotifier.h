#pragma once

#include <QObject>

namespace QD::Platform {

// Tells every listener in the process that the user's desktop was locked. Fed by the desktop's
// screensaver signal on the session bus where there is one, and by tests.
class ScreenLockNotifier : public QObject {
    Q_OBJECT
public:
    static ScreenLockNotifier& instance();

    // Posts the notice: every listener hears it once.
    void notifyLocked();

signals:
    void locked();

private slots:
    void screenSaverActiveChanged(bool active);

private:
    ScreenLockNotifier();
};

}  // namespace QD::Platform
