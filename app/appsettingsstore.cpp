/*
 * Opens the INI settings under the application's names as they are at the time of the call, so
 * both names must be set before it.
 */
#include "appsettingsstore.h"

#include <QCoreApplication>

std::unique_ptr<QSettings> openSettingsStore(QSettings::Scope scope) {
    auto settings = std::make_unique<QSettings>(QSettings::IniFormat, scope,
                                                QCoreApplication::organizationName(),
                                                QCoreApplication::applicationName());
    settings->setFallbacksEnabled(false);
    return settings;
}
