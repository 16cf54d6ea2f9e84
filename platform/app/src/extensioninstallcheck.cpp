/*
 * Decides whether the extension's program is installed so that it can run and gain cap_net_admin,
 * and reports the first thing that stands in the way. ExtensionInstallCheck::check goes from the
 * file to its owner and mode, the folders above it, its capability, the conditions that would void
 * that capability, and last the tunnel device. A Problem carries a text for the user and, where
 * commands can help, those an administrator runs. The Requirements switch groups of these checks
 * on or off. Nothing on the system is changed here; the commands are only text.
 */
#include "platform_app/extensioninstallcheck.h"

#include <QFile>
#include <QFileInfo>

#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

namespace QD::Platform {

namespace {

using Kind = ExtensionInstallCheck::Problem::Kind;

const QString kTunnelDevice = QStringLiteral("/dev/net/tun");

ExtensionInstallCheck::Problem problem(Kind kind, const QString& path, const QString& text,
                                       QStringList commands = {}) {
    return {kind, path, text, std::move(commands)};
}

// Each command on its own, so that each can be shown and copied whole.
QStringList fixCommands(const QString& program) {
    // The order matters: Linux drops a file's capabilities when its owner changes, so setcap has
    // to come after chown.
    return {QStringLiteral("chown root:root %1").arg(program), QStringLiteral("chmod 0755 %1").arg(program),
            QStringLiteral("setcap cap_net_admin=ep %1").arg(program)};
}

QString modeText(mode_t mode) {
    // Keeps the permission bits with setuid, setgid and sticky and drops the file type, in octal
    // padded to four digits: 0100775 becomes 0775.
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// Whether others than root and this user may change what the folder holds. A sticky folder lets
// them add files but not replace those of root.
bool folderIsSafe(const struct stat& info) {
    const bool ownerOk = info.st_uid == 0 || info.st_uid == ::geteuid();
    // Group write counts like write for all, even when the group is root: a root folder with mode
    // 0775 is refused, while one with 1777 passes through its sticky bit.
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return ownerOk && (!othersWrite || (info.st_mode & S_ISVTX) != 0);
}

// The first folder from the program's own up to the root that is not safe.
std::optional<QString> unsafeFolder(const QString& program) {
    QString folder = QFileInfo(program).absolutePath();
    while (true) {
        struct stat info {};
        // A folder that cannot be examined counts as unsafe, so an error never lets a program
        // through.
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !folderIsSafe(info)) {
            return folder;
        }
        // The root folder is its own parent, so without this exit the loop would not end. It comes
        // after the check so that "/" is examined too: /usr/local/bin/x leads through
        // /usr/local/bin, /usr/local, /usr and /.
        if (folder == QLatin1String("/")) {
            return std::nullopt;
        }
        folder = QFileInfo(folder).absolutePath();
    }
}

bool carriesNetAdmin(const QString& program) {
    const std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> caps(
        cap_get_file(QFile::encodeName(program).constData()), cap_free);
    // A file without capabilities gives null here, as does one that cannot be read; both count as
    // not carrying it.
    if (!caps) {
        return false;
    }
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_flag_value_t effective = CAP_CLEAR;
    // Both flags are needed. With the permitted one alone, the program would start without the
    // right in force and would have to raise it itself; "=ep" in the setcap command sets both.
    return cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_PERMITTED, &permitted) == 0 &&
           cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_EFFECTIVE, &effective) == 0 &&
           permitted == CAP_SET && effective == CAP_SET;
}

}  // namespace

ExtensionInstallCheck::Requirements ExtensionInstallCheck::forThisProcess() {
    // The capability on the file is asked for only when the app does not run as root, since
    // programs started by root normally gain it without.
    return Requirements{true, ::geteuid() != 0, kTunnelDevice};
}

std::optional<ExtensionInstallCheck::Problem> ExtensionInstallCheck::check(const QString& program,
                                                                           const Requirements& requirements) {
    const QFileInfo file(program);
    // A relative path counts as missing, as its meaning would change with the working directory.
    // So does a link that leads nowhere, because exists() follows links. Without a path there is
    // nothing to put into the commands, so none are given.
    if (program.isEmpty() || !file.isAbsolute() || !file.exists()) {
        return problem(Kind::Missing, program,
                       tr("The node program %1 is not installed. An administrator installs it owned by root, "
                          "with the capability it needs:")
                           .arg(program.isEmpty() ? QStringLiteral("(none)") : program),
                       program.isEmpty() ? QStringList()
                                         : QStringList{QStringLiteral("install -o root -g root -m 0755 td-vodov %1").arg(program),
                                                       QStringLiteral("setcap cap_net_admin=ep %1").arg(program)});
    }
    // The checks concern the file that runs, wherever a link points.
    const QString target = file.canonicalFilePath();
    struct stat info {};
    // The test for a regular file keeps folders out, which can pass the X_OK test as well. The
    // canonical path is empty when the file has gone since the check above.
    if (target.isEmpty() || ::stat(QFile::encodeName(target).constData(), &info) != 0 ||
        !S_ISREG(info.st_mode) || ::access(QFile::encodeName(target).constData(), X_OK) != 0) {
        return problem(Kind::NotExecutable, program,
                       tr("%1 is not a program that you can run. An administrator installs it with:").arg(program),
                       fixCommands(program));
    }
    if (requirements.rootOwned) {
        if (info.st_uid != 0) {
            return problem(Kind::NotRootOwned, program,
                           tr("The node program %1 belongs to user id %2, not to root. A program that gains "
                              "network rights must belong to root. An administrator fixes it with:")
                               .arg(program)
                               .arg(info.st_uid),
                           fixCommands(program));
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return problem(Kind::Writable, program,
                           tr("The node program %1 may be changed by users other than root (mode %2). An "
                              "administrator fixes it with:")
                               .arg(program, modeText(info.st_mode)),
                           fixCommands(program));
        }
        // Both chains of folders matter when the path is a link: who can change the link's folder
        // can point it elsewhere, and who can change the target's folder can swap the file itself.
        for (const QString& path : {program, target}) {
            if (const auto folder = unsafeFolder(path)) {
                return problem(Kind::UnsafeFolder, *folder,
                               tr("The folder %1 above the node program may be changed by users other than "
                                  "root, who could then replace the program. Install it in a folder that only "
                                  "root can change, such as /usr/local/bin.")
                                   .arg(*folder));
            }
        }
    }
    if (requirements.capability) {
        if (!carriesNetAdmin(target)) {
            return problem(Kind::NoCapability, program,
                           tr("The node program %1 lacks the file capability cap_net_admin, which lets it set "
                              "up its tunnel interface without running as root. An administrator adds it with:")
                               .arg(program),
                           {QStringLiteral("setcap cap_net_admin=ep %1").arg(program)});
        }
        struct statvfs fileSystem {};
        // When statvfs itself fails, nothing is reported and the check goes on.
        if (::statvfs(QFile::encodeName(target).constData(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOSUID) != 0) {
            return problem(Kind::CapabilityIgnored, program,
                           tr("The node program %1 lies on a file system mounted with nosuid, where file "
                              "capabilities have no effect. Install it on another file system, such as under "
                              "/usr/local/bin.")
                               .arg(program));
        }
        // Child processes inherit this flag and cannot clear it, so the app's own state tells what
        // holds for the programs it starts.
        if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
            return problem(Kind::CapabilityIgnored, program,
                           tr("This app runs with no_new_privs set (for example inside a sandbox), so the "
                              "programs it starts cannot gain the capability cap_net_admin. Start the app "
                              "outside that sandbox."));
        }
        // The bounding set limits what a file capability can grant at exec. The call gives 1 when
        // the capability is in the set, so both 0 and an error are reported.
        if (cap_get_bound(CAP_NET_ADMIN) != 1) {
            return problem(Kind::CapabilityIgnored, program,
                           tr("The capability cap_net_admin is not in this session's bounding set, so the node "
                              "program cannot gain it. Start the app in a session that keeps it."));
        }
    }
    // An empty device name skips this check. A device that does not exist fails access as well and
    // is reported the same way.
    if (!requirements.tunnelDevice.isEmpty() &&
        ::access(QFile::encodeName(requirements.tunnelDevice).constData(), R_OK | W_OK) != 0) {
        return problem(Kind::NoTunnelDevice, requirements.tunnelDevice,
                       tr("The tunnel device %1 cannot be opened for reading and writing by you. An "
                          "administrator allows it (with the mode that udev gives it on a standard system) with:")
                           .arg(requirements.tunnelDevice),
                       {QStringLiteral("chmod 0666 %1").arg(requirements.tunnelDevice)});
    }
    return std::nullopt;
}

}  // namespace QD::Platform
