/*
 * Keeps one process-wide table from extension identifiers to their programs; setting an identifier
 * again replaces its entry, and an unknown one gives an empty string.
 */
#include "platform_app/extensionregistry.h"

#include <QHash>

namespace QD::Platform {

namespace {
QHash<QString, QString>& programs() {
    static QHash<QString, QString> table;
    return table;
}
}  // namespace

void ExtensionRegistry::setProgram(const QString& identifier, const QString& program) {
    programs().insert(identifier, program);
}

QString ExtensionRegistry::program(const QString& identifier) {
    return programs().value(identifier);
}

}  // namespace QD::Platform
