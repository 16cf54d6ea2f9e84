#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <optional>

namespace QD::Platform {

// Whether the extension's program is installed so that it can run as the node needs. Here the
// node runs as the user who started the app, and it needs CAP_NET_ADMIN for its tunnel interface,
// which an unprivileged user can only get from the program file itself (a file capability). So the
// program must belong to root and be changeable by nobody else, nor may any folder above it, so
// that what gains the capability is what root installed; the file must carry cap_net_admin in its
// permitted and effective sets, in a place where file capabilities take effect; and the tunnel
// device must be open to the user.
class ExtensionInstallCheck {
    // The problems' texts are shown to the user, translated by the app's translation.
    Q_DECLARE_TR_FUNCTIONS(ExtensionInstallCheck)

public:
    struct Requirements {
        bool rootOwned = true;   // the program and its folders belong to root (or to this user)
        bool capability = true;  // the program carries cap_net_admin
        QString tunnelDevice;    // must be readable and writable; empty: not checked
    };

    struct Problem {
        enum class Kind {
            Missing,            // no program at the path
            NotExecutable,      // not a file that this user can run
            NotRootOwned,       // the program belongs to another user
            Writable,           // others than root may change the program
            UnsafeFolder,       // a folder above the program may be changed by others
            NoCapability,       // the file does not carry cap_net_admin
            CapabilityIgnored,  // the file's capability cannot take effect for this process's children
            NoTunnelDevice,     // the tunnel device cannot be opened for reading and writing
        };
        Kind kind;
        QString path;         // the file or folder concerned
        QString text;         // what is missing and how an administrator fixes it (translated)
        QStringList commands; // the commands that fix it, in order, when there are such
    };

    // The requirements for a child of this process: the capability is needed unless it runs as
    // root, and the tunnel device is /dev/net/tun.
    static Requirements forThisProcess();

    // Nothing when the program can run as needed; else the first problem found.
    static std::optional<Problem> check(const QString& program, const Requirements& requirements);
};

}  // namespace QD::Platform
