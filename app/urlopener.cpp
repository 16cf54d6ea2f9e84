/*
 * Opens URLs by starting a detached program with the encoded URL as its one argument. install()
 * routes the schemes to an instance and records it in current_, which the static openUrl() prefers
 * to Qt's desktop services. The destructor withdraws both, so neither refers to a dead object.
 */
#include "urlopener.h"

#include <QDesktopServices>
#include <QProcess>

namespace {

const char* const kSchemes[] = {"http", "https", "file"};

}  // namespace

QString UrlOpener::builtInProgram() { return QStringLiteral("xdg-open"); }

UrlOpener::UrlOpener(QString program, QObject* parent) : QObject(parent), program_(std::move(program)) {}

UrlOpener::~UrlOpener() {
    if (current_ == this) {
        current_ = nullptr;
    }
    if (installed_) {
        for (const char* scheme : kSchemes) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
}

void UrlOpener::install() {
    for (const char* scheme : kSchemes) {
        // Qt finds the handler by this name at run time, so open() must stay a slot that takes a
        // QUrl.
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    installed_ = true;
    current_ = this;
}

bool UrlOpener::openUrl(const QUrl& url) {
    return current_ ? current_->open(url) : QDesktopServices::openUrl(url);
}

bool UrlOpener::open(const QUrl& url) {
    if (!url.isValid()) {
        return false;
    }
    QProcess opener;
    opener.setProgram(program_);
    opener.setArguments({url.toString(QUrl::FullyEncoded)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    return opener.startDetached();
}
