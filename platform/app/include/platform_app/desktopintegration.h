#pragma once

#include <QString>
#include <QStringList>

namespace QD::Platform {

// A per-user launch agent that starts a program at login, with the keys of its property list.
struct LaunchAgent {
    QString label;
    QStringList programArguments;
    QString processType;
    bool runAtLoad = false;
    bool keepAlive = false;
};

// Where the user's launch agent with this label lives: the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart).
QString launchAgentPath(const QString& label);
// Writes the launch agent as an autostart entry that also carries the property list's keys,
// replacing an existing file. The macOS form "open <bundle> --args ..." runs this program. The
// entry has the application's name and the icon named after the label, as the app's desktop entry.
bool writeLaunchAgent(const QString& path, const LaunchAgent& agent);
// Reads back what writeLaunchAgent wrote; an empty label when the file is missing or unreadable.
LaunchAgent readLaunchAgent(const QString& path);

// The security preference pane, where the user approves an extension, has no counterpart on this
// desktop: the extension is approved by installing its program as ExtensionInstallCheck
// describes, so opening the pane checks the installation again for the activation requests that
// wait for it. The window's title-bar styling has no counterpart either. Both calls are counted,
// so that tests can see them.
void openSecurityPreferences(const QStringList& arguments);
int securityPreferencesOpened();
void setFullSizeContentView(unsigned long long windowId);
int fullSizeContentViewCount(unsigned long long windowId);

}  // namespace QD::Platform
