#pragma once

#include <QObject>
#include <QString>

// The app's version, the user's preferences and the administrator's policy. Policy keys are read
// from the system scope first, then from the user scope; preferences live in the user scope.
class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool useBlackSysTrayIcon READ useBlackSysTrayIcon CONSTANT)
    Q_PROPERTY(bool autoLaunch READ autoLaunch WRITE setAutoLaunch NOTIFY autoLaunchChanged)
    Q_PROPERTY(bool disconnectScreenLock READ disconnectScreenLock WRITE setDisconnectScreenLock
                   NOTIFY disconnectScreenLockChanged)
    Q_PROPERTY(bool fido2AuthAllowed READ fido2AuthAllowed CONSTANT)
    Q_PROPERTY(bool mobileAppAuthAllowed READ mobileAppAuthAllowed CONSTANT)
    Q_PROPERTY(bool ssoAuthAllowed READ ssoAuthAllowed CONSTANT)
    Q_PROPERTY(bool ssoTenantRO READ ssoTenantRO CONSTANT)
    Q_PROPERTY(QString ssoTenant READ ssoTenant WRITE setSSOTenant NOTIFY ssoTenantChanged)
    Q_PROPERTY(QString ssoDomain READ ssoDomain CONSTANT)
    Q_PROPERTY(QString appStoreUrl READ appStoreUrl CONSTANT)
    Q_PROPERTY(QString playStoreUrl READ playStoreUrl CONSTANT)
public:
    // Where the launch agent lives and which folder the app runs from; tests pass their own.
    struct Options {
        QString launchAgentPath;
        QString applicationDir;
    };
    static Options defaultOptions();

    explicit Settings(QObject* parent = nullptr);
    Settings(Options options, QObject* parent);

    QString version() const { return version_; }
    bool useBlackSysTrayIcon() const { return useBlackSysTrayIcon_; }
    bool autoLaunch() const { return autoLaunch_; }
    void setAutoLaunch(bool on);
    bool disconnectScreenLock() const { return disconnectScreenLock_; }
    void setDisconnectScreenLock(bool on);
    bool fido2AuthAllowed() const { return fido2AuthAllowed_; }
    bool mobileAppAuthAllowed() const { return mobileAppAuthAllowed_; }
    bool ssoAuthAllowed() const { return ssoAuthAllowed_; }
    bool ssoTenantRO() const { return ssoTenantRO_; }
    QString ssoTenant() const { return ssoTenant_; }
    void setSSOTenant(const QString& tenant);
    QString ssoDomain() const;
    QString appStoreUrl() const;
    QString playStoreUrl() const;

    // The bundle path that the launch agent opens: the folder cut after the last ".app/".
    static QString bundlePath(const QString& applicationDir);

signals:
    void autoLaunchChanged(bool autoLaunch);
    void disconnectScreenLockChanged(bool disconnectScreenLock);
    void ssoTenantChanged(QString ssoTenant);

private:
    static bool readPolicyBool(const QString& key, bool defaultValue);

    Options options_;
    QString version_;
    bool useBlackSysTrayIcon_ = false;
    bool autoLaunch_ = false;
    bool disconnectScreenLock_ = false;
    bool fido2AuthAllowed_ = true;
    bool mobileAppAuthAllowed_ = true;
    bool ssoAuthAllowed_ = true;
    bool ssoTenantRO_ = false;
    QString ssoTenant_;
};
