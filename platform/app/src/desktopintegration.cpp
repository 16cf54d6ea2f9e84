/*
 * Writes and reads autostart desktop entries that stand for launch agents, and counts a few
 * requests made to the desktop. writeLaunchAgent puts an agent into one entry twice: in the
 * standard keys that the desktop acts on, and in X-Launch-Agent keys from which readLaunchAgent
 * rebuilds it, so the Exec line is never parsed back. splitList undoes the escaping of joinList,
 * and the two must change together. Opening the security preferences also makes
 * SystemExtensionManager check its waiting requests again.
 */
#include "platform_app/desktopintegration.h"

#include "platform_app/systemextension.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace QD::Platform {

namespace {

int preferencePaneCalls = 0;
QHash<unsigned long long, int> contentViewCalls;

// Desktop entries are line-based; values never hold line breaks.
QString flatten(QString value) {
    // A line break left in a value would let the rest of it pass as a key of its own. A CR LF pair
    // becomes two spaces.
    return value.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

// Quoting of one argument of an Exec line.
QString quoteArgument(const QString& argument) {
    QString quoted = argument;
    // The backslash must come first: later, it would double the backslashes just put before the
    // other characters. The argument a"b$ ends as "a\"b\$" with its outer quotes.
    for (const char* special : {"\\", "\"", "`", "$"}) {
        quoted.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
    }
    return QLatin1Char('"') + flatten(quoted) + QLatin1Char('"');
}

// The list of arguments as one value: each argument with its separators escaped, joined by ';'.
QString joinList(const QStringList& list) {
    QStringList escaped;
    for (QString item : list) {
        // Backslashes are doubled before semicolons are escaped, for the same reason as in
        // quoteArgument. The items a;b and c\d give a\;b;c\\d; with the closing separator.
        escaped << flatten(item.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                                .replace(QLatin1Char(';'), QLatin1String("\\;")));
    }
    return escaped.join(QLatin1Char(';')) + QLatin1Char(';');
}

QStringList splitList(const QString& value) {
    QStringList items;
    QString current;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // The character after a backslash is taken as it is, so a\;b;c; yields a;b and c. A lone
        // backslash at the very end is kept as text.
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            current += value[++i];
        } else if (c == QLatin1Char(';')) {
            items << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The closing ';' of joinList has already ended the last item, so text is left here only when
    // a value lacks it.
    if (!current.isEmpty()) {
        items << current;
    }
    return items;
}

}  // namespace

// The label is the file name as it stands, so writing an agent with the same label again replaces
// its entry.
QString launchAgentPath(const QString& label) {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1String("/autostart/") + label + QLatin1String(".desktop");
}

bool writeLaunchAgent(const QString& path, const LaunchAgent& agent) {
    QStringList command = agent.programArguments;
    // The form "open, something, --args, rest" becomes this program's own path followed by the
    // rest: {open, X, --args, -q} runs as {application path, -q}. Only this copy changes; the
    // original arguments are stored below, so that reading gives them back.
    if (command.size() >= 3 && command[0] == QLatin1String("open") &&
        command[2] == QLatin1String("--args")) {
        command = QStringList{QCoreApplication::applicationFilePath()} + command.mid(3);
    }
    QStringList exec;
    for (const QString& argument : command) {
        exec << quoteArgument(argument);
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The text goes to a temporary file that takes the place of the old entry only at commit, so a
    // failed write leaves the old entry whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    // The desktop's list of programs started at login shows it as the app's own desktop entry
    // does: by the application's name and the icon named after the label.
    const QString name = QCoreApplication::applicationName();
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << flatten(name.isEmpty() ? agent.label : name) << '\n'
        << "Icon=" << flatten(agent.label) << '\n'
        << "Exec=" << exec.join(QLatin1Char(' ')) << '\n'
        << "X-GNOME-Autostart-enabled=" << (agent.runAtLoad ? "true" : "false") << '\n'
        << "X-Launch-Agent-Label=" << flatten(agent.label) << '\n'
        << "X-Launch-Agent-ProgramArguments=" << joinList(agent.programArguments) << '\n'
        << "X-Launch-Agent-ProcessType=" << flatten(agent.processType) << '\n'
        << "X-Launch-Agent-RunAtLoad=" << (agent.runAtLoad ? "true" : "false") << '\n'
        << "X-Launch-Agent-KeepAlive=" << (agent.keepAlive ? "true" : "false") << '\n';
    // The stream buffers its text and must hand it over before commit closes the file.
    out.flush();
    return file.commit();
}

// A file that cannot be opened gives a default LaunchAgent, the same as one without any of the
// known keys.
LaunchAgent readLaunchAgent(const QString& path) {
    LaunchAgent agent;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return agent;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        // Only the first '=' splits the line, so a value may hold more of them. The group heading
        // has none and is skipped.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            continue;
        }
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        if (key == QLatin1String("X-Launch-Agent-Label")) {
            agent.label = value;
        } else if (key == QLatin1String("X-Launch-Agent-ProgramArguments")) {
            agent.programArguments = splitList(value);
        } else if (key == QLatin1String("X-Launch-Agent-ProcessType")) {
            agent.processType = value;
        } else if (key == QLatin1String("X-Launch-Agent-RunAtLoad")) {
            agent.runAtLoad = value == QLatin1String("true");
        } else if (key == QLatin1String("X-Launch-Agent-KeepAlive")) {
            agent.keepAlive = value == QLatin1String("true");
        }
    }
    return agent;
}

void openSecurityPreferences(const QStringList&) {
    ++preferencePaneCalls;
    // What the user approves there is, here, how the administrator installed the extension's
    // program: look again.
    SystemExtensionManager::sharedManager().recheckPending();
}

int securityPreferencesOpened() {
    return preferencePaneCalls;
}

void setFullSizeContentView(unsigned long long windowId) {
    ++contentViewCalls[windowId];
}

int fullSizeContentViewCount(unsigned long long windowId) {
    // A window that was never counted reads as 0, and asking for it adds no entry.
    return contentViewCalls.value(windowId);
}

}  // namespace QD::Platform
