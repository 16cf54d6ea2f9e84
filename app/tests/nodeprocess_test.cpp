#include "apptest.h"
#include "extensiondriver.h"

#include "nodeprocess.h"
#include "platform_app/desktopintegration.h"
#include "platform_app/extensionprocess.h"
#include "platform_app/systemextension.h"
#include "platform_app/tunnelprovidermanager.h"
#include "tindrel/identity/usermessages.h"
#include "urlopener.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>

#include <dlfcn.h>
#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>

using namespace std::chrono_literals;
using QD::Platform::SystemExtensionManager;
using QD::Platform::VpnPreferences;
using Outcome = SystemExtensionManager::Outcome;

// Lets a QVariant hold the severity, which the data columns and the value<Severity>() reads from
// the signal spies need. It has to stand at global scope and before the first such use.
Q_DECLARE_METATYPE(NodeProcess::Severity)

// Every accept4 of this process passes through here on its way to the C library, so that a test
// can count how often a server tries to take a connection.
namespace {
// Atomic because accept4 may be called from more than one thread. The descriptor test sets it to
// zero right before its wait and reads it right after, so earlier connections do not count.
std::atomic<int> acceptCalls{0};
}

// Works by symbol order: the dynamic linker searches the executable before the shared libraries,
// so a library's call lands here as long as the name, the C linkage and the signature match those
// of the C library.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    using Accept = int (*)(int, sockaddr*, socklen_t*, int);
    // RTLD_NEXT asks for the next accept4 in the search order after this one; an ordinary lookup
    // would find this function again and call it without end. The static keeps the answer, so the
    // lookup is done once.
    static const auto next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept4"));
    // Counted before the call, so that a try that fails for want of a descriptor counts as well.
    ++acceptCalls;
    return next(fd, address, length, flags);
}

namespace {

// The sentences the user is shown where the app has its own.
const QString kNoResponseText = QStringLiteral(
    "The network background service did not respond. Please try again; if this keeps happening, restart your computer.");
// Expected where the content is not a JSON object at all: an array, an empty file or JSON that
// breaks off. An object with the wrong type or without a needed member gets a different message.
const QString kUnreadableInvitationText = QStringLiteral(
    "The file is not a readable invitation. Please choose the invitation file (.tdi) that your network administrator "
    "gave you, or ask for a new one.");

// A string view need not end in a null byte, so its length is passed along with the pointer.
QString fromNode(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// While it runs, whatever this process and the children it starts write to standard output and
// standard error goes into a file instead of the terminal; finish() puts the terminal back and
// returns what was written.
class TerminalCapture {
public:
    // Switches the descriptors 1 and 2 themselves, because these are what child processes inherit.
    // If the temporary file cannot be opened nothing is switched, both saved descriptors stay -1
    // and capturing() tells the caller.
    TerminalCapture() {
        if (!file_.open()) {
            return;
        }
        // Text that still waits in the stdio buffers was meant for the terminal; flushing before
        // the switch keeps it out of the file.
        std::fflush(stdout);
        std::fflush(stderr);
        // dup2 closes the descriptors it replaces, so these two copies are the only way back to
        // the terminal.
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDOUT_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    // Puts the terminal back when a failed check leaves the test early. After an explicit finish()
    // the saved descriptors are -1 and nothing is restored twice.
    ~TerminalCapture() { finish(); }
    bool capturing() const { return savedOut_ >= 0 && savedErr_ >= 0; }
    // May be called more than once: the first call restores the terminal and marks that with -1 in
    // both saved descriptors, and later calls only read the file again.
    QByteArray finish() {
        if (savedOut_ >= 0) {
            // What was printed during the capture must reach the file before descriptors 1 and 2
            // point to the terminal again.
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut_, STDOUT_FILENO);
            ::dup2(savedErr_, STDERR_FILENO);
            ::close(savedOut_);
            ::close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
        // Opened a second time by name, since the redirected descriptors share their file position
        // with file_, and the writes have moved it to the end. A new open starts at the beginning.
        QFile written(file_.fileName());
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    }

private:
    // Removes its file when it is destroyed, so the captured text has to be fetched with finish()
    // while the capture object is still alive.
    QTemporaryFile file_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

}  // namespace

// Receives URLs that the app opens with the desktop's handlers.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // setUrlHandler is given the name "open" and calls it through the meta-object system, so this
    // has to stay a slot with that name and a single QUrl argument.
    void open(const QUrl& url) { urls.append(url); }
};

// QTest runs the private slots as test cases, once for each row where a slot of the same name with
// _data supplies rows, and calls init() before and cleanup() after each run. A failed check
// returns from the slot at once, which is why shared state is restored in those two and not at the
// end of a case.
class NodeProcessTest : public QObject {
    Q_OBJECT

    std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::time_point{} + 1000s};
    // The answer of the proxy query. It is read when the link asks, so a case fills it before it
    // starts the link; init() empties it again.
    QList<QNetworkProxy> proxies_;
    // Path of the script that runs as the extension, found once in initTestCase().
    QString standIn_;

    // Both callbacks capture this object and read its members on each call. A case can therefore
    // change proxies_ or now_ while a link exists, and the link sees the change at its next query.
    NodeProcess::Config config(const QString& program) {
        NodeProcess::Config c;
        c.extensionId = QStringLiteral("test.tindrel.extension");
        c.nodeProgram = program;
        c.proxyQueryUrl = QUrl(QStringLiteral("https://www.tindrel.example/"));
        c.proxyQuery = [this](const QNetworkProxyQuery& query) {
            lastProxyQuery = query.url();
            return proxies_;
        };
        // The clock begins at 1000 s and moves only when a case adds to it. Adding 1500 ms makes a
        // start exactly 1.5 s old, however slow the machine is.
        c.clock = [this] { return now_; };
        return c;
    }

    // A link whose activation has completed.
    std::unique_ptr<NodeProcess> makeActiveLink() {
        // Construction submits the activation, and its completion comes later from the event loop,
        // which the wait below keeps running. If loading is still on after 5 s the result is null,
        // so callers check the pointer before they use it.
        auto link = std::make_unique<NodeProcess>(config(standIn_), nullptr);
        QSignalSpy loading(link.get(), &NodeProcess::systemExtensionLoadingChanged);
        if (!QTest::qWaitFor([&] { return !link->systemExtensionLoading(); }, 5000)) {
            return nullptr;
        }
        return link;
    }

    // Starts the link and connects the stand-in; the proxy lines are left to the caller.
    bool startAndConnect(NodeProcess& link, ExtensionDriver& driver) {
        link.start();
        return driver.waitConnected() && QTest::qWaitFor([&] { return link.connected(); }, 10000);
    }

    static QJsonObject parseLine(const QByteArray& line) {
        return QJsonDocument::fromJson(line).object();
    }

public:
    // Filled by the proxy callback in config() and read by proxiesAreSentOnConnect, to show which
    // address the link asked about.
    QUrl lastProxyQuery;

private slots:
    void initTestCase() {
        // Makes the severity known to Qt's meta-type system at run time, so that QSignalSpy can
        // record it as a signal argument.
        qRegisterMetaType<NodeProcess::Severity>();
        // QFINDTESTDATA gives an empty string when it finds nothing. A failed check in
        // initTestCase() stops the whole run, so no case is tried with an empty program path.
        standIn_ = QFINDTESTDATA("extension_standin.py");
        QVERIFY(!standIn_.isEmpty());
        // Keeps the store inside the isolated folder: the cases write, delete and recreate this
        // file, which must not be the user's own.
        VpnPreferences::setStorePath(AppTest::isolateFolders().filePath(QStringLiteral("vpn.json")));
    }

    void init() {
        // The manager is one object for the whole process. Outcomes scripted by one case, or
        // approvals it left waiting, must not reach the next one.
        SystemExtensionManager::sharedManager().reset();
        // The stand-in runs where the tests find it: only the installation tests ask for more.
        SystemExtensionManager::sharedManager().setInstallRequirements(
            QD::Platform::ExtensionInstallCheck::Requirements{false, false, QString()});
        VpnPreferences::reset();
        // Configurations are kept in this file from one start to the next. A case that expects
        // exactly one new configuration holds only if the store is absent when it begins.
        QFile::remove(VpnPreferences::storePath());
        proxies_.clear();
        now_ = std::chrono::steady_clock::time_point{} + 1000s;
    }

    void cleanup() {
        // The extension belongs to a process-wide object and not to the link, so it is ended here
        // by name. This also runs after a failed case, which may have left its extension running.
        QD::Platform::ExtensionProcess::instance().stop();
    }

    // Each block has a link of its own, gone at the end of the block. Outcomes are scripted before
    // the link is constructed, because construction already submits the activation; the first and
    // the last block script none.
    void activationOutcomes() {
        auto& manager = SystemExtensionManager::sharedManager();
        {
            NodeProcess link(config(standIn_), nullptr);
            QVERIFY(link.systemExtensionLoading());
            // Created after the link and still in time: the completion arrives from the event
            // loop, which has not run since the construction.
            QSignalSpy changed(&link, &NodeProcess::systemExtensionLoadingChanged);
            QVERIFY(changed.wait(5000));
            QCOMPARE(changed.first().first().toBool(), false);
        }
        {
            // Approval by the user: loading stays on without an error until the user approves.
            manager.scriptOutcomes({Outcome{Outcome::Kind::NeedsApproval, {}, {}, {}, {}, {}}});
            NodeProcess link(config(standIn_), nullptr);
            QSignalSpy errors(&link, &NodeProcess::error);
            QTRY_COMPARE_WITH_TIMEOUT(manager.pendingApprovals(), 1, 5000);
            // An error would come with the outcome, already delivered (50 ms; load only hides it).
            QTest::qWait(50);
            QVERIFY(link.systemExtensionLoading());
            QCOMPARE(errors.size(), 0);
            manager.approvePending();
            QTRY_VERIFY_WITH_TIMEOUT(!link.systemExtensionLoading(), 5000);
        }
        {
            // Waiting for a reboot is reported as Critical, and loading stays on, since the
            // activation has not completed.
            manager.scriptOutcomes({Outcome{Outcome::Kind::CompleteAfterReboot, {}, {}, {}, {}, {}}});
            NodeProcess link(config(standIn_), nullptr);
            QSignalSpy errors(&link, &NodeProcess::error);
            QVERIFY(errors.wait(5000));
            QCOMPARE(errors.first().at(0).value<NodeProcess::Severity>(), NodeProcess::Critical);
            QCOMPARE(errors.first().at(1).toString(),
                     QStringLiteral("System extension will be activated after the next reboot"));
            QVERIFY(link.systemExtensionLoading());
        }
        {
            // The reason given with the outcome is added to a fixed opening, so "denied" is shown
            // as "Failed to load system extension: denied". A failure does not end the loading
            // state.
            manager.scriptOutcomes({Outcome{Outcome::Kind::Fail, QStringLiteral("denied"), {}, {}, {}, {}}});
            NodeProcess link(config(standIn_), nullptr);
            QSignalSpy errors(&link, &NodeProcess::error);
            QVERIFY(errors.wait(5000));
            QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Failed to load system extension: denied"));
            QVERIFY(link.systemExtensionLoading());
        }
        {
            // A newer extension replaces the installed one.
            manager.scriptOutcomes({Outcome{Outcome::Kind::Replace, {}, QStringLiteral("1.0.0"),
                                            QStringLiteral("1.11.1"), {}, {}}});
            NodeProcess link(config(standIn_), nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(!link.systemExtensionLoading(), 5000);
        }
        {
            // The real check: until the program is installed the activation waits, without an
            // error, with what is missing as its hint; opening the security preferences looks again.
            const QString folder = AppTest::isolateFolders().filePath(QStringLiteral("later"));
            const QString program = folder + QStringLiteral("/td-vodov");
            // A program left there by an earlier run would change the first hint; "is not
            // installed" needs the path to be absent.
            QDir(folder).removeRecursively();
            NodeProcess link(config(program), nullptr);
            QSignalSpy errors(&link, &NodeProcess::error);
            QSignalSpy hints(&link, &NodeProcess::systemExtensionHintChanged);
            QTRY_COMPARE_WITH_TIMEOUT(manager.pendingApprovals(), 1, 5000);
            QVERIFY(link.systemExtensionLoading());
            QCOMPARE(hints.size(), 1);
            QVERIFY2(link.systemExtensionHint().startsWith(QStringLiteral("The node program %1 is not installed").arg(program)),
                     qPrintable(link.systemExtensionHint()));

            // Nothing changed: still waiting, and the hint stays.
            link.openMacOSPrivacyPreferences();
            // A change would follow the call in the events it queued (50 ms; load only hides it).
            QTest::qWait(50);
            QVERIFY(link.systemExtensionLoading());
            QCOMPARE(hints.size(), 1);

            // Something else missing now: a new hint.
            QVERIFY(QDir().mkpath(folder));
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            // The file now exists but has no execute bit, which moves the hint on from "is not
            // installed" to "is not a program that you can run".
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            link.openMacOSPrivacyPreferences();
            QTRY_COMPARE_WITH_TIMEOUT(hints.size(), 2, 5000);
            QVERIFY2(link.systemExtensionHint().startsWith(QStringLiteral("%1 is not a program that you can run").arg(program)),
                     qPrintable(link.systemExtensionHint()));
            QVERIFY(link.systemExtensionLoading());

            // Fixed: the activation completes and the hint goes.
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            link.openMacOSPrivacyPreferences();
            QTRY_VERIFY_WITH_TIMEOUT(!link.systemExtensionLoading(), 5000);
            QCOMPARE(link.systemExtensionHint(), QString());
            // The preferences were opened three times while one request was waiting. Had any of
            // those looks added a request instead of checking the waiting one again, it would
            // still be counted here.
            QCOMPARE(manager.pendingApprovals(), 0);
            QCOMPARE(errors.size(), 0);
        }
    }

    // What keeps the extension's program from running as the node needs, as the activation
    // checks it: owned by root and changeable by nobody else (with every folder above it), with
    // cap_net_admin in its permitted and effective sets, and the tunnel device open.
    void installCheck_data() {
        QTest::addColumn<int>("fileMode");  // -1: no file
        QTest::addColumn<uint>("owner");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("capabilities");  // empty: none
        QTest::addColumn<bool>("viaLink");           // the path is a link to the program in a safe folder
        QTest::addColumn<bool>("tunnelMissing");
        QTest::addColumn<int>("expected");  // -1: no problem, else the kind
        using Kind = QD::Platform::ExtensionInstallCheck::Problem::Kind;
        // In this notation e stands for the effective and p for the permitted set. The row "only
        // permitted" leaves out the e, and "another capability" keeps both sets but names a
        // different capability.
        const QString netAdmin = QStringLiteral("cap_net_admin=ep");
        // Everything as it should be. The rows below start from this one and depart from it in the
        // point they are named after, so the kind they expect can be traced to that point.
        QTest::newRow("installed") << 0755 << 0u << 0755 << netAdmin << false << false << -1;
        QTest::newRow("missing") << -1 << 0u << 0755 << QString() << false << false << int(Kind::Missing);
        QTest::newRow("not executable") << 0644 << 0u << 0755 << netAdmin << false << false << int(Kind::NotExecutable);
        QTest::newRow("owned by a user") << 0755 << 65534u << 0755 << netAdmin << false << false << int(Kind::NotRootOwned);
        QTest::newRow("group may write") << 0775 << 0u << 0755 << netAdmin << false << false << int(Kind::Writable);
        QTest::newRow("others may write") << 0757 << 0u << 0755 << netAdmin << false << false << int(Kind::Writable);
        QTest::newRow("open folder") << 0755 << 0u << 0777 << netAdmin << false << false << int(Kind::UnsafeFolder);
        // In a folder with the sticky bit, users who may write there still cannot remove or rename
        // a file that belongs to somebody else. The program cannot be swapped, so there is no
        // problem to report.
        QTest::newRow("sticky open folder") << 0755 << 0u << 01777 << netAdmin << false << false << -1;
        // The program itself lies in the closed folder, but the link to it could be replaced in
        // the open one. The folders on the path as given therefore count, not just those of the
        // file it leads to.
        QTest::newRow("link in an open folder") << 0755 << 0u << 0777 << netAdmin << true << false << int(Kind::UnsafeFolder);
        QTest::newRow("no capability") << 0755 << 0u << 0755 << QString() << false << false << int(Kind::NoCapability);
        QTest::newRow("only permitted") << 0755 << 0u << 0755 << QStringLiteral("cap_net_admin=p") << false << false
                                        << int(Kind::NoCapability);
        QTest::newRow("another capability") << 0755 << 0u << 0755 << QStringLiteral("cap_net_raw=ep") << false << false
                                            << int(Kind::NoCapability);
        QTest::newRow("no tunnel device") << 0755 << 0u << 0755 << netAdmin << false << true << int(Kind::NoTunnelDevice);
    }

    void installCheck() {
        QFETCH(int, fileMode);
        QFETCH(uint, owner);
        QFETCH(int, folderMode);
        QFETCH(QString, capabilities);
        QFETCH(bool, viaLink);
        QFETCH(bool, tunnelMissing);
        QFETCH(int, expected);
        if (::geteuid() != 0) {
            QSKIP("Needs root: the program is given to root and other users, and gets file capabilities");
        }
        const QString base = AppTest::isolateFolders().filePath(QStringLiteral("install"));
        QDir(base).removeRecursively();
        const QString safe = base + QStringLiteral("/safe");
        const QString folder = base + QStringLiteral("/folder");
        QVERIFY(QDir().mkpath(safe) && QDir().mkpath(folder));
        // mkpath leaves the modes to the umask. Setting them here keeps a loose umask from making
        // one of the upper folders the problem that the check finds first.
        QCOMPARE(::chmod(QFile::encodeName(base).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(safe).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(folderMode)), 0);
        // The program in the folder under test, or there as a link to it in a safe folder.
        const QString program = folder + QStringLiteral("/td-vodov");
        const QString file = viaLink ? safe + QStringLiteral("/td-vodov") : program;
        if (fileMode >= 0) {
            QVERIFY(QFile::copy(standIn_, file));
            // The order matters: changing the owner of a file drops its capabilities, so they are
            // set last, after the owner and the mode.
            QCOMPARE(::chown(QFile::encodeName(file).constData(), owner, 0), 0);
            QCOMPARE(::chmod(QFile::encodeName(file).constData(), static_cast<mode_t>(fileMode)), 0);
            if (!capabilities.isEmpty()) {
                cap_t caps = cap_from_text(capabilities.toLatin1().constData());
                QVERIFY(caps);
                QCOMPARE(cap_set_file(QFile::encodeName(file).constData(), caps), 0);
                cap_free(caps);
            }
            if (viaLink) {
                QVERIFY(QFile::link(file, program));
            }
        }
        // Left at their defaults, unlike the loosened ones that init() gives to the manager, so
        // that ownership and the capability are really demanded.
        QD::Platform::ExtensionInstallCheck::Requirements requirements;
        // /dev/null takes the place of the tunnel device: it is there and open to everyone, which
        // makes the result independent of whether this machine has a tunnel device.
        requirements.tunnelDevice = tunnelMissing ? base + QStringLiteral("/no-tun") : QStringLiteral("/dev/null");
        const auto problem = QD::Platform::ExtensionInstallCheck::check(program, requirements);
        QVERIFY2((problem ? int(problem->kind) : -1) == expected, problem ? qPrintable(problem->text) : "no problem");
        if (problem) {
            // The text names what it is about and, but for the folder, how to fix it.
            QVERIFY2(problem->text.contains(problem->path), qPrintable(problem->text));
            using Kind = QD::Platform::ExtensionInstallCheck::Problem::Kind;
            if (problem->kind == Kind::UnsafeFolder) {
                // The row with the link shows the rule: the path named is the open folder that
                // holds the link, not the closed one that holds the file.
                QCOMPARE(problem->path, folder);
            } else if (problem->kind != Kind::NoTunnelDevice) {
                // Expected also where only the owner is wrong, since a change of owner drops the
                // file's capabilities and they have to be set again. The command names the path
                // that was checked, even if that is a link.
                QVERIFY2(problem->commands.contains(QStringLiteral("setcap cap_net_admin=ep %1").arg(program)),
                         qPrintable(problem->commands.join(QLatin1Char('\n'))));
            } else {
                QCOMPARE(problem->commands, QStringList{QStringLiteral("chmod 0666 %1").arg(problem->path)});
            }
        }
        // Without the capability requirement, as for a child of root, only the capability rows pass.
        requirements.capability = false;
        const auto asRoot = QD::Platform::ExtensionInstallCheck::check(program, requirements);
        // Asserted only for the three rows that expect NoCapability. For the others the second
        // result is not compared.
        if (problem && problem->kind == QD::Platform::ExtensionInstallCheck::Problem::Kind::NoCapability) {
            QVERIFY(!asRoot);
        }
    }

    // The extension ends before it has connected (as the node does when it cannot open its tunnel
    // device): a Critical error with its exit status and the last line it wrote, once.
    void extensionEndingBeforeItConnects_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("expected");
        const QString stopped = QStringLiteral("Background service stopped before it connected (exit status %1)");
        QTest::newRow("tunnel device")
            << QByteArray("3")
            << QByteArray("Failed to open the tunnel interface: Failed to open /dev/net/tun: Permission denied\n")
            << stopped.arg(3) + QStringLiteral(": Failed to open the tunnel interface: Failed to open /dev/net/tun: Permission denied");
        // The empty lines at the end are passed over, so "second" is the last line. The escape
        // bytes do not reach the message: the one after the blank leaves just that one blank, and
        // the one between "bold" and "[0m" turns into a blank.
        QTest::newRow("last of several lines") << QByteArray("1") << QByteArray("first\nsecond \x1b[1mbold\x1b[0m\n\n\n")
                                               << stopped.arg(1) + QStringLiteral(": second [1mbold [0m");
        // Output that ends without a line feed still counts as a line, so "cut short" is reported
        // and not "done" before it.
        QTest::newRow("line without a line feed") << QByteArray("4") << QByteArray("done\ncut short")
                                                  << stopped.arg(4) + QStringLiteral(": cut short");
        // Of the 3000 characters 1000 are kept. The limit applies to the extension's line alone;
        // the opening with the exit status comes on top.
        QTest::newRow("long line is cut") << QByteArray("5") << QByteArray(3000, 'x') + "\n"
                                          << stopped.arg(5) + QStringLiteral(": ") + QString(1000, QLatin1Char('x'));
        QTest::newRow("nothing written") << QByteArray("2") << QByteArray() << stopped.arg(2);
        // A crash has no exit status to show, so the sentence has a different opening and no
        // number.
        QTest::newRow("crash") << QByteArray("abort") << QByteArray("about to fail\n")
                               << QStringLiteral("Background service crashed before it connected: about to fail");
    }

    void extensionEndingBeforeItConnects() {
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, output);
        QFETCH(QString, expected);
        auto link = makeActiveLink();
        QVERIFY(link);
        qputenv("TINDREL_TEST_STANDIN_FAIL", output);
        qputenv("TINDREL_TEST_STANDIN_STATUS", status);
        QSignalSpy errors(link.get(), &NodeProcess::error);
        // The activation made at construction is already in this number. The check further down
        // looks for one more than this, so it does not depend on how many there were.
        const int submitted = SystemExtensionManager::sharedManager().submittedCount();
        link->start();
        const bool reported = errors.wait(10000);
        qunsetenv("TINDREL_TEST_STANDIN_FAIL");
        qunsetenv("TINDREL_TEST_STANDIN_STATUS");
        QVERIFY(reported);
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Critical);
        QCOMPARE(errors[0][1].toString(), expected);
        // A second report would come from the same failure right after the first: 200 ms show it on
        // an idle machine; load can only hide it, never fail a correct run.
        QVERIFY(!errors.wait(200));
        QVERIFY(!link->connected());
        // The activation is checked again.
        QCOMPARE(SystemExtensionManager::sharedManager().submittedCount(), submitted + 1);
        QTRY_VERIFY_WITH_TIMEOUT(!link->systemExtensionLoading(), 5000);

        // Starting again works.
        ExtensionDriver driver;
        // The same link is used again after its failure. The count of errors stays at 1, so the
        // second start reports nothing.
        QVERIFY(startAndConnect(*link, driver));
        QCOMPARE(errors.size(), 1);
    }

    // An extension that is started but sends nothing (whether it connected or not) does not
    // leave the link waiting for ever: after the start timeout it is ended and reported like one
    // that ended by itself. One that speaks in time is not.
    void silentExtensionTimesOut_data() {
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("speaks");
        QTest::addColumn<int>("timeoutMs");
        // Long enough for the stand-in (a Python program) to start and connect.
        QTest::newRow("connects, says nothing") << true << false << 2000;
        QTest::newRow("never connects") << false << false << 300;
        QTest::newRow("speaks in time") << true << true << 2000;
    }

    void silentExtensionTimesOut() {
        QFETCH(bool, connects);
        QFETCH(bool, speaks);
        QFETCH(int, timeoutMs);
        // Set up by hand instead of with makeActiveLink(), which offers no way to shorten the
        // start timeout.
        NodeProcess::Config quick = config(standIn_);
        quick.startTimeout = std::chrono::milliseconds(timeoutMs);
        NodeProcess link(quick, nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!link.systemExtensionLoading(), 5000);
        QSignalSpy errors(&link, &NodeProcess::error);
        if (!connects) {
            qputenv("TINDREL_TEST_STANDIN_HANG", "unconnected");
        }
        ExtensionDriver driver;
        link.start();
        qunsetenv("TINDREL_TEST_STANDIN_HANG");
        if (connects) {
            QVERIFY(driver.waitConnected());
            QTRY_VERIFY_WITH_TIMEOUT(link.connected(), 5000);
            if (speaks) {
                // One complete line is enough to count as speaking. After it the start timeout
                // must not end this run any more.
                driver.sendCommand(QStringLiteral("log_filename"), QJsonObject{{QStringLiteral("filename"), QString()}});
            }
        }
        if (speaks) {
            // A start timer left running would fire timeoutMs after the start, before this wait
            // ends: 500 ms more show it on an idle machine; load can only hide it, never fail a
            // correct run.
            QTest::qWait(timeoutMs + 500);
            QCOMPARE(errors.size(), 0);
            QVERIFY(link.connected());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Critical);
        QCOMPARE(errors[0][1].toString(), kNoResponseText);
        QVERIFY(!link.connected());
        // processId() is 0 when no extension is running: the timeout has to end the process and
        // not just report it.
        QTRY_COMPARE_WITH_TIMEOUT(QD::Platform::ExtensionProcess::instance().processId(), 0, 5000);
        if (connects) {
            QVERIFY(driver.waitClosed());
        }
        // A second report would come from the same end right after the first (100 ms; load only
        // hides it).
        QTest::qWait(100);
        QCOMPARE(errors.size(), 1);
    }

    // Once the extension has connected, its end shows as the link closing; after stop, not at all.
    void extensionEndingAfterItConnects() {
        auto link = makeActiveLink();
        QVERIFY(link);
        // Lives through both blocks, so the errors of the two runs add up: still 0 after the
        // stopped run, then 1 after the one that closed by itself.
        QSignalSpy errors(link.get(), &NodeProcess::error);
        {
            ExtensionDriver driver;
            QVERIFY(startAndConnect(*link, driver));
            // The app asks for this end itself, so the closing connection that follows must not be
            // taken for a failure.
            link->stop();
            QVERIFY(driver.waitClosed());
            QTRY_COMPARE_WITH_TIMEOUT(QD::Platform::ExtensionProcess::instance().processId(), 0, 5000);
            // An error would come with the closed connection, already seen (100 ms; load only
            // hides it).
            QTest::qWait(100);
            QCOMPARE(errors.size(), 0);
        }
        {
            ExtensionDriver driver;
            QVERIFY(startAndConnect(*link, driver));
            // Here the end comes from the other side. The link has not called stop(), so it must
            // report the close, and it must do so once although both the connection and the
            // process end.
            driver.close();
            QTRY_COMPARE_WITH_TIMEOUT(QD::Platform::ExtensionProcess::instance().processId(), 0, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
            // A second report would come from the same close right after the first (100 ms; load
            // only hides it).
            QTest::qWait(100);
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors[0][1].toString(), QStringLiteral("Background service closed unexpectedly"));
        }
    }

    // A line longer than the extension itself accepts ends the link; one of that length passes.
    void overlongLineEndsTheLink() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        QSignalSpy errors(link.get(), &NodeProcess::error);
        const QByteArray head = "{\"cmd\":\"auth_status\",\"args\":{\"message\":\"";
        const QByteArray tail = "\"}}";
        // The filler takes what the head and the tail leave of the limit: 1048576 - 40 - 3 =
        // 1048533 characters. The line feed is added when sending and does not count towards the
        // limit.
        const QByteArray longest = head + QByteArray(NodeProcess::kMaxLineLength - head.size() - tail.size(), 'm') + tail;
        QCOMPARE(longest.size(), NodeProcess::kMaxLineLength);
        driver.send(longest + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QCOMPARE(received[0][1].toJsonObject().value(QLatin1String("message")).toString().size(),
                 NodeProcess::kMaxLineLength - head.size() - tail.size());

        // Moves the clock past the first seconds after the start, in which a failure is Critical,
        // so that the severity expected below is Error.
        now_ += 3s;
        // No line feed follows, so the link has to judge by the length alone. These bytes just
        // reach the limit and are still allowed; the single byte sent next is the one too many.
        driver.send(QByteArray(NodeProcess::kMaxLineLength, 'z'));
        driver.send("z");
        QVERIFY(driver.waitClosed());
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Error);
        QCOMPARE(errors[0][1].toString(), QStringLiteral("Background service sent a line longer than 1048576 bytes"));
        QVERIFY(!link->connected());
        // Still only the longest allowed line: nothing of the one that was too long is passed on
        // as a command.
        QCOMPARE(received.size(), 1);
    }

    void linkDestroyedBeforeActivationCompletes() {
        auto link = std::make_unique<NodeProcess>(config(standIn_), nullptr);
        // No event has run since the construction, so the activation is still under way when the
        // link goes.
        link.reset();
        // The completion finds no object and does nothing: it comes in the events the start
        // queued, which 50 ms run on an idle machine; load can only hide a fault, never fail this.
        QTest::qWait(50);
    }

    void proxiesAreSentOnConnect() {
        auto link = makeActiveLink();
        QVERIFY(link);
        // Two of these four are passed on: the link takes the HTTP proxies, in the order given,
        // and leaves out the SOCKS entry and the one that means no proxy.
        proxies_ = {
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy-one.example"), 3128,
                          QStringLiteral("alice"), QStringLiteral("secret")),
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("socks.example"), 1080),
            QNetworkProxy(QNetworkProxy::NoProxy),
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy-two.example"), 8080,
                          QStringLiteral("bob"), QString()),
        };
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        // The lines can be compared byte for byte because QJsonObject keeps its keys sorted:
        // "args" comes before "cmd", and "hostname" before "password", "port" and "user".
        QCOMPARE(driver.readLine(),
                 QByteArray(R"({"args":{"hostname":"proxy-one.example","password":"secret","port":3128,"user":"alice"},"cmd":"proxy_settings"})"
                            "\n"));
        // The second proxy has a user name but an empty password. Neither is sent: a user name
        // goes out only together with a password.
        QCOMPARE(driver.readLine(),
                 QByteArray(R"({"args":{"hostname":"proxy-two.example","port":8080},"cmd":"proxy_settings"})" "\n"));
        QVERIFY(driver.quietFor(100));
        QCOMPARE(lastProxyQuery, QUrl(QStringLiteral("https://www.tindrel.example/")));
    }

    void commandsAreWrittenAsOneLine() {
        auto link = makeActiveLink();
        QVERIFY(link);
        // Sent before there is a connection, so it is dropped and not kept for later. That shows
        // below, where this command is read once although it is sent twice. No proxy line comes
        // first, because init() has emptied the proxy list.
        link->sendCommand(QStringLiteral("auth_method"), {{QStringLiteral("method"), QStringLiteral("fido")}});
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        link->sendCommand(QStringLiteral("auth_method"), {{QStringLiteral("method"), QStringLiteral("fido")}});
        link->sendCommand(QStringLiteral("start_orchestrator_session"));
        // The line feed inside the PIN must not end the command's line. JSON writes it as a
        // backslash and an n, so the reader still finds one command on one line.
        link->sendCommand(QStringLiteral("fido_pin"), {{QStringLiteral("pin"), QStringLiteral("12\n34")}});
        QCOMPARE(driver.readLine(), QByteArray(R"({"args":{"method":"fido"},"cmd":"auth_method"})" "\n"));
        QCOMPARE(driver.readLine(), QByteArray(R"({"args":{},"cmd":"start_orchestrator_session"})" "\n"));
        QCOMPARE(driver.readLine(), QByteArray(R"({"args":{"pin":"12\n34"},"cmd":"fido_pin"})" "\n"));
        QVERIFY(driver.quietFor(100));
    }

    void linesAreAssembledAndDispatchedInOrder() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        // The first command comes in two pieces, cut inside the word "Waiting". A TCP connection
        // does not keep the bounds of single writes, so the link has to hold the first piece until
        // the line feed arrives.
        driver.send(R"({"cmd":"auth_status","args":{"message":"Wai)");
        // Half a line must not be taken for a command: one that was would be received within
        // milliseconds; 200 ms show it on an idle machine, and load can only hide it.
        QVERIFY(!received.wait(200));
        // Finishes the first line, brings the second one whole and begins the third. Two commands
        // may come out of this, and the rest has to wait.
        driver.send(R"(ting"}})" "\n" R"({"cmd":"fido_get_pin","args":{}})" "\n" R"({"cmd":"app_session",)");
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
        QCOMPARE(received[0][0].toString(), QStringLiteral("auth_status"));
        QCOMPARE(received[0][1].toJsonObject().value(QLatin1String("message")).toString(), QStringLiteral("Waiting"));
        QCOMPARE(received[1][0].toString(), QStringLiteral("fido_get_pin"));
        driver.send(R"("args":{"session_id":"abc"}})" "\n" "not json\n" R"({"cmd":"select_auth_method","args":[1]})" "\n");
        // Two commands from before and three from this piece: the third line now complete, the one
        // that is not JSON, and the one whose arguments are an array. A line that cannot be read
        // does not stop the lines after it.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 5, 5000);
        QCOMPARE(received[2][0].toString(), QStringLiteral("app_session"));
        // A line that is not a JSON object reaches the user interface with an empty name.
        QCOMPARE(received[3][0].toString(), QString());
        QVERIFY(received[3][1].toJsonObject().isEmpty());
        // Arguments that are not an object arrive empty.
        QCOMPARE(received[4][0].toString(), QStringLiteral("select_auth_method"));
        QVERIFY(received[4][1].toJsonObject().isEmpty());

        // Long enough that it may arrive in several reads; all 20000 characters have to come
        // through.
        const QByteArray longMessage(20000, 'x');
        driver.sendCommand(QStringLiteral("auth_status"), QJsonObject{{QStringLiteral("message"), QString::fromLatin1(longMessage)}});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 6, 5000);
        QCOMPARE(received[5][1].toJsonObject().value(QLatin1String("message")).toString().size(), 20000);
    }

    // The rows fix where Critical ends: 1500 ms after the start a failure is still Critical, at
    // 2000 ms it is already an Error. The rule is the same whether the extension reports the
    // failure or the connection just closes.
    void criticalSeverityFollowsTheStartTime_data() {
        QTest::addColumn<int>("afterStartMs");
        QTest::addColumn<bool>("viaClose");
        QTest::addColumn<NodeProcess::Severity>("severity");
        QTest::newRow("critical after 1.5 s") << 1500 << false << NodeProcess::Critical;
        QTest::newRow("critical after 3 s") << 3000 << false << NodeProcess::Error;
        QTest::newRow("closed after 1.5 s") << 1500 << true << NodeProcess::Critical;
        QTest::newRow("closed after 3 s") << 3000 << true << NodeProcess::Error;
        QTest::newRow("closed after 2 s") << 2000 << true << NodeProcess::Error;
    }

    void criticalSeverityFollowsTheStartTime() {
        QFETCH(int, afterStartMs);
        QFETCH(bool, viaClose);
        QFETCH(NodeProcess::Severity, severity);
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        // Turned on by hand so that both branches have something to watch: an unexpected close
        // leaves the flag as it is, while a "critical" command clears it.
        link->setOrchestratorAccess(true);
        QSignalSpy errors(link.get(), &NodeProcess::error);
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        QSignalSpy loading(link.get(), &NodeProcess::systemExtensionLoadingChanged);
        QSignalSpy access(link.get(), &NodeProcess::orchestratorAccessChanged);
        // The link was started before this, at the old time, so moving the clock now gives that
        // start the age the row asks for without waiting.
        now_ += std::chrono::milliseconds(afterStartMs);
        const int submitted = SystemExtensionManager::sharedManager().submittedCount();
        if (viaClose) {
            driver.close();
            QVERIFY(errors.wait(5000));
            QCOMPARE(errors[0][1].toString(), QStringLiteral("Background service closed unexpectedly"));
            // The extension is activated again.
            QCOMPARE(SystemExtensionManager::sharedManager().submittedCount(), submitted + 1);
            QVERIFY(link->systemExtensionLoading());
            QCOMPARE(loading.size(), 1);
            // The status flags stay as they were.
            QVERIFY(link->orchestratorAccess());
        } else {
            // Lines after "critical" are not read.
            driver.send(R"({"cmd":"critical","args":{"message":"Key vanished"}})" "\n"
                        R"({"cmd":"auth_status","args":{"message":"late"}})" "\n");
            QVERIFY(errors.wait(5000));
            QCOMPARE(errors[0][1].toString(), QStringLiteral("Key vanished"));
            // After "critical" the link closes the channel itself; the driver did not ask for it.
            QVERIFY(driver.waitClosed());
            QCOMPARE(received.size(), 0);
            // The extension reported this failure itself, so it is not activated again, unlike
            // after the unexpected close above.
            QCOMPARE(SystemExtensionManager::sharedManager().submittedCount(), submitted);
            QVERIFY(!link->orchestratorAccess());
            QCOMPARE(access.size(), 1);
        }
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), severity);
        QVERIFY(!link->connected());
        // With no connection the command is dropped in silence; it must not raise a second error.
        link->sendCommand(QStringLiteral("auth_method"), {{QStringLiteral("method"), QStringLiteral("app")}});
        QCOMPARE(errors.size(), 1);
    }

    void authErrorSeverity() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy errors(link.get(), &NodeProcess::error);
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        // Before the sign-on the member "recoverable" decides, and only the JSON value true makes
        // a Warning. The text "yes" is not a boolean and counts as false, so "three" is an Error
        // just like "one".
        driver.sendCommand(QStringLiteral("auth_error"), QJsonObject{{QStringLiteral("recoverable"), false},
                                                                     {QStringLiteral("message"), QStringLiteral("one")}});
        driver.sendCommand(QStringLiteral("auth_error"), QJsonObject{{QStringLiteral("recoverable"), true},
                                                                     {QStringLiteral("message"), QStringLiteral("two")}});
        driver.sendCommand(QStringLiteral("auth_error"), QJsonObject{{QStringLiteral("recoverable"), QStringLiteral("yes")},
                                                                     {QStringLiteral("message"), QStringLiteral("three")}});
        // From here on the link knows that the user has signed on. "four" is sent with the same
        // false as "one", yet it comes out as a Warning.
        driver.sendCommand(QStringLiteral("auth_done"), QJsonObject{});
        driver.sendCommand(QStringLiteral("auth_error"), QJsonObject{{QStringLiteral("recoverable"), false},
                                                                     {QStringLiteral("message"), QStringLiteral("four")}});
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 4, 5000);
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Error);
        QCOMPARE(errors[1][0].value<NodeProcess::Severity>(), NodeProcess::Warning);
        QCOMPARE(errors[2][0].value<NodeProcess::Severity>(), NodeProcess::Error);
        QCOMPARE(errors[3][0].value<NodeProcess::Severity>(), NodeProcess::Warning);
        QCOMPARE(errors[3][1].toString(), QStringLiteral("four"));
        // An auth_error shows as the error signal alone and is not passed on as a command too, so
        // of the five lines sent only auth_done is received.
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0][0].toString(), QStringLiteral("auth_done"));

        // Signed on once: every later auth_error is a warning, also after a new start.
        link->stop();
        QVERIFY(driver.waitClosed());
        ExtensionDriver second;
        QVERIFY(startAndConnect(*link, second));
        second.sendCommand(QStringLiteral("auth_error"), QJsonObject{{QStringLiteral("recoverable"), false},
                                                                     {QStringLiteral("message"), QStringLiteral("five")}});
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 5, 5000);
        QCOMPARE(errors[4][0].value<NodeProcess::Severity>(), NodeProcess::Warning);
    }

    // The extension's texts that say what went wrong but not what to do are shown as the app's
    // own sentences, which do; every other text as it stands, whether "critical" or "auth_error"
    // carries it.
    void nodeTextsAreShownWithWhatToDo_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        const QString noKey = QStringLiteral("No security key was found. Please plug in your security key and try again.");
        const QString tenant = QStringLiteral(
            "The single sign-on tenant name is not valid. Please check the name with your network administrator and try again.");
        // The message is taken from the shared constant instead of being typed here, so the row
        // follows a change of its wording. The sentence shown is written out, as the user should
        // read it.
        QTest::newRow("no security key") << "critical" << fromNode(QD::UserMessages::kNoSecurityKey) << noKey;
        QTest::newRow("tenant refused") << "auth_error" << fromNode(QD::UserMessages::kInvalidTenant) << tenant;
        // The app knows the text, not the command it came with.
        QTest::newRow("no security key as auth_error") << "auth_error" << fromNode(QD::UserMessages::kNoSecurityKey) << noKey;
        QTest::newRow("other critical") << "critical" << "Failed to determine TUN file descriptor"
                                        << "Failed to determine TUN file descriptor";
        QTest::newRow("other auth_error") << "auth_error" << "Invalid PIN code entered" << "Invalid PIN code entered";
        // Only an exact match is replaced: a single full stop more, and the text is shown as it
        // came.
        QTest::newRow("known text with more") << "critical" << fromNode(QD::UserMessages::kNoSecurityKey) + QStringLiteral(".")
                                              << fromNode(QD::UserMessages::kNoSecurityKey) + QStringLiteral(".");
    }

    void nodeTextsAreShownWithWhatToDo() {
        QFETCH(QString, command);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy errors(link.get(), &NodeProcess::error);
        // Sent without "recoverable", since the severity is not compared here.
        driver.sendCommand(command, QJsonObject{{QStringLiteral("message"), message}});
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
        QCOMPARE(errors[0][1].toString(), shown);
    }

    void statusSetsPeersAndFlags() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy peers(link.get(), &NodeProcess::peersChanged);
        QSignalSpy tunnel(link.get(), &NodeProcess::orchestratorTunnelChanged);
        QSignalSpy endpoint(link.get(), &NodeProcess::endpointAddressChanged);
        QSignalSpy access(link.get(), &NodeProcess::orchestratorAccessChanged);
        const QJsonArray peerList{QJsonObject{{QStringLiteral("id"), QStringLiteral("0102030405060708")},
                                              {QStringLiteral("name"), QStringLiteral("alpha")},
                                              {QStringLiteral("state"), QStringLiteral("Connected")}}};
        const QJsonObject status{{QStringLiteral("peers"), peerList},
                                 {QStringLiteral("endpoint_address"), true},
                                 {QStringLiteral("orchestrator_access"), true}};
        // Without "orchestrator_id" the tunnel counts as up.
        driver.sendCommand(QStringLiteral("status"), status);
        // The same status a second time: the peers are announced with each status, the three flags
        // only when they change. Hence two signals for the peers and one for each flag.
        driver.sendCommand(QStringLiteral("status"), status);
        QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 2, 5000);
        QCOMPARE(link->peers(), peerList);
        QCOMPARE(tunnel.size(), 1);
        QCOMPARE(endpoint.size(), 1);
        QCOMPARE(access.size(), 1);
        QVERIFY(link->orchestratorTunnel() && link->endpointAddress() && link->orchestratorAccess());

        QJsonObject down = status;
        // Present but null means that the tunnel is down, which is different from a status without
        // the member.
        down.insert(QStringLiteral("orchestrator_id"), QJsonValue::Null);
        // A flag needs the boolean true. The text "yes" turns the address flag off, and the member
        // removed next does the same to the access flag.
        down.insert(QStringLiteral("endpoint_address"), QStringLiteral("yes"));
        down.remove(QStringLiteral("orchestrator_access"));
        driver.sendCommand(QStringLiteral("status"), down);
        QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 3, 5000);
        QVERIFY(!link->orchestratorTunnel() && !link->endpointAddress() && !link->orchestratorAccess());
        QCOMPARE(tunnel.size(), 2);

        // stop clears the flags; only the access flag announces it.
        driver.sendCommand(QStringLiteral("status"), status);
        QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 4, 5000);
        // Taken after the fourth status has brought the tunnel up again, so that a signal sent by
        // stop() would show as a higher count.
        const int tunnelSignals = tunnel.size();
        link->stop();
        QVERIFY(!link->orchestratorTunnel() && !link->endpointAddress() && !link->orchestratorAccess());
        QCOMPARE(tunnel.size(), tunnelSignals);
        QCOMPARE(access.last().first().toBool(), false);
        // Unlike the flags, the peers outlast stop(): the list stays as the last status gave it.
        QCOMPARE(link->peers(), peerList);
    }

    void networkCommands() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy networks(link.get(), &NodeProcess::networksChanged);
        QSignalSpy renamed(link.get(), &NodeProcess::networkRenamed);
        QSignalSpy removed(link.get(), &NodeProcess::networkRemoved);
        const QJsonArray list{QJsonObject{{QStringLiteral("network_id"), QStringLiteral("aa")},
                                          {QStringLiteral("node_id"), QStringLiteral("bb")},
                                          {QStringLiteral("name"), QStringLiteral("Home")}}};
        driver.sendCommand(QStringLiteral("auth_network_list"), QJsonObject{{QStringLiteral("networks"), list}});
        // The same list again is announced again, since the link does not compare it with the one
        // it holds; two signals are expected.
        driver.sendCommand(QStringLiteral("auth_network_list"), QJsonObject{{QStringLiteral("networks"), list}});
        driver.sendCommand(QStringLiteral("credentials_renamed"),
                           QJsonObject{{QStringLiteral("network_id"), QStringLiteral("aa")},
                                       {QStringLiteral("node_id"), QStringLiteral("bb")},
                                       {QStringLiteral("name"), QStringLiteral("Office")}});
        driver.sendCommand(QStringLiteral("credentials_removed"),
                           QJsonObject{{QStringLiteral("network_id"), QStringLiteral("aa")},
                                       {QStringLiteral("node_id"), QStringLiteral("bb")}});
        // Commands are handled in the order they arrive. Once the removal, sent last, has come
        // through, the signals of the earlier ones are there as well and can be read without
        // waiting.
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 1, 5000);
        QCOMPARE(networks.size(), 2);
        // The rename and the removal are only passed on as signals. networks() keeps the last list
        // received, still with the entry named "Home".
        QCOMPARE(link->networks(), list);
        QCOMPARE(renamed[0], (QList<QVariant>{QStringLiteral("aa"), QStringLiteral("bb"), QStringLiteral("Office")}));
        QCOMPARE(removed[0], (QList<QVariant>{QStringLiteral("aa"), QStringLiteral("bb")}));
    }

    void openUrlGoesToTheDesktop() {
        UrlSink sink;
        // Sends https addresses to the sink for the whole process, so that no browser opens during
        // the test.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        driver.sendCommand(QStringLiteral("open_url"),
                           QJsonObject{{QStringLiteral("url"), QStringLiteral("https://orchestrator.example.net/session?id=1")}});
        // Serves as a marker: it is handled after the open_url before it, so once it is received
        // the address has been dealt with.
        driver.sendCommand(QStringLiteral("auth_status"), QJsonObject{});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(sink.urls, QList<QUrl>{QUrl(QStringLiteral("https://orchestrator.example.net/session?id=1"))});
        // The handler is process-wide, and the cases after this one bring their own for the same
        // scheme.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void openUrlOpensOnlyWebPages() {
        // A sink for every scheme tried, so that nothing reaches the real desktop.
        const QStringList schemes{QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("file"),
                                  QStringLiteral("smb"), QStringLiteral("javascript")};
        UrlSink sink;
        for (const QString& scheme : schemes) {
            QDesktopServices::setUrlHandler(scheme, &sink, "open");
        }
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        // Seven addresses, of which only the last may pass. Besides the foreign schemes, plain
        // http is refused, as are an https address without a host (three slashes in a row) and one
        // with a blank in its host name.
        for (const QString& url : {QStringLiteral("file:///etc/passwd"), QStringLiteral("javascript:alert(1)"),
                                   QStringLiteral("smb://evil.example/share"), QStringLiteral("http://orchestrator.example/"),
                                   QStringLiteral("https:///etc/passwd"), QStringLiteral("https://exa mple.com/"),
                                   QStringLiteral("https://orchestrator.example/session?id=2")}) {
            driver.sendCommand(QStringLiteral("open_url"), QJsonObject{{QStringLiteral("url"), url}});
        }
        driver.sendCommand(QStringLiteral("auth_status"), QJsonObject{});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        // The whole list is compared, so this shows two things at once: none of the first six was
        // opened, and refusing them did not keep the link from opening the seventh.
        QCOMPARE(sink.urls, QList<QUrl>{QUrl(QStringLiteral("https://orchestrator.example/session?id=2"))});
        for (const QString& scheme : schemes) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }

    // The desktop's opener runs with its output going nowhere: the browser it starts (for the
    // sign-in page, the orchestrator's session) and the opener itself write nothing into the
    // terminal the app was started from, while the app's own lines still reach it.
    void openedPagesWriteNothingIntoTheAppsTerminal() {
        const QString folder = AppTest::isolateFolders().filePath(QStringLiteral("opener"));
        QVERIFY(QDir().mkpath(folder));
        const QString opened = folder + QStringLiteral("/opened");
        // A note from an earlier run would be taken for the answer to the first address.
        QFile::remove(opened);
        // A stand-in for xdg-open and the browser: it writes to both outputs, then notes what it
        // was asked to open.
        const QString script = folder + QStringLiteral("/opener");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script writes the address under a temporary name and then renames the file. The test
        // waits only until the note exists, so it must not appear before the whole address is in
        // it.
        file.write("#!/bin/sh\n"
                   "echo \"opener-noise on stdout: $1\"\n"
                   "echo \"opener-noise on stderr: $1\" >&2\n"
                   "printf '%s\\n' \"$1\" >> \"$0.tmp\" && mv \"$0.tmp\" \"$(dirname \"$0\")/opened\"\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        UrlOpener opener(script);
        // From here on UrlOpener::openUrl and Qt's desktop services both end in the script, which
        // two of the three openings below rely on.
        opener.install();
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));

        // Through the link, as the node asks; as the update check opens the installer; and
        // through Qt's desktop services, as the screens open the store pages.
        const QString page = QStringLiteral("https://orchestrator.example/session?id=3");
        // The blank in the file name is there on purpose: the script has to receive the address as
        // one argument, with the blank encoded as %20.
        const QUrl installer = QUrl::fromLocalFile(folder + QStringLiteral("/Tindrel 2.pkg"));
        const QUrl store(QStringLiteral("https://store.example/app/tindrel"));
        // The three openings run one after the other, each waiting for its own note. Run together,
        // they would write to the same file and the answers could not be told apart.
        const std::function<bool()> opens[] = {
            [&] {
                driver.sendCommand(QStringLiteral("open_url"), QJsonObject{{QStringLiteral("url"), page}});
                return true;
            },
            [&] { return UrlOpener::openUrl(installer); },
            [&] { return QDesktopServices::openUrl(store); },
        };
        QList<QByteArray> asked;
        TerminalCapture terminal;
        QVERIFY(terminal.capturing());
        for (const auto& open : opens) {
            // Leaves the loop instead of failing on the spot, because the terminal is still
            // redirected and the failure text would end up in the file. The list of answers then
            // comes out too short, which the comparison after the capture reports.
            if (!open() || !QTest::qWaitFor([&] { return QFile::exists(opened); }, 10000)) {
                break;
            }
            QFile note(opened);
            asked << (note.open(QIODevice::ReadOnly) ? note.readAll() : QByteArray());
            // Removed so that the next wait can only be ended by the next address.
            note.remove();
        }
        // Shows that the capture itself works. Without this line, a capture that recorded nothing
        // would pass the check for the opener's noise as well.
        qWarning("the app's own line");
        const QByteArray written = terminal.finish();

        QCOMPARE(asked, (QList<QByteArray>{page.toUtf8() + "\n", installer.toString(QUrl::FullyEncoded).toUtf8() + "\n",
                                           store.toString(QUrl::FullyEncoded).toUtf8() + "\n"}));
        QVERIFY2(!written.contains("opener-noise"), written.constData());
        QVERIFY2(written.contains("the app's own line"), written.constData());
    }

    // An opener that cannot be started fails the call, so that the update check can say that
    // the installer did not open; nothing else happens.
    void openerThatCannotStartFails() {
        UrlOpener opener(AppTest::isolateFolders().filePath(QStringLiteral("no-such-opener")));
        QVERIFY(!opener.open(QUrl(QStringLiteral("https://orchestrator.example/"))));
        QVERIFY(!opener.open(QUrl()));
        opener.install();
        // The static call goes through the opener installed just before, so the failure to start
        // has to come back through it too.
        QVERIFY(!UrlOpener::openUrl(QUrl::fromLocalFile(QStringLiteral("/tmp/Tindrel.pkg"))));
    }

    void logIsFollowedAcrossItsRotation() {
        const QString path = AppTest::isolateFolders().filePath(QStringLiteral("td-vodov.log"));
        QFile writer(path);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write("first file, line one\nfirst file, line two\n");
        // QFile keeps written bytes in its own buffer; without the flush the link would find an
        // empty file.
        writer.flush();
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        auto* model = link->logModel();
        driver.sendCommand(QStringLiteral("log_filename"), QJsonObject{{QStringLiteral("filename"), path}});
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 2, 5000);

        // The extension finishes its file, moves it aside and begins a new one under the name.
        writer.write("first file, last line\n");
        writer.close();
        // The last line was written just before the file moved, so it can now be found only under
        // the new name. The link has to read the old file to its end before it turns to the new
        // one.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".prev")));
        QFile next(path);
        QVERIFY(next.open(QIODevice::WriteOnly));
        next.write("second file\n");
        next.close();
        // Two rows from the beginning, the late line of the first file and the one line of the
        // second: 4. Any line lost or read twice at the change would give another count.
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 4, 5000);
        QCOMPARE(model->stringList().mid(2),
                 (QStringList{QStringLiteral("first file, last line"), QStringLiteral("second file")}));

        // A new file that has grown past the point where the old one was read is followed as well.
        QVERIFY(QFile::remove(path + QStringLiteral(".prev")));
        // Works only because the earlier .prev has just been removed: QFile::rename does not
        // overwrite a file that exists.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".prev")));
        QFile third(path);
        QVERIFY(third.open(QIODevice::WriteOnly));
        // The new file has 201 bytes with its line feed, the one before had 12. It is longer than
        // what was read so far, so the change of file cannot be recognised by a size that has
        // shrunk.
        const QByteArray longLine(200, 'x');
        third.write(longLine + "\n");
        third.close();
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 5, 5000);
        QCOMPARE(model->stringList().last(), QString::fromLatin1(longLine));
    }

    void logIsTailed() {
        const QString first = AppTest::isolateFolders().filePath(QStringLiteral("first.log"));
        const QString second = AppTest::isolateFolders().filePath(QStringLiteral("second.log"));
        QFile writer(first);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        // Two whole lines, two empty ones and a beginning. The carriage return and the empty lines
        // are left out, and "half " has no line feed yet, so the model gets 2 rows.
        writer.write("line one\r\n\r\nline two\n\nhalf ");
        writer.flush();
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        auto* model = link->logModel();
        driver.sendCommand(QStringLiteral("log_filename"), QJsonObject{{QStringLiteral("filename"), first}});
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 2, 5000);
        QCOMPARE(model->stringList(), (QStringList{QStringLiteral("line one"), QStringLiteral("line two")}));
        // The refresh timer is reached as a child object of the link. The count of timers at the
        // end of the second log's check makes sure that a new log does not add another one beside
        // it.
        auto* timer = link->findChild<QTimer*>();
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 1000);
        QVERIFY(timer->isActive());

        // A line that the writer finishes later shows whole, at the next refresh.
        writer.write("line\n");
        writer.flush();
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 3, 5000);
        // The part read earlier and the part written now give one row, "half line", and not two.
        QCOMPARE(model->stringList().last(), QStringLiteral("half line"));

        QFile other(second);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("new start\n");
        other.close();
        driver.sendCommand(QStringLiteral("log_filename"), QJsonObject{{QStringLiteral("filename"), second}});
        // A different file name starts the view afresh: the rows of the first log are gone, not
        // continued.
        QTRY_COMPARE_WITH_TIMEOUT(model->stringList(), QStringList{QStringLiteral("new start")}, 5000);
        QCOMPARE(link->findChildren<QTimer*>().size(), 1);

        // A log file that cannot be opened shows nothing.
        driver.sendCommand(QStringLiteral("log_filename"),
                           QJsonObject{{QStringLiteral("filename"), QStringLiteral("/nonexistent/td.log")}});
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 0, 5000);
    }

    void onlyTheStartedExtensionIsServed() {
        auto link = makeActiveLink();
        QVERIFY(link);
        // Before any start, nobody is served.
        QTcpSocket early;
        early.connectToHost(QHostAddress::LocalHost, link->port());
        // The system completes a TCP connection to a listening port before the app has accepted
        // it. Being turned away therefore shows only afterwards, as a close.
        QVERIFY(early.waitForConnected(5000));
        QTRY_VERIFY_WITH_TIMEOUT(early.state() != QAbstractSocket::ConnectedState, 5000);
        QVERIFY(!link->connected());

        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy received(link.get(), &NodeProcess::receivedCommand);
        // Another local process: closed unread; the extension's connection stays.
        QTcpSocket intruder;
        intruder.connectToHost(QHostAddress::LocalHost, link->port());
        QVERIFY(intruder.waitForConnected(5000));
        // The same command that the driver sends at the end, in the same form, so only the sender
        // can explain why one is received and the other is not.
        intruder.write(R"({"cmd":"select_auth_method","args":{}})" "\n");
        QTRY_VERIFY_WITH_TIMEOUT(intruder.state() != QAbstractSocket::ConnectedState, 5000);
        QVERIFY(link->connected());
        QCOMPARE(received.size(), 0);
        driver.sendCommand(QStringLiteral("select_auth_method"), QJsonObject{});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    }

    // With no descriptor left the control port cannot take a connection. It tries again after a
    // pause, neither at once (spinning) nor never, and takes the connection once descriptors are
    // free: here a connection of the test's own, which it then closes as not the extension's.
    void controlPortWaitsForDescriptors() {
        auto link = makeActiveLink();
        QVERIFY(link);
        QTcpSocket client;
        // Connected while descriptors are still free, since this socket needs one itself.
        // waitForConnected() does not run the event loop, so the link has not yet accepted the
        // connection when the descriptors run out.
        client.connectToHost(QHostAddress::LocalHost, link->port());
        QVERIFY(client.waitForConnected(5000));
        int tries = 0;
        bool exhausted = false;
        {
            AppTest::DescriptorExhaustion exhaustion;
            // This result and the count are copied out and checked after the block, when
            // descriptors are free again and a failure can be reported normally.
            exhausted = exhaustion.exhausted();
            acceptCalls = 0;
            // The first try comes in the first events of this wait; one that spun would try
            // thousands of times in 500 ms. Load can only lower the count, never raise it.
            QTest::qWait(500);
            tries = acceptCalls;
        }
        QVERIFY(exhausted);
        // One try at least shows that the port noticed the waiting connection. At most 20 in 500
        // ms allows for a pause as short as about 25 ms between two tries.
        QVERIFY2(tries >= 1 && tries <= 20, qPrintable(QString::number(tries)));
        // The close proves that the connection was taken in the end: the link has to accept it
        // before it can turn it away.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() != QAbstractSocket::ConnectedState, 5000);
        QVERIFY(!link->connected());
    }

    // Quitting the app ends its extension as a new start does, also one that ignores SIGTERM:
    // killed after 3 s rather than left running without the app.
    void quitEndsAnExtensionThatIgnoresTerm() {
        // A helper program plays the app, because the quitting of a whole process is what is
        // tested here; this process has to go on to check the result.
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Put into the helper's environment alone, so nothing has to be unset here afterwards.
        environment.insert(QStringLiteral("TINDREL_TEST_STANDIN_HANG"), QStringLiteral("connected"));
        app.setProcessEnvironment(environment);
        // Errors go on to the test's own output. Standard output stays separate, because the
        // extension's process id is read from it as a number and no other text may get in between.
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(QUIT_HELPER), {standIn_});
        // 30 s leave ample room for the 3 s the helper may spend waiting for an extension that
        // ignores SIGTERM.
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        bool ok = false;
        const pid_t pid = static_cast<pid_t>(app.readAllStandardOutput().trimmed().toLongLong(&ok));
        QVERIFY(ok && pid > 0);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means that
        // it does not; another error could come from a process that is still there. The 2 s also
        // cover the moment until the ended process is reaped, as it exists for kill() until then.
        const bool gone = QTest::qWaitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 2000);
        // Ends a process that is still running before the check fails, so that even a failed run
        // leaves none behind.
        if (!gone) {
            ::kill(pid, SIGKILL);
        }
        QVERIFY(gone);
    }

    void newConfigurationIsCreatedAndStarted() {
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        const auto starts = VpnPreferences::starts();
        QCOMPARE(starts.size(), 1);
        // The start options carry the link's control port, the one on which it waits for the
        // extension.
        QCOMPARE(starts[0].options.value(QStringLiteral("port")).toUInt(), link->port());
        QFile store(VpnPreferences::storePath());
        QVERIFY(store.open(QIODevice::ReadOnly));
        const QJsonArray configurations =
            QJsonDocument::fromJson(store.readAll()).object().value(QLatin1String("configurations")).toArray();
        QCOMPARE(configurations.size(), 1);
        const QJsonObject saved = configurations[0].toObject();
        QCOMPARE(saved.value(QLatin1String("description")).toString(), QStringLiteral("Tindrel"));
        QCOMPARE(saved.value(QLatin1String("enabled")).toBool(), true);
        const QJsonObject protocol = saved.value(QLatin1String("protocol")).toObject();
        QCOMPARE(protocol.value(QLatin1String("server_address")).toString(), QStringLiteral("Tindrel P2P Network"));
        QCOMPARE(protocol.value(QLatin1String("provider_bundle_identifier")).toString(),
                 QStringLiteral("test.tindrel.extension"));
        // The start has to name the configuration by the id under which it was stored.
        QCOMPARE(starts[0].configuration, saved.value(QLatin1String("id")).toString());

        // A second start reuses the configuration and ends the earlier extension first.
        const qint64 earlier = QD::Platform::ExtensionProcess::instance().processId();
        link->stop();
        ExtensionDriver second;
        QVERIFY(startAndConnect(*link, second));
        QVERIFY(QD::Platform::ExtensionProcess::instance().processId() != earlier);
        QCOMPARE(VpnPreferences::starts().size(), 2);
        // Two starts but the same configuration: the second found the stored one and did not add
        // another.
        QCOMPARE(VpnPreferences::starts()[1].configuration, starts[0].configuration);
    }

    void firstOfTwoConfigurationsIsEnabledAndUsed() {
        QFile store(VpnPreferences::storePath());
        QVERIFY(store.open(QIODevice::WriteOnly));
        // Both entries match what the link would create for itself and are both disabled. They
        // differ only in their id, so nothing but their order can decide which is used.
        const auto entry = [](const char* id) {
            return QJsonObject{{QStringLiteral("id"), QLatin1String(id)},
                               {QStringLiteral("description"), QStringLiteral("Tindrel")},
                               {QStringLiteral("enabled"), false},
                               {QStringLiteral("protocol"),
                                QJsonObject{{QStringLiteral("server_address"), QStringLiteral("Tindrel P2P Network")},
                                            {QStringLiteral("provider_bundle_identifier"),
                                             QStringLiteral("test.tindrel.extension")}}}};
        };
        store.write(QJsonDocument(QJsonObject{{QStringLiteral("configurations"),
                                               QJsonArray{entry("first"), entry("second")}}}).toJson());
        store.close();
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QCOMPARE(VpnPreferences::starts().size(), 1);
        QCOMPARE(VpnPreferences::starts()[0].configuration, QStringLiteral("first"));
        // The first is saved enabled; the other is left alone.
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                // Read afresh at each try, because the saving need not be finished when the
                // extension has connected. A file that cannot be read as JSON yet gives an empty
                // list and so another try.
                QFile file(VpnPreferences::storePath());
                file.open(QIODevice::ReadOnly);
                const auto list = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("configurations")).toArray();
                return list.size() == 2 && list[0].toObject().value(QLatin1String("enabled")).toBool() &&
                       !list[1].toObject().value(QLatin1String("enabled")).toBool();
            }(),
            5000);
    }

    void vpnFailures() {
        {
            // Loading fails without a list: the error shows and a new configuration still starts.
            auto link = makeActiveLink();
            QVERIFY(link);
            // Set after the activation and before the start, since it is the start that loads the
            // configurations.
            VpnPreferences::failNextLoad(QStringLiteral("store locked"), false);
            QSignalSpy errors(link.get(), &NodeProcess::error);
            ExtensionDriver driver;
            QVERIFY(startAndConnect(*link, driver));
            QCOMPARE(errors.size(), 1);
            // Critical although the start goes on: the user has to learn that the stored
            // configurations could not be read, while a fresh one does the work.
            QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Critical);
            QCOMPARE(errors[0][1].toString(), QStringLiteral("Failed to load VPN configurations: store locked"));
            link->stop();
        }
        // The block before has stored a configuration. If it were still there, the link could use
        // it and would not have to add one, and adding is what has to fail next.
        QFile::remove(VpnPreferences::storePath());
        {
            auto link = makeActiveLink();
            QVERIFY(link);
            VpnPreferences::failNextSave(QStringLiteral("disk full"));
            QSignalSpy errors(link.get(), &NodeProcess::error);
            // init() does not run between the blocks of a case, so the start of the first block is
            // still counted.
            const auto startsBefore = VpnPreferences::starts().size();
            link->start();
            QVERIFY(errors.wait(5000));
            QCOMPARE(errors[0][1].toString(), QStringLiteral("Failed to add VPN configuration: disk full"));
            // A start would follow the failure in the events it queued (50 ms; load only hides it).
            QTest::qWait(50);
            QCOMPARE(VpnPreferences::starts().size(), startsBefore);
        }
        {
            // The extension's program cannot be run.
            auto link = std::make_unique<NodeProcess>(config(QStringLiteral("/nonexistent/td-vodov")), nullptr);
            // Not made with makeActiveLink(): the activation waits while the program is not
            // installed, so that helper would give up and return null. The link is started here
            // while it is still loading.
            QSignalSpy errors(link.get(), &NodeProcess::error);
            link->start();
            QVERIFY(errors.wait(10000));
            QCOMPARE(errors.last().at(0).value<NodeProcess::Severity>(), NodeProcess::Critical);
            // Only the opening is compared, since the rest gives the reason why the program could
            // not be started.
            QVERIFY(errors.last().at(1).toString().startsWith(QStringLiteral("Failed to start VPN manager: ")));
        }
    }

    void readInvitation_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("networkId");
        QTest::addColumn<QString>("nodeId");
        QTest::addColumn<QString>("token");
        // The member "extra" is there to show that members the app does not know are ignored.
        QTest::newRow("valid") << QByteArray(R"({"type":"user","network_id":"0a0b","node_id":"0c0d","registration_token":"tok","extra":1})")
                               << QString() << "0a0b" << "0c0d" << "tok";
        QTest::newRow("array") << QByteArray("[1,2]") << kUnreadableInvitationText << "" << "" << "";
        QTest::newRow("empty") << QByteArray() << kUnreadableInvitationText << "" << "" << "";
        QTest::newRow("garbage") << QByteArray("{\"type\":") << kUnreadableInvitationText << "" << "" << "";
        // The type is compared with regard to case, so "User" is refused just like an invitation
        // without a type.
        QTest::newRow("type case") << QByteArray(R"({"type":"User","network_id":"a","node_id":"b","registration_token":"t"})")
                                   << "Invitation is not a user invitation" << "" << "" << "";
        QTest::newRow("type missing") << QByteArray(R"({"network_id":"a","node_id":"b","registration_token":"t"})")
                                      << "Invitation is not a user invitation" << "" << "" << "";
        // The type is right here, so the refusal is about the members: without the token the
        // invitation as a whole is refused and the two ids that are there come back empty.
        QTest::newRow("no token") << QByteArray(R"({"type":"user","network_id":"a","node_id":"b"})")
                                  << "Malformed invitation file" << "" << "" << "";
        // Only the presence of the three members is demanded. A number in place of a text leaves
        // the invitation valid, and the id reads as an empty text.
        QTest::newRow("numeric node id") << QByteArray(R"({"type":"user","network_id":"a","node_id":7,"registration_token":"t"})")
                                         << QString() << "a" << "" << "t";
    }

    void readInvitation() {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QString, networkId);
        QFETCH(QString, nodeId);
        QFETCH(QString, token);
        const QString path = AppTest::isolateFolders().filePath(QStringLiteral("invitation.tdi"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        // Reading an invitation needs neither a finished activation nor a connection, so a link
        // that has just been constructed will do.
        NodeProcess link(config(standIn_), nullptr);
        const Invitation invitation = link.readInvitation(QUrl::fromLocalFile(path));
        QCOMPARE(invitation.error(), error);
        // The error text and valid() have to agree: an invitation is valid exactly when its error
        // is empty.
        QCOMPARE(invitation.valid(), error.isEmpty());
        QCOMPARE(invitation.networkId(), networkId);
        QCOMPARE(invitation.nodeId(), nodeId);
        QCOMPARE(invitation.registrationToken(), token);
    }

    void missingInvitationFile() {
        NodeProcess link(config(standIn_), nullptr);
        const Invitation invitation = link.readInvitation(QUrl::fromLocalFile(QStringLiteral("/nonexistent/x.tdi")));
        QCOMPARE(invitation.error(), QStringLiteral("Failed to open invitation file"));
        QVERIFY(!invitation.valid());
    }

    void credentialCommands() {
        const QString path = AppTest::isolateFolders().filePath(QStringLiteral("good.tdi"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(R"({"type":"user","network_id":"0a0b","node_id":"0c0d","registration_token":"tok"})");
        file.close();
        auto link = makeActiveLink();
        QVERIFY(link);
        ExtensionDriver driver;
        QVERIFY(startAndConnect(*link, driver));
        QSignalSpy errors(link.get(), &NodeProcess::error);
        // Refused within the link, before anything is written: the first line that the driver
        // reads below belongs to the second call.
        link->registerNew(QStringLiteral("Work"), Invitation::failed(QStringLiteral("Malformed invitation file")));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].value<NodeProcess::Severity>(), NodeProcess::Error);
        QCOMPARE(errors[0][1].toString(), QStringLiteral("Invalid invitation passed to registerNew"));
        // The name goes out as "network_name" here, but as "name" in the rename command that
        // follows. The lines compared below fix both spellings.
        link->registerNew(QStringLiteral("Work"), link->readInvitation(QUrl::fromLocalFile(path)));
        link->renameNetwork(QStringLiteral("0a0b"), QStringLiteral("0c0d"), QStringLiteral("Home"));
        link->removeNetwork(QStringLiteral("0a0b"), QStringLiteral("0c0d"));
        QCOMPARE(driver.readLine(),
                 QByteArray(R"({"args":{"network_id":"0a0b","network_name":"Work","node_id":"0c0d","registration_token":"tok"},"cmd":"auth_new_credentials"})" "\n"));
        QCOMPARE(driver.readLine(),
                 QByteArray(R"({"args":{"name":"Home","network_id":"0a0b","node_id":"0c0d"},"cmd":"auth_rename_credentials"})" "\n"));
        QCOMPARE(driver.readLine(),
                 QByteArray(R"({"args":{"network_id":"0a0b","node_id":"0c0d"},"cmd":"auth_remove_credentials"})" "\n"));
        QVERIFY(driver.quietFor(100));
    }

    void preferencePaneOpens() {
        NodeProcess link(config(standIn_), nullptr);
        // The counter belongs to the whole process, and activationOutcomes has raised it before,
        // so only the difference is checked.
        const int before = QD::Platform::securityPreferencesOpened();
        link.openMacOSPrivacyPreferences();
        QCOMPARE(QD::Platform::securityPreferencesOpened(), before + 1);
    }
};

TINDREL_TEST_MAIN(NodeProcessTest)
#include "nodeprocess_test.moc"
