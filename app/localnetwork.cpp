/*
 * Reads two optional settings from the environment and takes over the ones that pass their check.
 * An unset or empty variable leaves its field empty without a warning, and a refused value does
 * not affect the other.
 */
#include "localnetwork.h"

#include <QDir>
#include <QRegularExpression>

LocalNetwork LocalNetwork::fromEnvironment(const QProcessEnvironment& environment) {
    LocalNetwork network;
    const QString program = environment.value(QStringLiteral("TINDREL_LAB_NODE_PROGRAM"));
    if (!program.isEmpty()) {
        // cleanPath() must change nothing: "/opt/lab/../node" becomes "/opt/node", differs from
        // what was given and is ignored.
        if (QDir::isAbsolutePath(program) && QDir::cleanPath(program) == program) {
            network.nodeProgram = program;
        } else {
            qWarning("TINDREL_LAB_NODE_PROGRAM must be an absolute path without \".\" or \"..\": ignored");
        }
    }
    // The tenant screen's own rule: labels of letters, digits, "_" and "-" joined by single dots.
    static const QRegularExpression tenantPattern(QStringLiteral("^[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)*$"));
    const QString tenant = environment.value(QStringLiteral("TINDREL_LAB_TENANT"));
    if (!tenant.isEmpty()) {
        // "lab.net-1" matches, while "lab..net" and ".lab" do not, because each dot needs a label
        // on both sides.
        if (tenant.size() <= 253 && tenantPattern.match(tenant).hasMatch()) {
            network.tenant = tenant;
        } else {
            qWarning("TINDREL_LAB_TENANT is no tenant name: ignored");
        }
    }
    return network;
}
