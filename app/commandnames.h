#pragma once

#include "tindrel/engine/controlcommands.h"

#include <QLatin1String>
#include <QString>

#include <string_view>

// The control channel's command names, from the one list that the node's code uses too: the app
// spells none of them itself.
namespace Command = QD::Command;

// A command name as a Qt string.
constexpr QLatin1String commandName(std::string_view name) {
    return QLatin1String(name.data(), static_cast<qsizetype>(name.size()));
}

// The name under which QML finds a command: the words after the first capitalised and joined
// (auth_get_sso_tenant is Command.authGetSsoTenant).
QString commandQmlName(std::string_view name);

// Registers the QML singleton Command (each command's QML name to its name) under the app's QML
// module, version 1.0.
void registerCommandNames(const char* uri);
