/*
 * Runs UpdateManager and PackageVerifier against a local web server, driving the real message
 * boxes from a timer instead of a user. Each test publishes files into a served temporary folder,
 * starts an answerer, then constructs a manager, whose constructor begins a check at once. Boxes
 * are recorded and answered while the test waits in the event loop, and a URL handler catches the
 * opening of a downloaded package. Keys, server and base URL are created once and shared, while
 * settings, downloaded packages and published files are wiped before each test function and data
 * row.
 */
#include "apptest.h"

#include "packageverifier.h"
#include "updatemanager.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

// A static web server (python3's http.server) over a folder of the test's.
class WebServer {
public:
    explicit WebServer(const QString& root) {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        // Unbuffered output (-u) makes the line naming the port reach the pipe at once instead of
        // sitting in Python's buffer. Port 0 lets the system pick a free port, so parallel runs do
        // not collide; url() reads the chosen one back.
        process_.setArguments({QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                               QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
                               root, QStringLiteral("0")});
        process_.start();
    }
    ~WebServer() {
        // Killing alone does not reap the child; the wait lets the process end before QProcess is
        // destroyed.
        process_.kill();
        process_.waitForFinished(5000);
    }

    // The base URL once the server listens (bounded wait).
    QUrl url() {
        static const QRegularExpression portPattern(QStringLiteral("port (\\d+)"));
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            process_.waitForReadyRead(100);
            out += process_.readAllStandardOutput();
            const auto match = portPattern.match(QString::fromLatin1(out));
            if (match.hasMatch()) {
                return QUrl(QStringLiteral("http://127.0.0.1:%1/updates").arg(match.captured(1)));
            }
        }
        // On timeout the empty URL is not valid, which makes initTestCase() fail before any test
        // runs.
        return {};
    }

private:
    QProcess process_;
};

// Answers the app's message boxes as they open, and records what they said.
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    QList<Seen> seen;
    // Answer per box, in order; the last one repeats. -1 closes the box without a button.
    QList<int> answers{-1};
    // Optional hook run once, while the next new box is still open and before it is answered.
    std::function<void()> whileOpen;

    BoxAnswerer() {
        connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
        // The timer fires in whichever event loop is running, including the nested loop of a modal
        // box, so a box can be answered while the code that opened it is still blocked.
        timer_.start(10);
    }

private slots:
    void poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || handled_.contains(box)) {
                continue;
            }
            // Marking the box first matters because the hook or the click below may run events and
            // re-enter poll(); the same box must not be recorded or answered twice.
            handled_.append(box);
            seen.append({box->windowTitle(), box->text(), box->icon()});
            if (whileOpen) {
                // The hook is cleared before it is called, so a re-entrant poll() cannot run it
                // again.
                auto work = std::exchange(whileOpen, nullptr);
                work();
            }
            // Answers are consumed until one is left. With {Yes, Ok, -1} the first box gets Yes,
            // the second Ok, and the third and later ones are closed. The list must never be
            // empty.
            const int answer = answers.size() > 1 ? answers.takeFirst() : answers.first();
            if (answer < 0) {
                box->done(QMessageBox::Cancel);
            } else {
                // The answer must be a standard button that this box has, since button() returns
                // null for others. A real click is used so that the box reports the button as
                // clicked.
                box->button(static_cast<QMessageBox::StandardButton>(answer))->click();
            }
        }
    }

private:
    QTimer timer_;
    // Guarded pointers turn null when a box is destroyed, so a later box allocated at the same
    // address is not mistaken for one already answered.
    QList<QPointer<QMessageBox>> handled_;
};

// Stands in for the desktop's file opener: QDesktopServices invokes open() by name for the scheme
// it is registered for, so nothing is launched and the URL can be compared.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class UpdateManagerTest : public QObject {
    Q_OBJECT

    QTemporaryDir web_;
    QString dataFolder_;
    QByteArray ecPublicKey_;
    QByteArray edPublicKey_;
    QString ecPrivateKey_;
    QString edPrivateKey_;
    std::unique_ptr<WebServer> server_;
    QUrl base_;

    // Runs openssl and waits up to 30 seconds. A missing program, a timeout, a crash and a
    // non-zero exit code all give false.
    static bool run(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Generates a private key, derives its public half with a second openssl call, and returns the
    // public key as PEM text, the form the manager's config takes. The private key stays on disk
    // because sign() passes its path to openssl.
    bool makeKey(const QString& algorithm, const QString& name, QString* privatePath, QByteArray* publicPem) {
        *privatePath = web_.filePath(QStringLiteral("../") + name + QStringLiteral(".key"));
        const QString publicPath = *privatePath + QStringLiteral(".pub");
        QStringList generate{QStringLiteral("genpkey"), QStringLiteral("-algorithm"), algorithm};
        // The EC algorithm needs a curve to be named, while Ed25519 has fixed parameters.
        if (algorithm == QLatin1String("EC")) {
            generate << QStringLiteral("-pkeyopt") << QStringLiteral("ec_paramgen_curve:P-256");
        }
        generate << QStringLiteral("-out") << *privatePath;
        if (!run(generate) || !run({QStringLiteral("pkey"), QStringLiteral("-in"), *privatePath, QStringLiteral("-pubout"),
                                    QStringLiteral("-out"), publicPath})) {
            return false;
        }
        QFile file(publicPath);
        file.open(QIODevice::ReadOnly);
        *publicPem = file.readAll();
        return !publicPem->isEmpty();
    }

    bool sign(const QString& key, const QString& file, bool digest = true) {
        QStringList arguments{QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), key,
                              QStringLiteral("-rawin"), QStringLiteral("-in"), file, QStringLiteral("-out"),
                              file + QStringLiteral(".sig")};
        if (digest) {
            arguments << QStringLiteral("-digest") << QStringLiteral("sha256");
        }
        return run(arguments);
    }

    // The path starts with a slash and is relative to the base URL: "/client/latest-version"
    // becomes updates/client/latest-version. Existing content is replaced, but a ".sig" beside it
    // is left alone.
    void publish(const QString& path, const QByteArray& content) {
        const QString full = web_.filePath(QStringLiteral("updates") + path);
        // init() removes the whole tree, so the folders have to be recreated for each test.
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
    }

    // The running version is always 1.11.1, so the versions published by the tests are newer or
    // older relative to that.
    UpdateManager::Config config(const QByteArray& key) {
        return {base_, key, QStringLiteral("1.11.1"), dataFolder_};
    }

    // Spins the event loop until the manager is idle, or gives false after 10 seconds. It cannot
    // be used once a package has been downloaded, because the manager then stays in progress;
    // those tests wait on the sink or on the number of boxes.
    static bool settle(UpdateManager& manager) {
        return QTest::qWaitFor([&] { return !manager.inProgress(); }, 10000);
    }

    static QString question(const QString& version) {
        return QStringLiteral("A newer version (%1) of the Tindrel client is available, do you want to upgrade?").arg(version);
    }

private slots:
    void initTestCase() {
        QVERIFY(web_.isValid());
        dataFolder_ = AppTest::isolateFolders().filePath(QStringLiteral("packages"));
        QVERIFY(makeKey(QStringLiteral("EC"), QStringLiteral("ec"), &ecPrivateKey_, &ecPublicKey_));
        QVERIFY(makeKey(QStringLiteral("ED25519"), QStringLiteral("ed"), &edPrivateKey_, &edPublicKey_));
        server_ = std::make_unique<WebServer>(web_.path());
        base_ = server_->url();
        QVERIFY(base_.isValid());
    }

    // QtTest calls this before every test function and every data row, so an ignored version or a
    // downloaded package cannot leak into the next one.
    void init() {
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel")).clear();
        QDir(dataFolder_).removeRecursively();
        QDir(web_.filePath(QStringLiteral("updates"))).removeRecursively();
    }

    void parseVersion_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QList<uint>>("parts");
        QTest::newRow("plain") << "1.11.2" << true << QList<uint>{1, 11, 2};
        // 4294967295 is the largest 32-bit unsigned value; the overflow rows use one more and must
        // be rejected rather than wrap to 0.
        QTest::newRow("largest") << "4294967295.0.7" << true << QList<uint>{4294967295u, 0, 7};
        QTest::newRow("two parts") << "1.12" << false << QList<uint>{};
        QTest::newRow("letter in a part") << "1.1a.0" << false << QList<uint>{};
        QTest::newRow("leading letter") << "v1.12.0" << false << QList<uint>{};
        QTest::newRow("empty part") << "1..2" << false << QList<uint>{};
        QTest::newRow("overflow major") << "4294967296.0.0" << false << QList<uint>{};
        QTest::newRow("overflow patch") << "1.0.4294967296" << false << QList<uint>{};
        // A regular expression ending in $ would accept this, since $ also matches before a final
        // newline.
        QTest::newRow("trailing newline") << "1.12.0\n" << false << QList<uint>{};
        QTest::newRow("four parts") << "1.2.3.4" << false << QList<uint>{};
        // U+0661 is a digit to Unicode-aware checks such as QChar::isDigit(), but only ASCII
        // digits may pass.
        QTest::newRow("non-ASCII digits") << QString::fromUtf8("1.\u0661.0") << false << QList<uint>{};
    }

    void parseVersion() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QList<uint>, parts);
        const auto version = UpdateManager::parseVersion(text);
        QCOMPARE(version.has_value(), valid);
        if (valid) {
            // The extra parentheses keep the commas inside the braces from being read as further
            // macro arguments.
            QCOMPARE((QList<uint>{(*version)[0], (*version)[1], (*version)[2]}), parts);
        }
    }

    // hourlyAsks is the expectation for the automatic check made at construction, userAsks for
    // checkForUpdates(true). They differ only when the latest version is the ignored one: 1.12.0
    // stays silent automatically but is offered when the user asks.
    void questionIsAskedForNewerVersions_data() {
        QTest::addColumn<QByteArray>("latest");
        QTest::addColumn<QString>("ignored");
        QTest::addColumn<bool>("hourlyAsks");
        QTest::addColumn<bool>("userAsks");
        QTest::newRow("newer patch") << QByteArray("1.11.2") << QString() << true << true;
        QTest::newRow("same") << QByteArray("1.11.1") << QString() << false << false;
        // Parts compare from the left as numbers: 10 is below 11, so the larger last part does not
        // make this newer.
        QTest::newRow("older") << QByteArray("1.10.9") << QString() << false << false;
        QTest::newRow("ignored") << QByteArray("1.12.0") << "1.12.0" << false << true;
        QTest::newRow("newer than ignored") << QByteArray("1.12.1") << "1.12.0" << true << true;
        // A stored value that does not parse counts as nothing ignored.
        QTest::newRow("unparsable ignored") << QByteArray("1.12.0") << "junk" << true << true;
        QTest::newRow("two parts") << QByteArray("1.12") << QString() << false << false;
        QTest::newRow("letter") << QByteArray("1.b.0") << QString() << false << false;
        QTest::newRow("empty part") << QByteArray("1..0") << QString() << false << false;
        QTest::newRow("huge") << QByteArray("4294967296.0.0") << QString() << false << false;
    }

    void questionIsAskedForNewerVersions() {
        QFETCH(QByteArray, latest);
        QFETCH(QString, ignored);
        QFETCH(bool, hourlyAsks);
        QFETCH(bool, userAsks);
        publish(QStringLiteral("/client/latest-version"), latest);
        if (!ignored.isEmpty()) {
            // The setting has to be stored before the manager is constructed, because the first
            // check starts there.
            QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"))
                .setValue(QStringLiteral("ignoredVersion"), ignored);
        }
        BoxAnswerer answerer;
        UpdateManager manager(config(ecPublicKey_), nullptr);
        QCOMPARE(manager.checkInterval(), 3'600'000);
        QVERIFY(manager.inProgress());
        QVERIFY(settle(manager));
        QCOMPARE(answerer.seen.size(), hourlyAsks ? 1 : 0);
        // The answerer's default closes the box without a button, which must not count as
        // ignoring. For 1.11.2 the first check therefore shows one box and this one brings the
        // total to two.
        manager.checkForUpdates(true);
        QVERIFY(settle(manager));
        QCOMPARE(answerer.seen.size(), (hourlyAsks ? 1 : 0) + (userAsks ? 1 : 0));
        for (const auto& seen : answerer.seen) {
            QCOMPARE(seen.title, QStringLiteral("Tindrel"));
            QCOMPARE(seen.text, question(QString::fromLatin1(latest)));
        }
    }

    void ignoreIsRemembered() {
        publish(QStringLiteral("/client/latest-version"), "1.12.0");
        {
            BoxAnswerer answerer;
            answerer.answers = {QMessageBox::Ignore};
            UpdateManager manager(config(ecPublicKey_), nullptr);
            QVERIFY(settle(manager));
            QCOMPARE(answerer.seen.size(), 1);
            QCOMPARE((QList<uint>{manager.ignoredVersion()[0], manager.ignoredVersion()[1], manager.ignoredVersion()[2]}),
                     (QList<uint>{1, 12, 0}));
            manager.checkForUpdates(false);
            QVERIFY(settle(manager));
            QCOMPARE(answerer.seen.size(), 1);
        }
        QCOMPARE(QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"))
                     .value(QStringLiteral("ignoredVersion")).toString(),
                 QStringLiteral("1.12.0"));
        BoxAnswerer answerer;
        UpdateManager restarted(config(ecPublicKey_), nullptr);
        QVERIFY(settle(restarted));
        QCOMPARE(answerer.seen.size(), 0);
    }

    void checkWhileAskingIsDropped() {
        publish(QStringLiteral("/client/latest-version"), "1.11.2");
        BoxAnswerer answerer;
        std::unique_ptr<UpdateManager> manager;
        // The hook has to be in place before the manager exists, so it captures the pointer by
        // reference; the pointer must be set by the time the first box opens.
        answerer.whileOpen = [&] { manager->checkForUpdates(true); };
        manager = std::make_unique<UpdateManager>(config(ecPublicKey_), nullptr);
        QVERIFY(settle(*manager));
        // A second box would open from the check asked for while the first was open, right after
        // it: 200 ms show it on an idle machine; load can only hide it, never fail a correct run.
        QTest::qWait(200);
        QCOMPARE(answerer.seen.size(), 1);
    }

    void oldPackagesArePurgedAtStart() {
        QDir().mkpath(dataFolder_ + QStringLiteral("/folder.pkg"));
        for (const char* name : {"Tindrel-1.11.0.pkg", "old.PKG", "notes.txt"}) {
            QFile file(dataFolder_ + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The checks follow with no event loop in between, so the purge must be complete when the
        // constructor returns. It matches the extension regardless of case and removes files only,
        // which is why folder.pkg survives.
        UpdateManager manager(config(ecPublicKey_), nullptr);
        QVERIFY(!QFile::exists(dataFolder_ + QStringLiteral("/Tindrel-1.11.0.pkg")));
        QVERIFY(!QFile::exists(dataFolder_ + QStringLiteral("/old.PKG")));
        QVERIFY(QFile::exists(dataFolder_ + QStringLiteral("/notes.txt")));
        QVERIFY(QDir(dataFolder_ + QStringLiteral("/folder.pkg")).exists());
        QVERIFY(settle(manager));
    }

    void defaultDataFolderIsTheAppsLocalData() {
        // An empty data folder in the config selects the default location. No version is published
        // here, so the check ends without a box.
        UpdateManager manager(UpdateManager::Config{base_, {}, QStringLiteral("1.11.1"), {}}, nullptr);
        QCOMPARE(manager.dataFolder(), QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Quendal Inc./Tindrel"));
        QVERIFY(settle(manager));
    }

    void failedDownloadAllowsTheNextCheck() {
        publish(QStringLiteral("/client/latest-version"), "1.11.2");
        BoxAnswerer answerer;
        // No package is published, so accepting the first question leads to a failed download: Yes
        // answers the question, Ok the error, and -1 closes the question that the next check
        // opens.
        answerer.answers = {QMessageBox::Yes, QMessageBox::Ok, -1};
        UpdateManager manager(config(ecPublicKey_), nullptr);
        QVERIFY(settle(manager));
        QCOMPARE(answerer.seen.size(), 2);
        QCOMPARE(answerer.seen[1].icon, QMessageBox::Critical);
        QCOMPARE(answerer.seen[1].title, QStringLiteral("Tindrel"));
        QVERIFY2(answerer.seen[1].text.contains(QStringLiteral("/updates/client/Tindrel-1.11.2.pkg")),
                 qPrintable(answerer.seen[1].text));
        // An automatic check is used on purpose: it shows that a failed download neither blocks
        // later checks nor marks the version as ignored.
        manager.checkForUpdates(false);
        QVERIFY(settle(manager));
        QCOMPARE(answerer.seen.size(), 3);
        QCOMPARE(answerer.seen[2].text, question(QStringLiteral("1.11.2")));
    }

    void verifiedPackageIsOpened_data() {
        QTest::addColumn<QString>("keyKind");
        QTest::newRow("P-256") << "ec";
        QTest::newRow("Ed25519") << "ed";
    }

    void verifiedPackageIsOpened() {
        QFETCH(QString, keyKind);
        const bool ec = keyKind == QLatin1String("ec");
        const QByteArray package(300000, 'p');
        publish(QStringLiteral("/client/latest-version"), "1.11.2");
        publish(QStringLiteral("/client/Tindrel-1.11.2.pkg"), package);
        QVERIFY(sign(ec ? ecPrivateKey_ : edPrivateKey_,
                     web_.filePath(QStringLiteral("updates/client/Tindrel-1.11.2.pkg")), ec));
        UrlSink sink;
        // Registered before the manager starts, so the package is handed to the sink and not to
        // the desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        BoxAnswerer answerer;
        answerer.answers = {QMessageBox::Yes};
        UpdateManager manager(config(ec ? ecPublicKey_ : edPublicKey_), nullptr);
        QVERIFY(QTest::qWaitFor([&] { return !sink.urls.isEmpty(); }, 10000));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        const QString saved = dataFolder_ + QStringLiteral("/Tindrel-1.11.2.pkg");
        QCOMPARE(sink.urls, QList<QUrl>{QUrl::fromLocalFile(saved)});
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), package);
        QCOMPARE(answerer.seen.size(), 1);
        // Done: no further check in this process.
        QVERIFY(manager.inProgress());
        manager.checkForUpdates(true);
        // A check would open its box within milliseconds (200 ms; load can only hide it).
        QTest::qWait(200);
        QCOMPARE(answerer.seen.size(), 1);
        // The progress dialog showed the download.
        QProgressDialog* dialog = nullptr;
        // All widgets are searched, not just visible ones, because the dialog may already be
        // hidden when the download has ended.
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* candidate = qobject_cast<QProgressDialog*>(widget)) {
                dialog = candidate;
            }
        }
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Tindrel"));
        QCOMPARE(dialog->labelText(), QStringLiteral("Downloading update..."));
        // A progress dialog that resets itself on completion goes back to -1, otherwise it stays
        // at the maximum; both mean the download ran to its end.
        QCOMPARE(dialog->value() == -1 || dialog->value() == dialog->maximum(), true);
    }

    void unverifiedPackageIsNotOpened_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("wrong key") << "wrong key";
        QTest::newRow("tampered package") << "tampered";
        QTest::newRow("no signature") << "no signature";
        QTest::newRow("no key built in") << "no key";
    }

    void unverifiedPackageIsNotOpened() {
        QFETCH(QString, fault);
        publish(QStringLiteral("/client/latest-version"), "1.11.2");
        publish(QStringLiteral("/client/Tindrel-1.11.2.pkg"), QByteArray(1000, 'p'));
        const QString packagePath = web_.filePath(QStringLiteral("updates/client/Tindrel-1.11.2.pkg"));
        if (fault != QLatin1String("no signature")) {
            // The wrong-key case signs with Ed25519 while the manager holds the P-256 key. The
            // other signed cases get a signature that matches the package at this point.
            QVERIFY(sign(fault == QLatin1String("wrong key") ? edPrivateKey_ : ecPrivateKey_, packagePath,
                         fault != QLatin1String("wrong key")));
        }
        if (fault == QLatin1String("tampered")) {
            // Same length, different bytes, and the earlier signature is kept, so only
            // verification can tell the difference.
            publish(QStringLiteral("/client/Tindrel-1.11.2.pkg"), QByteArray(1000, 'q'));
        }
        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        BoxAnswerer answerer;
        answerer.answers = {QMessageBox::Yes, QMessageBox::Ok};
        UpdateManager manager(config(fault == QLatin1String("no key") ? QByteArray() : ecPublicKey_), nullptr);
        // Waits for the question and then the error box. Unlike after a failed download, the
        // manager is expected to stay in progress here, so settle() would time out.
        QVERIFY(QTest::qWaitFor([&] { return answerer.seen.size() == 2; }, 10000));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(answerer.seen[1].text, QStringLiteral("Failed to launch installer"));
        QCOMPARE(answerer.seen[1].icon, QMessageBox::Critical);
        QVERIFY(sink.urls.isEmpty());
        QVERIFY(manager.inProgress());
    }

    // Each call must return false rather than crash: an empty signature, zero bytes in place of a
    // signature, a key that is not PEM, and an empty key.
    void verifierRejectsUnusableInput() {
        PackageVerifier verifier(ecPublicKey_);
        QVERIFY(!verifier.verify("data", QByteArray()));
        QVERIFY(!verifier.verify("data", QByteArray(72, '\0')));
        QVERIFY(!PackageVerifier("not a key").verify("data", "sig"));
        QVERIFY(!PackageVerifier(QByteArray()).verify("data", "sig"));
    }
};

TINDREL_TEST_MAIN(UpdateManagerTest)
#include "updatemanager_test.moc"
