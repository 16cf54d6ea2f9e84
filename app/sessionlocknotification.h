#pragma once

#include <QObject>

// Emits sessionLocked() each time the user's desktop is locked.
class SessionLockNotification : public QObject {
    Q_OBJECT
public:
    explicit SessionLockNotification(QObject* parent = nullptr);
    ~SessionLockNotification() override;

signals:
    void sessionLocked();
};
