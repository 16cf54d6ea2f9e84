#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// Opens web pages and files with the desktop's opener, a child process whose input and output
// go nowhere. Qt's own way on this desktop starts that child with the app's terminal as its
// output, so the warnings of the browser it starts (single sign-on, the orchestrator's session,
// the store pages) would land among the lines of whoever started the app. Installed, it handles
// every QDesktopServices::openUrl and Qt.openUrlExternally of the schemes below for as long as it
// lives.
class UrlOpener : public QObject {
    Q_OBJECT
public:
    // "xdg-open", found on the PATH.
    static QString builtInProgram();

    explicit UrlOpener(QString program = builtInProgram(), QObject* parent = nullptr);
    // Once installed, leaves the schemes to Qt's own handling again.
    ~UrlOpener() override;

    // Handles "http", "https" and "file" from now on.
    void install();

    // Opens the URL through the installed opener, with its own result (Qt's desktop services
    // report only that a handler was called), or through Qt's desktop services when none is
    // installed.
    static bool openUrl(const QUrl& url);

public slots:
    // Starts the opener with the URL, detached; false when it cannot be started.
    bool open(const QUrl& url);

private:
    QString program_;
    bool installed_ = false;
    static inline UrlOpener* current_ = nullptr;
};
