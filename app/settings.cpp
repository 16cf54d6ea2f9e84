/*
 * Loads policy and preferences once, in the constructor, and serves them from fields, so later
 * outside changes to the stores are not noticed. The setters write the store or the launch agent
 * file, then update the field and emit the change signal, even when the value is the same as
 * before.
 */
#include "settings.h"

#include "appconfig.h"
#include "appsettingsstore.h"
#include "platform_app/desktopintegration.h"

#include <QCoreApplication>
#include <QFile>

Settings::Options Settings::defaultOptions() {
    return Options{
        QD::Platform::launchAgentPath(QString::fromLatin1(AppConfig::kAppId)),
        QCoreApplication::applicationDirPath(),
    };
}

Settings::Settings(QObject* parent) : Settings(defaultOptions(), parent) {}

Settings::Settings(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), version_(QString::fromLatin1(AppConfig::kVersion)) {
    // The launch agent file itself is the record of this preference; no settings key holds it.
    autoLaunch_ = QFile::exists(options_.launchAgentPath);
    fido2AuthAllowed_ = readPolicyBool(QStringLiteral("fido2AuthAllowed"), true);
    mobileAppAuthAllowed_ = readPolicyBool(QStringLiteral("mobileAppAuthAllowed"), true);
    ssoAuthAllowed_ = readPolicyBool(QStringLiteral("ssoAuthAllowed"), true);
    ssoTenantRO_ = readPolicyBool(QStringLiteral("ssoTenantRO"), false);

    const auto user = openSettingsStore(QSettings::UserScope);
    // Needs ssoTenantRO_ from above. An administrator's tenant wins when the policy is on, but if
    // it is empty the user's stored one is used, and setSSOTenant() still refuses changes.
    if (ssoTenantRO_) {
        ssoTenant_ = openSettingsStore(QSettings::SystemScope)->value(QStringLiteral("ssoTenant")).toString();
    }
    if (ssoTenant_.isEmpty()) {
        ssoTenant_ = user->value(QStringLiteral("ssoTenant")).toString();
    }
    disconnectScreenLock_ = user->value(QStringLiteral("disconnectScreenLock"), false).toBool();
}

bool Settings::readPolicyBool(const QString& key, bool defaultValue) {
    const QVariant system = openSettingsStore(QSettings::SystemScope)->value(key);
    // Only an absent key gives a null value here, so an explicit false in the system scope still
    // overrides a true in the user scope.
    if (!system.isNull()) {
        return system.toBool();
    }
    return openSettingsStore(QSettings::UserScope)->value(key, defaultValue).toBool();
}

QString Settings::bundlePath(const QString& applicationDir) {
    const QString marker = QStringLiteral(".app/");
    const qsizetype at = applicationDir.lastIndexOf(marker);
    if (at < 0) {
        return applicationDir;
    }
    // Keeps ".app" and drops the slash after it: in "/Apps/A.app/Contents/MacOS" the marker is at
    // 7, and 7 + 5 - 1 = 11 characters leave "/Apps/A.app".
    return applicationDir.left(at + marker.size() - 1);
}

void Settings::setAutoLaunch(bool on) {
    if (on) {
        QD::Platform::LaunchAgent agent;
        agent.label = QString::fromLatin1(AppConfig::kAppId);
        // The open command starts the bundle and hands everything after --args to the app.
        agent.programArguments = {QStringLiteral("open"), bundlePath(options_.applicationDir),
                                  QStringLiteral("--args"), QStringLiteral("-noshow")};
        agent.processType = QStringLiteral("Interactive");
        agent.runAtLoad = true;
        agent.keepAlive = false;
        QD::Platform::writeLaunchAgent(options_.launchAgentPath, agent);
    } else {
        QFile::remove(options_.launchAgentPath);
    }
    autoLaunch_ = on;
    emit autoLaunchChanged(on);
}

void Settings::setDisconnectScreenLock(bool on) {
    disconnectScreenLock_ = on;
    openSettingsStore(QSettings::UserScope)->setValue(QStringLiteral("disconnectScreenLock"), on);
    emit disconnectScreenLockChanged(on);
}

void Settings::setSSOTenant(const QString& tenant) {
    // Under the policy the call changes nothing and emits no signal.
    if (ssoTenantRO_) {
        return;
    }
    openSettingsStore(QSettings::UserScope)->setValue(QStringLiteral("ssoTenant"), tenant);
    ssoTenant_ = tenant;
    emit ssoTenantChanged(tenant);
}

QString Settings::ssoDomain() const {
    return QString::fromLatin1(AppConfig::kSSOSigninDomain);
}

QString Settings::appStoreUrl() const {
    return QString::fromLatin1(AppConfig::kAppStoreUrl);
}

QString Settings::playStoreUrl() const {
    return QString::fromLatin1(AppConfig::kPlayStoreUrl);
}
