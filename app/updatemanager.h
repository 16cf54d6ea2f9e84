#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QProgressDialog>
#include <QStringView>
#include <QUrl>

#include <array>
#include <optional>

class QNetworkReply;
class QTimer;

// Keeps the app current: asks the update server for the latest version at start and every hour,
// asks the user, downloads the installer package with a progress dialog, checks its signature
// and opens it with the system.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    using Version = std::array<quint32, 3>;

    struct Config {
        QUrl server;                // base URL of the update server
        QByteArray publicKeyPem;    // the key whose signature a package must carry
        QString currentVersion;     // the running app's version
        QString dataFolder;         // where packages are saved; empty: the app's local data folder
    };
    static Config builtInConfig();

    static constexpr char kUpdateExtension[] = ".pkg";
    static constexpr char kSignatureExtension[] = ".sig";
    static constexpr int kCheckIntervalMs = 3'600'000;

    explicit UpdateManager(QObject* parent = nullptr);
    UpdateManager(Config config, QObject* parent);
    ~UpdateManager() override;

    static std::optional<Version> parseVersion(QStringView text);
    bool inProgress() const { return inProgress_; }
    Version ignoredVersion() const { return ignoredVersion_; }
    int checkInterval() const;
    QString dataFolder() const;

public slots:
    void checkForUpdates(bool override_ignored_version = false);

private slots:
    void latestVersionFinished();
    void downloadProgress(qulonglong progress, qulonglong total);
    void downloadFinished();
    void signatureFinished();

private:
    void downloadVersion(QStringView version);
    QUrl resource(const QString& path) const;
    void purgePackages();
    void failInstall();

    Config config_;
    bool inProgress_ = false;
    bool overrideIgnored_ = false;
    QTimer* checkTimer_;
    QNetworkAccessManager network_;
    QProgressDialog progress_;
    Version ignoredVersion_{0, 0, 0};
    QString packagePath_;
};
