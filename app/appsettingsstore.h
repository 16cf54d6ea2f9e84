#pragma once

#include <QSettings>

#include <memory>

// The app's settings store in one scope: INI files named by the organisation and application
// names, without the fallback from the user to the system scope.
std::unique_ptr<QSettings> openSettingsStore(QSettings::Scope scope);
