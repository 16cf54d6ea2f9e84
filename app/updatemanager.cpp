/*
 * Runs an update as a chain of network replies: the version query, the package, then its
 * signature, where the handler of each reply starts the next request. inProgress_ is set when a
 * check begins and makes later checks return at once until a handler clears it. Handlers find
 * their reply through sender(), so they work only when a reply's signal invokes them. packagePath_
 * carries the saved file's location from the package step to the signature step.
 */
#include "updatemanager.h"

#include "appconfig.h"
#include "appsettingsstore.h"
#include "packageverifier.h"
#include "urlopener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <limits>

namespace {

const QString kIgnoredVersionKey = QStringLiteral("ignoredVersion");

// Saturates instead of wrapping, because the progress dialog counts in int: 3,000,000,000 becomes
// 2,147,483,647. The comparison is made in the wide type, before the cast.
int clampToInt(qulonglong value) {
    return static_cast<int>(std::min<qulonglong>(value, std::numeric_limits<int>::max()));
}

}  // namespace

UpdateManager::Config UpdateManager::builtInConfig() {
    return Config{
        QUrl(QString::fromLatin1(AppConfig::kUpdateServer)),
        QByteArray(AppConfig::kUpdatePublicKey),
        QString::fromLatin1(AppConfig::kVersion),
        QString(),
    };
}

UpdateManager::UpdateManager(QObject* parent) : UpdateManager(builtInConfig(), parent) {}

UpdateManager::UpdateManager(Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)), checkTimer_(new QTimer) {
    // A stored value that parseVersion rejects leaves ignoredVersion_ at 0.0.0, so it suppresses
    // no real release.
    const QVariant ignored = openSettingsStore(QSettings::UserScope)->value(kIgnoredVersionKey);
    if (ignored.isValid()) {
        if (const auto version = parseVersion(ignored.toString())) {
            ignoredVersion_ = *version;
        }
    }
    connect(checkTimer_, &QTimer::timeout, this, [this] { checkForUpdates(false); });
    checkTimer_->start(kCheckIntervalMs);
    // This only sends the request. Its reply is handled later from the event loop, so
    // purgePackages() below has finished before a new package can be written.
    checkForUpdates(false);
    // A QProgressDialog can show itself once its minimum duration has passed, even when no
    // download runs; closing it here prevents that.
    progress_.close();
    purgePackages();
}

UpdateManager::~UpdateManager() {
    // The timer was created without a parent, so nothing else deletes it.
    delete checkTimer_;
}

int UpdateManager::checkInterval() const {
    return checkTimer_->interval();
}

QString UpdateManager::dataFolder() const {
    if (!config_.dataFolder.isEmpty()) {
        return config_.dataFolder;
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

// Expects a path that begins with a slash. Trailing slashes of the server's own path are dropped
// first, so "/base/" and "/client/latest-version" join as "/base/client/latest-version".
QUrl UpdateManager::resource(const QString& path) const {
    QUrl url = config_.server;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    url.setPath(base + path);
    return url;
}

void UpdateManager::purgePackages() {
    const QDir folder(dataFolder());
    // The folder is created by the first download, so before that there is nothing to purge.
    if (!folder.exists()) {
        return;
    }
    // Every file named "*.pkg", without regard to case; folders are left alone.
    const QStringList files = folder.entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : files) {
        if (name.endsWith(QLatin1String(kUpdateExtension), Qt::CaseInsensitive)) {
            QFile::remove(folder.filePath(name));
        }
    }
}

std::optional<UpdateManager::Version> UpdateManager::parseVersion(QStringView text) {
    // Anchored at the very end: "$" would also accept a final line feed, which would then travel
    // into the package's name.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]*)\\.([0-9]*)\\.([0-9]*)\\z"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    Version version{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        // The pattern lets a group be empty, and the conversion then fails: "1..3" matches but is
        // rejected here. A number above 4294967295 is rejected too, so the cast below loses
        // nothing.
        const qulonglong number = match.capturedView(i + 1).toULongLong(&ok, 10);
        if (!ok || number > std::numeric_limits<quint32>::max()) {
            return std::nullopt;
        }
        version[static_cast<size_t>(i)] = static_cast<quint32>(number);
    }
    return version;
}

void UpdateManager::checkForUpdates(bool override_ignored_version) {
    if (inProgress_) {
        return;
    }
    // Set before the request goes out; each way out of the version step that starts no download
    // has to clear it, or later checks would never run.
    inProgress_ = true;
    overrideIgnored_ = override_ignored_version;
    QNetworkReply* reply = network_.get(QNetworkRequest(resource(QStringLiteral("/client/latest-version"))));
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::latestVersionFinished);
}

void UpdateManager::latestVersionFinished() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        inProgress_ = false;
        return;
    }
    // parseVersion takes three numbers and nothing after them, so a suffix is cut off first:
    // "1.4.0-beta" is compared as 1.4.0, and a server answer of 1.4.0 does not count as newer.
    QString running = config_.currentVersion;
    const qsizetype dash = running.indexOf(QLatin1Char('-'));
    if (dash >= 0) {
        running.truncate(dash);
    }
    const auto current = parseVersion(running);
    if (!current) {
        inProgress_ = false;
        return;
    }
    const QString body = QString::fromUtf8(reply->readAll());
    const auto latest = parseVersion(body);
    if (!latest) {
        inProgress_ = false;
        return;
    }
    // Arrays compare element by element, so 1.10.0 is newer than 1.9.9. With 1.4.0 running and
    // 1.5.0 ignored, an answer of 1.5.0 stays silent unless the check overrides the ignored
    // version, while 1.5.1 asks again.
    if (!(*latest > *current) || (!overrideIgnored_ && !(*latest > ignoredVersion_))) {
        inProgress_ = false;
        return;
    }
    // The box runs its own event loop, in which the hourly timer can still fire; inProgress_ is
    // still set, so no second question opens on top.
    const auto answer = QMessageBox::question(
        nullptr, QStringLiteral("Tindrel"),
        tr("A newer version (%1) of the Tindrel client is available, do you want to upgrade?").arg(body),
        QMessageBox::Yes | QMessageBox::Ignore, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        // The flag stays set here and is now the download's to clear.
        downloadVersion(body);
    } else if (answer == QMessageBox::Ignore) {
        openSettingsStore(QSettings::UserScope)->setValue(kIgnoredVersionKey, body);
        ignoredVersion_ = *latest;
        inProgress_ = false;
    } else {
        // Nothing is stored, so the next check asks about the same version again.
        inProgress_ = false;
    }
}

void UpdateManager::downloadVersion(QStringView version) {
    // The version has passed parseVersion, so it is made of digits and two dots: "1.5.0" gives
    // "/client/Tindrel-1.5.0" plus the extension.
    const QString path = QStringLiteral("/client/Tindrel-%1%2").arg(version, QLatin1String(kUpdateExtension));
    QNetworkReply* reply = network_.get(QNetworkRequest(resource(path)));
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::downloadFinished);
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64 total) {
                // Qt reports a total of -1 when the size is unknown. Raised to 0 it makes the bar
                // a busy indicator; cast directly it would become a huge unsigned number.
                downloadProgress(static_cast<qulonglong>(std::max<qint64>(received, 0)),
                                 static_cast<qulonglong>(std::max<qint64>(total, 0)));
            });
    progress_.setWindowTitle(QStringLiteral("Tindrel"));
    progress_.setLabelText(tr("Downloading update..."));
    // reset() also hides a dialog that closes automatically, so it has to come before open().
    progress_.reset();
    progress_.open();
}

void UpdateManager::downloadProgress(qulonglong progress, qulonglong total) {
    progress_.setMaximum(clampToInt(total));
    progress_.setValue(clampToInt(progress));
}

void UpdateManager::downloadFinished() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        // On success the dialog closes by itself when the value reaches the maximum; a failed
        // download may never get there.
        progress_.hide();
        QMessageBox::critical(nullptr, QStringLiteral("Tindrel"), reply->errorString(), QMessageBox::Ok);
        // Unlike a failure after the download, this one lets the next check offer the version
        // again.
        inProgress_ = false;
        return;
    }
    const QString folder = dataFolder();
    QDir().mkpath(folder);
    const QString name = reply->url().fileName();
    packagePath_ = QDir(folder).filePath(name);
    QFile file(packagePath_);
    // signatureFinished() reads the package back from disk, so a file that could not be created
    // fails there at its open, and one cut short fails at the verification.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(reply->readAll());
        file.close();
    }
    // The package is opened only once its detached signature, beside it on the server, checks out.
    QUrl signatureUrl = reply->url();
    // Only the path is extended, so "Tindrel-1.5.0.pkg" becomes "Tindrel-1.5.0.pkg.sig" and the
    // rest of the URL stays as it was.
    signatureUrl.setPath(signatureUrl.path() + QLatin1String(kSignatureExtension));
    QNetworkReply* signature = network_.get(QNetworkRequest(signatureUrl));
    connect(signature, &QNetworkReply::finished, this, &UpdateManager::signatureFinished);
}

void UpdateManager::signatureFinished() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    reply->deleteLater();
    // The flag stays set: no further check runs in this process after a download.
    if (reply->error() != QNetworkReply::NoError) {
        failInstall();
        return;
    }
    QFile file(packagePath_);
    if (!file.open(QIODevice::ReadOnly)) {
        failInstall();
        return;
    }
    const QByteArray package = file.readAll();
    file.close();
    if (!PackageVerifier(config_.publicKeyPem).verify(package, reply->readAll())) {
        failInstall();
        return;
    }
    // A true result says at most that the opener was started, not that the installation succeeded.
    if (!UrlOpener::openUrl(QUrl::fromLocalFile(packagePath_))) {
        failInstall();
    }
}

void UpdateManager::failInstall() {
    QMessageBox::critical(nullptr, QStringLiteral("Tindrel"), tr("Failed to launch installer"), QMessageBox::Ok);
}
