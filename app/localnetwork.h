#pragma once

#include <QProcessEnvironment>
#include <QString>

// What the main job asks of the app while it runs its local network on this machine, through the
// app's environment: the lab's node program, started in place of the built-in node program
// (TINDREL_LAB_NODE_PROGRAM), and the single-sign-on tenant that the tenant screen offers
// (TINDREL_LAB_TENANT). The node program still has to pass the installation check that the
// built-in one passes; the environment only chooses between programs that root installed.
struct LocalNetwork {
    QString nodeProgram;  // empty: the built-in node program
    QString tenant;       // empty: none offered

    // Values that are not an absolute, normalised path or a valid tenant are left out, with a
    // warning.
    static LocalNetwork fromEnvironment(const QProcessEnvironment& environment);
};
