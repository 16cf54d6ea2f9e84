// The QML user interface as the app loads it ("qrc:/main.qml"), driven through its screens with
// mouse and keys, with the extension played by the stand-in that the app itself starts.
#include "apptest.h"
#include "extensiondriver.h"

#include "apptranslations.h"
#include "nodeprocess.h"
#include "qmltypes.h"
#include "standardiconprovider.h"
#include "tindrelapp.h"
#include "updatemanager.h"
#include "platform_app/desktopintegration.h"
#include "platform_app/extensionprocess.h"
#include "platform_app/screenlocknotifier.h"
#include "platform_app/systemextension.h"
#include "platform_app/tunnelprovidermanager.h"
#include "tindrel/identity/usermessages.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QFontMetrics>
#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>

#include <algorithm>
#include <memory>
#include <vector>

using QD::Platform::SystemExtensionManager;
using QD::Platform::VpnPreferences;

namespace {

// The form of a line from the app to the extension. With no args given the object still carries an
// empty "args", which matters because expectLine compares whole objects:
// start_orchestrator_session is expected as {"cmd":"start_orchestrator_session","args":{}}.
QJsonObject command(const QString& name, const QJsonObject& args = {}) {
    return {{QStringLiteral("cmd"), name}, {QStringLiteral("args"), args}};
}

// The key of this process's single-instance channel (main).
QString instanceKey() {
    // The process id keeps test runs side by side on one machine from reaching each other. main
    // gives this key to the application and openRedirect gives it to the second process, and the
    // two must agree or the redirect never arrives here.
    return QStringLiteral("tindrel-ui-test-%1").arg(QCoreApplication::applicationPid());
}

// The redirect address that the sign-in page has the browser open: base64 of the object.
QByteArray redirectUrl(const QJsonObject& object) {
    return "td-sso-authorized:///" + QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64() + "/";
}

// Two results differ just in name and network id, so these two show which redirect a line or a
// screen came from. The tests expect the whole object, the fixed members included, to reach the
// extension unchanged.
QJsonObject signInResult(const QString& name, const QString& networkId) {
    return {{QStringLiteral("name"), name},
            {QStringLiteral("network_id"), networkId},
            {QStringLiteral("node_id"), QStringLiteral("8899aabbccddeeff")},
            {QStringLiteral("extension"), QStringLiteral("00112233")}};
}

// The node's refusal of a redirect that is not its sign-on's.
const QString kStrayRedirectText =
    QStringLiteral("Ignored a sign-in that does not belong to this sign-on. Please finish signing in in your browser.");

// The length is passed along because a string_view need not end in a null character.
QString fromNode(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// How the menu-bar icon was used, as the system's tray reports it (QSystemTrayIcon's reasons).
enum TrayActivation { Context = 1, DoubleClick = 2, Trigger = 3, MiddleClick = 4 };

// A snapshot of what can be read in the user scope, for comparing before and after an action.
// QSettings falls back to the system scope by default, so keys set just there are part of it too.
QVariantMap userSettings() {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
    QVariantMap values;
    for (const QString& key : settings.allKeys()) {
        values.insert(key, settings.value(key));
    }
    return values;
}

// Adds to what the scope holds and removes nothing; init has emptied both scopes before each test.
// Call it before load(), as the user interface reads its settings while loading. The sync puts the
// values on disk before the caller goes on.
void writeSettings(QSettings::Scope scope, const QVariantMap& values) {
    QSettings settings(QSettings::IniFormat, scope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        settings.setValue(it.key(), it.value());
    }
    settings.sync();
}

}  // namespace

// Each test loads a new user interface and plays the extension's side of the link by hand: driver_
// sends the questions and reports, expectLine reads what the app answers, and the screen, menu and
// icon are checked in between. QtTest runs the private slots in the order of their declaration,
// with init before and cleanup after each one. What they share is process-wide (settings, default
// configuration, extension manager), so init puts back much of it.
class UiTest : public QObject {
    Q_OBJECT

    QString standIn_;
    // Made once in initTestCase and kept for the whole run. Each engine gets a bare pointer to it
    // as a context property, so it has to outlive them.
    std::unique_ptr<UpdateManager> updates_;
    std::unique_ptr<ExtensionDriver> driver_;
    // Owns the loaded objects. root_, window_ and backend_ point into what it loaded and are worth
    // nothing once it is reset, so cleanup sets them to null.
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QObject* root_ = nullptr;
    QQuickWindow* window_ = nullptr;
    // The object that the QML itself creates for the link to the extension. The tests read the
    // app's state from its properties: authMethod, networkName, connectionTime, error.
    NodeProcess* backend_ = nullptr;

    // Loads the user interface afresh; its settings are read now.
    void load() {
        driver_ = std::make_unique<ExtensionDriver>();
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImageProvider(QStringLiteral("standardicons"), new StandardIconProvider(QApplication::style()));
        // Context properties have to be set before the load, because bindings that name them are
        // evaluated during it. The engine does not take over these two objects.
        engine_->rootContext()->setContextProperty(QStringLiteral("singleApp"), qApp);
        engine_->rootContext()->setContextProperty(QStringLiteral("updateManager"), updates_.get());
        // A qrc address loads within the call, so the root objects can be read right after it. An
        // error in the QML leaves the list empty, which the next check reports.
        engine_->load(QUrl(QStringLiteral("qrc:/main.qml")));
        QVERIFY(!engine_->rootObjects().isEmpty());
        root_ = engine_->rootObjects().first();
        // The window is found the way the app's start-up finds it.
        window_ = root_->findChild<QQuickWindow*>(QStringLiteral("mainWindow"));
        QVERIFY(window_);
        backend_ = root_->findChild<NodeProcess*>(QStringLiteral("backend"));
        QVERIFY(backend_);
        // Screens change at once: the stack's animations only cost the tests time.
        QQmlExpression noTransitions(qmlContext(stack()), stack(),
            QStringLiteral("pushEnter = pushExit = popEnter = popExit = replaceEnter = replaceExit = null"));
        noTransitions.evaluate();
        QVERIFY(!noTransitions.hasError());
        // Reads one of the six back, as proof that the assignment reached the stack itself.
        QCOMPARE(stack()->property("replaceEnter").value<QObject*>(), nullptr);
    }

    // Loads, shows the window and waits for the method screen (the activation has completed).
    void loadShown() {
        load();
        // A failed QVERIFY or QCOMPARE returns from the function it stands in, not from the
        // caller. So whoever calls a helper with checks in it asks currentTestFailed() before
        // going on, here and throughout the tests; without it the next line could use a null
        // pointer.
        if (QTest::currentTestFailed()) {
            return;
        }
        window_->show();
        // Items get active focus only in an active window, and several tests wait for an input or
        // a button to have it. So the window is not just shown but activated as well.
        window_->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window_));
        waitScreen(QStringLiteral("AuthMethod"));
    }

    // Waits until the screen is on top and its transition has ended.
    void waitScreen(const QString& name) {
        // The name is compared first because a stack that has not begun to change is not busy
        // either; asked alone, the second check could pass on the old screen. Both checks run the
        // event loop while they wait.
        QTRY_COMPARE_WITH_TIMEOUT(screenName(), name, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!stack()->property("busy").toBool(), 5000);
    }

    // Evaluates QML in the root object's context, so names such as trayIcon and settings can be
    // used directly. An error is logged and gives an invalid value, which reads as an empty string
    // or false and so fails a comparison with anything else.
    QVariant eval(const QString& expression) {
        QQmlExpression e(qmlContext(root_), root_, expression);
        const QVariant value = e.evaluate();
        if (e.hasError()) {
            qWarning() << e.error();
        }
        return value;
    }

    QQuickItem* stack() { return window_->property("stack").value<QQuickItem*>(); }
    // Null while the stack is empty. screenName() then gives an empty string and inScreen() null,
    // so waiting for a screen can begin before there is one.
    QQuickItem* screen() { return stack()->property("currentItem").value<QQuickItem*>(); }
    QString screenName() {
        QQuickItem* item = screen();
        return item ? item->objectName() : QString();
    }
    // Searches the QObject children of the screen on top; items that are visual children only need
    // visualItems. The pointer belongs to that screen, so tests that leave and return look it up
    // again.
    QQuickItem* inScreen(const QString& name) {
        QQuickItem* item = screen();
        return item ? item->findChild<QQuickItem*>(name) : nullptr;
    }
    // The items at and below root in the visual tree that match, in no particular order. The
    // screens' button rows, list delegates and repeated items are visual children only, not
    // QObject children.
    template <typename Match>
    static std::vector<QQuickItem*> visualItems(QQuickItem* root, Match match) {
        // A walk with its own stack instead of recursion. A root with children A and B is taken
        // first, then B, then A, which is why callers sort when order counts. A null root gives an
        // empty result, so a screen that is not there yet can be polled.
        std::vector<QQuickItem*> found;
        std::vector<QQuickItem*> pending{root};
        while (!pending.empty()) {
            QQuickItem* item = pending.back();
            pending.pop_back();
            if (!item) {
                continue;
            }
            if (match(item)) {
                found.push_back(item);
            }
            const auto children = item->childItems();
            // Children are followed below a matching item too, so matches inside matches are found
            // as well.
            pending.insert(pending.end(), children.begin(), children.end());
        }
        return found;
    }
    // A button of the current screen in the window's action row (the visible one of that name).
    QQuickItem* action(const QString& name) {
        // Several screens use the same names, okButton and cancelButton among them, so the name
        // alone does not settle it. Null means that no such button is visible now; click() reports
        // that as a failure, and a test may also poll for it.
        const auto found = visualItems(window_->property("actionRow").value<QQuickItem*>(),
                                       [&](QQuickItem* item) { return item->objectName() == name && item->isVisible(); });
        return found.empty() ? nullptr : found.front();
    }
    // Menu items lie outside the screens, so they are looked up from the root. They come as plain
    // QObjects: the tests read their properties and emit "triggered" on them instead of clicking.
    QObject* menuItem(const QString& name) { return root_->findChild<QObject*>(name); }

    // The point is in the item's own coordinates, its centre by default. An item of 100 x 40 whose
    // corner is at (20, 300) in the window is clicked at (70, 320). Whether the item is enabled or
    // covered is not looked at: the click goes to that place in the window, and tests use this to
    // press a disabled button.
    void click(QQuickItem* item, std::optional<QPointF> at = std::nullopt) {
        QVERIFY(item);
        const QPointF local = at ? *at : QPointF(item->width() / 2, item->height() / 2);
        QTest::mouseClick(window_, Qt::LeftButton, {}, item->mapToScene(local).toPoint());
    }

    // The key goes to the window, which hands it to the item with the focus. Where the receiver
    // matters, the caller has to see to the focus first.
    void key(Qt::Key k) { QTest::keyClick(window_, k); }

    // Takes the next line from the app, so lines must be expected in the order they are sent.
    // Parsed objects are compared: the order of members does not count, but an additional or
    // missing one fails. The check for the newline comes first, so a cut or absent line is
    // reported as it was read.
    void expectLine(const QJsonObject& expected) {
        const QByteArray line = driver_->readLine();
        QVERIFY2(line.endsWith('\n'), line.constData());
        QCOMPARE(QJsonDocument::fromJson(line).object(), expected);
    }

    // Chooses a method on the method screen, lets the stand-in connect, and answers its question
    // for the method: the chosen one is sent.
    void chooseMethod(const QString& button, const QString& method) {
        QQuickItem* choice = inScreen(button);
        QVERIFY(choice);
        click(choice->findChild<QQuickItem*>(QStringLiteral("buttonText")));
        // The choice is kept in the backend from the click until the extension asks for it, since
        // the extension is started by the click and cannot be asked before it connects. Once sent
        // it is cleared, which the last check below confirms.
        QCOMPARE(backend_->property("authMethod").toString(), method);
        QVERIFY(driver_->waitConnected());
        driver_->sendCommand(QStringLiteral("select_auth_method"), QJsonObject{});
        expectLine(command(QStringLiteral("auth_method"), {{QStringLiteral("method"), method}}));
        QCOMPARE(backend_->property("authMethod").toString(), QString());
    }

    // From the method screen to a signed-on connection view.
    void signOn(const QString& networkName = QStringLiteral("Alpha")) {
        chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
        if (QTest::currentTestFailed()) {
            return;
        }
        // The name is set by hand because this short way to sign-on goes through neither a network
        // list nor a redirect, from which it would come. The menu and the status bar show it.
        backend_->setProperty("networkName", networkName);
        driver_->sendCommand(QStringLiteral("auth_done"), QJsonObject{});
        waitScreen(QStringLiteral("Connecting"));
        // A connectionTime other than zero is what marks the app as signed on; it holds the start
        // in milliseconds since the epoch.
        QVERIFY(backend_->property("connectionTime").toDouble() > 0);
    }

    // A second start of the app with the redirect as its argument, as the browser makes it; it
    // reaches this process, the running instance, through the single-instance channel.
    void openRedirect(const QByteArray& url) {
        // The spy is connected before the second process starts, so a message that arrives early
        // is counted too.
        QSignalSpy received(static_cast<SingleApplication*>(qApp), &SingleApplication::receivedMessage);
        QProcess second;
        // The helper's output goes straight to this test's output, where it explains a failure.
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        // The address is base64 within plain ASCII, so Latin-1 carries it to the helper without
        // loss.
        second.start(QStringLiteral(SECONDARY_HELPER), {instanceKey(), QString::fromLatin1(url)});
        // This process keeps serving meanwhile.
        QVERIFY(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The helper's exit does not prove delivery, so the arrival is awaited on its own. Exactly
        // one message is allowed, and its second argument holds the bytes of the address as they
        // were given.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received[0][1].toByteArray(), url);
    }

    // From the method screen to a single-sign-on attempt that waits for its redirect: the tenant
    // sent from the tenant screen and the extension's word that it waits.
    void waitForRedirect() {
        // Leaves the app on the status screen with the tenant "corp" sent. The steps have to come
        // in this order: the tenant screen appears at the extension's question, and the app takes
        // a redirect only once a tenant has gone out.
        chooseMethod(QStringLiteral("ssoButton"), QStringLiteral("sso"));
        if (QTest::currentTestFailed()) {
            return;
        }
        // This question carries a JSON null instead of an object.
        driver_->sendCommand(QStringLiteral("auth_get_sso_tenant"), QJsonValue());
        waitScreen(QStringLiteral("SSOTenant"));
        // "corp" is a valid tenant, which is what makes OK clickable in the next line.
        inScreen(QStringLiteral("tenantInput"))->setProperty("text", QStringLiteral("corp"));
        click(action(QStringLiteral("okButton")));
        expectLine(command(QStringLiteral("sso_tenant"), {{QStringLiteral("tenant"), QStringLiteral("corp")}}));
        driver_->sendCommand(QStringLiteral("auth_status"),
                             QJsonObject{{QStringLiteral("message"), QStringLiteral("Waiting for authorization..")}});
        waitScreen(QStringLiteral("Status"));
    }

    QObject* errorBox() { return window_->property("errorBox").value<QObject*>(); }

    // Presses a button of an open message box.
    void pressBoxButton(QObject* box, const QString& text) {
        // A popup counts as opened once its entry transition is over, so the click does not land
        // on a box still on the move. At the end the box must be gone from view, so that it cannot
        // take the next click meant for the screen beneath.
        QVERIFY(box);
        QTRY_VERIFY_WITH_TIMEOUT(box->property("opened").toBool(), 5000);
        auto* buttons = box->findChild<QQuickItem*>(QStringLiteral("messageBoxButtons"));
        QVERIFY(buttons);
        QQuickItem* button = nullptr;
        // The text is not enough, as a label inside a button carries the same text; the button
        // itself is the one that inherits QQuickAbstractButton. If nothing matches, the pointer
        // stays null and click() fails.
        for (QQuickItem* item : buttons->findChildren<QQuickItem*>()) {
            if (item->property("text").toString() == text && item->inherits("QQuickAbstractButton")) {
                button = item;
            }
        }
        click(button);
        QTRY_VERIFY_WITH_TIMEOUT(!box->property("visible").toBool(), 5000);
    }

    // The error box's OK, which reads okText.
    void acceptErrorBox(const QString& okText = QStringLiteral("OK")) {
        // The text differs by language, because the button is looked up by what it reads: with the
        // Korean translation it is "확인".
        pressBoxButton(window_->property("errorBox").value<QObject*>(), okText);
    }

    // The menu-bar icon reports an activation, as the system's tray does: the component's signal
    // with the platform's reason.
    void activateTray(TrayActivation reason) {
        QObject* tray = root_->property("trayIcon").value<QObject*>();
        QVERIFY(tray);
        const QMetaObject* meta = tray->metaObject();
        QMetaMethod activated;
        // The tray's class is not included here, so its signal is found by name in the
        // meta-object. The walk starts at 0 and thus covers inherited methods as well.
        for (int i = 0; i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal && meta->method(i).name() == "activated") {
                activated = meta->method(i);
            }
        }
        QVERIFY(activated.isValid());
        QCOMPARE(activated.parameterCount(), 1);
        // These checks guard the raw call below: the argument is handed over as the address of an
        // int under the parameter's own type name, which fits an enumeration but not another type.
        QVERIFY(activated.parameterMetaType(0).flags().testFlag(QMetaType::IsEnumeration));
        int value = reason;
        // Invoking a signal emits it. With a direct connection the emission happens inside this
        // call, so handlers connected directly have run when it returns.
        QVERIFY(activated.invoke(tray, Qt::DirectConnection,
                                 QGenericArgument(activated.parameterTypeName(0).constData(), &value)));
    }

    // Writes the file into the tests' own folder and replaces one of the same name. A file that
    // cannot be opened or written whole gives an empty address. The file is closed on return, so
    // its content is on disk before anyone reads it.
    QUrl writeInvitation(const QString& name, const QByteArray& content) {
        const QString path = AppTest::isolateFolders().filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return {};
        }
        return QUrl::fromLocalFile(path);
    }

private slots:
    // Runs once before the tests. The default configuration has to be in place before the first
    // load(), because the backend is created by the QML and takes its configuration from there.
    void initTestCase() {
        standIn_ = QFINDTESTDATA("extension_standin.py");
        QVERIFY(!standIn_.isEmpty());
        VpnPreferences::setStorePath(AppTest::isolateFolders().filePath(QStringLiteral("vpn.json")));
        // Starts from the app's own configuration and replaces three members, so that everything
        // else runs as in the app.
        NodeProcess::Config config = NodeProcess::builtInConfig();
        config.extensionId = QStringLiteral("test.tindrel.extension");
        config.nodeProgram = standIn_;
        // An empty list stands for no proxy, so the proxy settings of the machine have no
        // influence on the tests.
        config.proxyQuery = [](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{}; };
        NodeProcess::setDefaultConfig(config);
        UpdateManager::Config updates = UpdateManager::builtInConfig();
        updates.server = QUrl(QStringLiteral("http://127.0.0.1:1"));  // refused: the check ends quietly
        updates.dataFolder = AppTest::isolateFolders().filePath(QStringLiteral("updates"));
        updates_ = std::make_unique<UpdateManager>(updates, nullptr);
    }

    // The state shared by the process is put back before each test rather than after it, so a test
    // that stopped halfway does not disturb the next. Tests that want a policy or a scripted
    // outcome set it after this and before load().
    void init() {
        // The menu-bar icon is shown only with its icon: shown without one, Qt's tray warns.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QSystemTrayIcon::setVisible: No Icon set")));
        SystemExtensionManager::sharedManager().reset();
        // The stand-in runs where the tests find it; the installation's own checks have tests of
        // their own.
        SystemExtensionManager::sharedManager().setInstallRequirements(
            QD::Platform::ExtensionInstallCheck::Requirements{false, false, QString()});
        VpnPreferences::reset();
        // The store is a file, so it would outlast the reset of the preferences in memory.
        QFile::remove(VpnPreferences::storePath());
        // Both scopes are cleared, as a system key left behind would override the user keys of a
        // later test. The sync makes the empty state the one on disk.
        for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings settings(QSettings::IniFormat, scope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
            settings.clear();
            settings.sync();
        }
    }

    // Runs after failed tests too. The interface goes first, while the link is still up, so
    // closing the driver cannot raise an error in a living window. The extension process is
    // stopped last, and the next test starts its own.
    void cleanup() {
        engine_.reset();
        // The windows and their renderers go with deferred deletes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        driver_.reset();
        QD::Platform::ExtensionProcess::instance().stop();
        root_ = nullptr;
        window_ = nullptr;
        backend_ = nullptr;
    }

    // Runs first, while no window of the process has been active yet.
    void noshowKeepsTheWindowHiddenUntilTheSecondActivation() {
        // The option comes from main, not from the command line of the test. Without it the window
        // would be shown at the start and the rest would prove nothing.
        QVERIFY(QCoreApplication::arguments().contains(QStringLiteral("-noshow")));
        load();
        QVERIFY(!QTest::currentTestFailed());
        QTRY_COMPARE_WITH_TIMEOUT(screenName(), QStringLiteral("AuthMethod"), 5000);
        QVERIFY(!window_->isVisible());

        // Another window of the app becoming active activates the application.
        QWindow other;
        other.resize(10, 10);
        other.show();
        other.requestActivate();
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationActive, 5000);
        // A window shown by this activation would be shown in the events it queued: 100 ms of
        // events show it on an idle machine; load can only hide it, never fail a correct run.
        QTest::qWait(100);
        QVERIFY(!window_->isVisible());
        // The next activation (this platform keeps the application active once it has been).
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY_WITH_TIMEOUT(window_->isVisible(), 5000);
    }

    void methodScreenFollowsPolicy_data() {
        // Each row gives the two scopes and the buttons they should leave visible. In the last row
        // the system's true for fido2AuthAllowed beats the user's false, while ssoAuthAllowed is
        // set by the user alone and holds; no key speaks of the app button, so it shows. That
        // leaves fidoButton and appButton.
        QTest::addColumn<QVariantMap>("system");
        QTest::addColumn<QVariantMap>("user");
        QTest::addColumn<QStringList>("shown");
        const QStringList all{QStringLiteral("fidoButton"), QStringLiteral("appButton"), QStringLiteral("ssoButton")};
        QTest::newRow("no keys") << QVariantMap{} << QVariantMap{} << all;
        QTest::newRow("only sso") << QVariantMap{{QStringLiteral("fido2AuthAllowed"), false},
                                                 {QStringLiteral("mobileAppAuthAllowed"), false}}
                                  << QVariantMap{} << QStringList{QStringLiteral("ssoButton")};
        QTest::newRow("system allows what the user forbids")
            << QVariantMap{{QStringLiteral("fido2AuthAllowed"), true}}
            << QVariantMap{{QStringLiteral("fido2AuthAllowed"), false}, {QStringLiteral("ssoAuthAllowed"), false}}
            << QStringList{QStringLiteral("fidoButton"), QStringLiteral("appButton")};
    }

    void methodScreenFollowsPolicy() {
        QFETCH(QVariantMap, system);
        QFETCH(QVariantMap, user);
        QFETCH(QStringList, shown);
        // Written before the load, because the policy is read while the interface loads.
        writeSettings(QSettings::SystemScope, system);
        writeSettings(QSettings::UserScope, user);
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        for (const QString& name : {QStringLiteral("fidoButton"), QStringLiteral("appButton"), QStringLiteral("ssoButton")}) {
            // A forbidden method keeps its button in the screen and only hides it, so each button
            // must be found in every row and then differ in visibility.
            QQuickItem* button = inScreen(name);
            QVERIFY(button);
            QCOMPARE(button->isVisible(), shown.contains(name));
        }
    }

    void roundButtonCountsOnlyInsideItsCircle() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        QQuickItem* fido = inScreen(QStringLiteral("fidoButton"));
        QVERIFY(fido);
        // The corner of the image lies outside the inscribed circle.
        click(fido, QPointF(6, 6));
        click(fido, QPointF(fido->width() - 6, fido->height() - 6));
        // A counted click acts in the events it queued (50 ms of them show it; load only hides it).
        QTest::qWait(50);
        QCOMPARE(backend_->property("authMethod").toString(), QString());
        // Choosing a method starts the extension, so no connection within 300 ms is a second sign
        // that neither click counted.
        QVERIFY(!driver_->waitConnected(300));
        // Inside the circle it counts.
        click(fido, QPointF(fido->width() / 2, 20));
        QCOMPARE(backend_->property("authMethod").toString(), QStringLiteral("fido"));
        QVERIFY(driver_->waitConnected());
    }

    void pinNeedsFourCharacters() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("fido_get_pin"), QJsonObject{});
        waitScreen(QStringLiteral("FIDO2Pin"));
        // The digits go to whatever has the focus, so typing waits until the field has it. On a
        // failure the message names the item that held it instead.
        QTRY_VERIFY2_WITH_TIMEOUT(inScreen(QStringLiteral("pinInput"))->hasActiveFocus(), qPrintable(QDebug::toString(window_->activeFocusItem())), 5000);

        for (char c : {'1', '2', '3'}) {
            QTest::keyClick(window_, c);
        }
        QCOMPARE(inScreen(QStringLiteral("pinInput"))->property("text").toString(), QStringLiteral("123"));
        // Three characters are one short: Return in the field must send nothing, and OK must be
        // disabled.
        key(Qt::Key_Return);
        QQuickItem* ok = action(QStringLiteral("okButton"));
        QVERIFY(ok);
        QVERIFY(!ok->isEnabled());
        click(ok);
        // A disabled button that has the focus ignores the keys.
        ok->forceActiveFocus();
        key(Qt::Key_Return);
        key(Qt::Key_Space);
        // One quiet period covers all four attempts with three characters: Return in the field,
        // the click, and Return and Space on the button.
        QVERIFY(driver_->quietFor(200));

        // The three digits are still in the field with the caret behind them, so the added 4 makes
        // 1234, the shortest PIN that is sent.
        inScreen(QStringLiteral("pinInput"))->forceActiveFocus();
        QTest::keyClick(window_, Qt::Key_4);
        key(Qt::Key_Return);
        const QJsonObject pin = command(QStringLiteral("fido_pin"), {{QStringLiteral("pin"), QStringLiteral("1234")}});
        expectLine(pin);
        // The enabled button: Return, Enter, Space and a tap each send once.
        QVERIFY(ok->isEnabled());
        ok->forceActiveFocus();
        key(Qt::Key_Return);
        key(Qt::Key_Enter);
        key(Qt::Key_Space);
        click(ok);
        // One line for each of the four presses. The extension gives no answer, so the screen
        // stays and the same button can send again. The quiet period after the loop shows that no
        // press was sent twice.
        for (int i = 0; i < 4; ++i) {
            expectLine(pin);
        }
        QVERIFY(driver_->quietFor(200));
    }

    // The extension's question brings up the screen, filled with the tenant stored last. The test
    // then runs texts through one field, as the screen stays while the extension does not answer.
    void tenantScreen() {
        writeSettings(QSettings::UserScope, {{QStringLiteral("ssoTenant"), QStringLiteral("old")}});
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("ssoButton"), QStringLiteral("sso"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("auth_get_sso_tenant"), QJsonValue());
        waitScreen(QStringLiteral("SSOTenant"));
        QQuickItem* input = inScreen(QStringLiteral("tenantInput"));
        QVERIFY(input);
        QCOMPARE(input->property("text").toString(), QStringLiteral("old"));
        QQuickItem* ok = action(QStringLiteral("okButton"));
        QVERIFY(ok);
        // A tenant is one or more parts joined by single dots, with letters, "-" and "_" allowed
        // inside a part. An empty part is refused wherever it stands: "acme..eu", ".acme", "acme."
        // and the empty text. The valid cases come first, so the last of them is what the settings
        // should hold at the end.
        const QList<std::pair<QString, bool>> cases{
            {QStringLiteral("acme"), true},
            {QStringLiteral("my-corp.eu_west"), true},
            {QStringLiteral("a_b-c.d-e_f"), true},
            {QStringLiteral("acme..eu"), false},
            {QStringLiteral(".acme"), false},
            {QStringLiteral("acme."), false},
            {QString(), false},
            {QStringLiteral("acme/eu"), false},
            {QStringLiteral("acme eu"), false},
        };
        for (const auto& [text, valid] : cases) {
            // The text is put in whole, so the half-finished texts of typing do not come into it.
            // The button's state follows the text at once.
            input->setProperty("text", text);
            QVERIFY2(ok->isEnabled() == valid, qPrintable(text));
            input->forceActiveFocus();
            key(Qt::Key_Return);
            if (!valid) {
                // Return has to be refused on its own account: the key goes to the field, so the
                // disabled button is not what stops it. A short wait will do, as a line that came
                // later would upset the next case.
                QVERIFY2(driver_->quietFor(50), qPrintable(text));
            } else {
                expectLine(command(QStringLiteral("sso_tenant"), {{QStringLiteral("tenant"), text}}));
            }
        }
        // The last tenant sent is remembered.
        QSettings user(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quendal Inc."), QStringLiteral("Tindrel"));
        // Six refused texts came after this tenant, so the value also shows that a refused text is
        // not stored.
        QCOMPARE(user.value(QStringLiteral("ssoTenant")).toString(), QStringLiteral("a_b-c.d-e_f"));
    }

    // With ssoTenantRO set by the system there is nothing for the user to choose: the system's
    // "corp" goes out instead of the user's "mine", and the tenant screen is passed over.
    void lockedTenantIsSentAtOnce() {
        writeSettings(QSettings::SystemScope, {{QStringLiteral("ssoTenantRO"), true}, {QStringLiteral("ssoTenant"), QStringLiteral("corp")}});
        writeSettings(QSettings::UserScope, {{QStringLiteral("ssoTenant"), QStringLiteral("mine")}});
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("ssoButton"), QStringLiteral("sso"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("auth_get_sso_tenant"), QJsonValue());
        // Nothing is clicked between the extension's question and this line, so the app answered
        // by itself.
        expectLine(command(QStringLiteral("sso_tenant"), {{QStringLiteral("tenant"), QStringLiteral("corp")}}));
        // The answer is handled in the events right after its line: 300 ms of them show a wrong
        // screen on an idle machine; load can only hide it, never fail a correct run.
        QTest::qWait(300);
        QVERIFY(screenName() != QStringLiteral("SSOTenant"));
    }

    void networkListInLocaleOrder() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
        QVERIFY(!QTest::currentTestFailed());
        const auto network = [](const char* name, const char* id) {
            return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                               {QStringLiteral("network_id"), QString::fromLatin1(id)},
                               {QStringLiteral("node_id"), QStringLiteral("n-") + QString::fromLatin1(id)}};
        };
        // Sent in the reverse of the expected order, so a list that just kept the order of arrival
        // would fail.
        driver_->sendCommand(QStringLiteral("auth_network_list"),
                             QJsonObject{{QStringLiteral("networks"),
                                          QJsonArray{network("charlie", "c"), network("beta", "b"), network("Alpha", "a")}}});
        waitScreen(QStringLiteral("NetworkList"));
        auto* model = root_->findChild<QAbstractItemModel*>(QStringLiteral("networksModel"));
        QVERIFY(model);
        // roleNames() maps numbers to names, so the number of "name" is found by a search for its
        // value.
        const int nameRole = model->roleNames().key("name");
        const auto names = [&] {
            QStringList list;
            for (int i = 0; i < model->rowCount(); ++i) {
                list << model->index(i, 0).data(nameRole).toString();
            }
            return list;
        };
        QCOMPARE(names(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("charlie")}));
        // With the focus on OK, Return alone signs on with the selected profile.
        QVERIFY(action(QStringLiteral("okButton"))->hasActiveFocus());

        // The extension's confirmations change the list.
        driver_->sendCommand(QStringLiteral("credentials_renamed"),
                             QJsonObject{{QStringLiteral("network_id"), QStringLiteral("b")},
                                         {QStringLiteral("node_id"), QStringLiteral("n-b")},
                                         {QStringLiteral("name"), QStringLiteral("bravo")}});
        QTRY_COMPARE_WITH_TIMEOUT(names(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("bravo"), QStringLiteral("charlie")}), 5000);
        driver_->sendCommand(QStringLiteral("credentials_removed"),
                             QJsonObject{{QStringLiteral("network_id"), QStringLiteral("c")},
                                         {QStringLiteral("node_id"), QStringLiteral("n-c")}});
        QTRY_COMPARE_WITH_TIMEOUT(names(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("bravo")}), 5000);

        // The first profile is selected: OK signs on with it.
        click(action(QStringLiteral("okButton")));
        // The selected profile is "Alpha", the first in sorted order, though it came last from the
        // extension. Its name is taken over as the network's name when the request is sent, before
        // the extension has confirmed the sign-on.
        expectLine(command(QStringLiteral("auth_sign_session"), {{QStringLiteral("network_id"), QStringLiteral("a")},
                                                                  {QStringLiteral("node_id"), QStringLiteral("n-a")}}));
        QCOMPARE(backend_->property("networkName").toString(), QStringLiteral("Alpha"));
    }

    // One list goes through the whole life of a profile: an invitation for an existing one, a new
    // name for it, its removal, an unusable invitation and an error from the extension. The steps
    // build on each other, as the list keeps its one entry throughout.
    void invitationsAndRemoval() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("auth_network_list"),
                             QJsonObject{{QStringLiteral("networks"),
                                          QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Home")},
                                                                 {QStringLiteral("network_id"), QStringLiteral("aa")},
                                                                 {QStringLiteral("node_id"), QStringLiteral("01")}}}}});
        waitScreen(QStringLiteral("NetworkList"));
        QQuickItem* list = screen();

        // A profile that exists already: asked first; No keeps the list.
        const QUrl existing = writeInvitation(QStringLiteral("home.tdi"),
            R"({"type":"user","network_id":"aa","node_id":"01","registration_token":"t-1"})");
        // Calls the function that receives the chosen file, without the file dialog, which has a
        // test of its own. Untyped parameters of a QML function are QVariants, so the address has
        // to be wrapped as one or the call would not match.
        QMetaObject::invokeMethod(list, "invitationChosen", Q_ARG(QVariant, existing));
        auto* overwrite = list->findChild<QObject*>(QStringLiteral("overwriteQuestion"));
        QTRY_VERIFY_WITH_TIMEOUT(overwrite->property("opened").toBool(), 5000);
        QVERIFY(overwrite->property("text").toString().contains(QStringLiteral("named \"Home\"")));
        pressBoxButton(overwrite, QStringLiteral("No"));
        QVERIFY(!QTest::currentTestFailed());
        // A wrong move would follow the press in the events it queued (100 ms; load only hides it).
        QTest::qWait(100);
        QCOMPARE(screenName(), QStringLiteral("NetworkList"));

        // Yes: the new-profile screen; the name goes with the invitation's token.
        QMetaObject::invokeMethod(list, "invitationChosen", Q_ARG(QVariant, existing));
        pressBoxButton(overwrite, QStringLiteral("Yes"));
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("NewNetwork"));
        QQuickItem* next = action(QStringLiteral("nextButton"));
        QVERIFY(next);
        // There is no name yet, so there is nothing to go on with.
        QVERIFY(!next->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(inScreen(QStringLiteral("nameInput"))->hasActiveFocus(), 5000);
        for (char c : {'W', 'o', 'r', 'k'}) {
            QTest::keyClick(window_, c);
        }
        key(Qt::Key_Return);
        // The name is what was typed; both ids and the token come from the invitation file
        // unchanged.
        expectLine(command(QStringLiteral("auth_new_credentials"),
                           {{QStringLiteral("network_name"), QStringLiteral("Work")},
                            {QStringLiteral("network_id"), QStringLiteral("aa")},
                            {QStringLiteral("node_id"), QStringLiteral("01")},
                            {QStringLiteral("registration_token"), QStringLiteral("t-1")}}));
        QCOMPARE(backend_->property("networkName").toString(), QStringLiteral("Work"));

        // Back on the list, DELETE asks about the selected profile and removes it on Yes.
        click(action(QStringLiteral("backButton")));
        waitScreen(QStringLiteral("NetworkList"));
        // Looked up from the screen of now, not from the list pointer taken before the visit to
        // the other screen.
        QQuickItem* remove = screen()->findChild<QQuickItem*>(QStringLiteral("deleteButton"));
        click(remove);
        auto* question = screen()->findChild<QObject*>(QStringLiteral("removeQuestion"));
        QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), 5000);
        QCOMPARE(question->property("text").toString(), QStringLiteral("You're about to remove the network \"Home\", are you sure?"));
        pressBoxButton(question, QStringLiteral("Yes"));
        // Yes only asks the extension to remove the profile. The list waits for its confirmation,
        // which is not sent here, so "Home" stays and can still be signed on with further down.
        expectLine(command(QStringLiteral("auth_remove_credentials"),
                           {{QStringLiteral("network_id"), QStringLiteral("aa")}, {QStringLiteral("node_id"), QStringLiteral("01")}}));

        // An invalid file: a Warning with the reason and nothing else: its OK leaves the list and
        // the extension as they are.
        QMetaObject::invokeMethod(screen(), "invitationChosen",
                                  Q_ARG(QVariant, writeInvitation(QStringLiteral("admin.tdi"), R"({"type":"admin"})")));
        // The same box shows errors from the extension and from a refused file. It is kept in a
        // variable because the last part of this test waits for it again.
        auto* errorBox = window_->property("errorBox").value<QObject*>();
        QTRY_VERIFY_WITH_TIMEOUT(errorBox->property("opened").toBool(), 5000);
        QCOMPARE(errorBox->property("text").toString(), QStringLiteral("Invitation is not a user invitation"));
        QCOMPARE(errorBox->property("severity").toInt(), 1);  // the Warning icon
        QCOMPARE(errorBox->property("title").toString(), QStringLiteral("Warning"));
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        // A wrong move would follow the box in the events it queued (100 ms; load only hides it).
        QTest::qWait(100);
        QCOMPARE(screenName(), QStringLiteral("NetworkList"));
        // A refused file is a matter between the app and the user: the link stays up, no error
        // state is set and the extension hears nothing of it.
        QVERIFY(backend_->connected());
        QCOMPARE(backend_->property("error").toBool(), false);
        QVERIFY(driver_->quietFor(100));
        // The session goes on: the list still signs on.
        click(action(QStringLiteral("okButton")));
        expectLine(command(QStringLiteral("auth_sign_session"), {{QStringLiteral("network_id"), QStringLiteral("aa")},
                                                                  {QStringLiteral("node_id"), QStringLiteral("01")}}));

        // An error of the link before sign-on still starts again on OK.
        driver_->sendCommand(QStringLiteral("auth_error"),
                             QJsonObject{{QStringLiteral("recoverable"), true}, {QStringLiteral("message"), QStringLiteral("Try later")}});
        QTRY_VERIFY_WITH_TIMEOUT(errorBox->property("opened").toBool(), 5000);
        QCOMPARE(errorBox->property("severity").toInt(), 1);
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(driver_->waitClosed());
    }

    // The invitation dialog opens in the user's home folder, and again in the folder of the file
    // last chosen, with its file name field empty, so that a name typed into it is that name.
    void invitationDialogOpensInAPlaceOfTheUsers() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
        QVERIFY(!QTest::currentTestFailed());
        // A list without profiles still brings up the list screen, from which an invitation can be
        // added.
        driver_->sendCommand(QStringLiteral("auth_network_list"), QJsonObject{{QStringLiteral("networks"), QJsonArray{}}});
        waitScreen(QStringLiteral("NetworkList"));
        // Presses the add button and returns the file dialog that appears, or null after 5 s. A
        // dialog used before may still exist while hidden, so just a visible one counts.
        const auto openDialog = [&]() -> QFileDialog* {
            click(screen()->findChild<QQuickItem*>(QStringLiteral("addButton")));
            QFileDialog* found = nullptr;
            const bool shown = QTest::qWaitFor([&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                        found = dialog;
                    }
                }
                return found != nullptr;
            }, 5000);
            return shown ? found : nullptr;
        };
        QFileDialog* dialog = openDialog();
        QVERIFY(dialog);
        // Canonical paths are compared because the home or the test folder may be reached through
        // a symbolic link, and the same folder would then have two different texts.
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath());
        // This is the name that Qt's own file dialog gives its name field, so the app has to use
        // that dialog and not one of the desktop.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        QCOMPARE(edit->text(), QString());

        // A file from another folder, which is no invitation: a warning, and the list stays.
        const QUrl chosen = writeInvitation(QStringLiteral("elsewhere.tdi"), "[]");
        // A full path with Return accepts the file from any folder. Its content, an empty JSON
        // array, is no invitation object, which leads to the warning.
        edit->setText(chosen.toLocalFile());
        QTest::keyClick(edit, Qt::Key_Return);
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(screenName(), QStringLiteral("NetworkList"));

        dialog = openDialog();
        QVERIFY(dialog);
        // The folder is remembered from the choice itself, although the file chosen there was
        // refused.
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QFileInfo(chosen.toLocalFile()).dir().canonicalPath());
        edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        QCOMPARE(edit->text(), QString());
        // Clicked into, as a user does, where a text left there would not be selected.
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, QStringLiteral("work.tdi"));
        QCOMPARE(edit->text(), QStringLiteral("work.tdi"));
        // Closes the dialog without a choice, so no invitation is opened by this name.
        dialog->reject();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 5000);
    }

    void renameFromTheContextMenu() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
        QVERIFY(!QTest::currentTestFailed());
        const auto network = [](const char* name, const char* id) {
            return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                               {QStringLiteral("network_id"), QString::fromLatin1(id)},
                               {QStringLiteral("node_id"), QStringLiteral("01")}};
        };
        driver_->sendCommand(QStringLiteral("auth_network_list"),
                             QJsonObject{{QStringLiteral("networks"), QJsonArray{network("Home", "aa"), network("Work", "bb")}}});
        waitScreen(QStringLiteral("NetworkList"));
        // Reads the label inside a row of the list. It expects a row, as an item without that
        // label would give a null pointer.
        const auto shownName = [](QQuickItem* item) {
            return item->findChild<QQuickItem*>(QStringLiteral("networkName"))->property("text").toString();
        };
        QQuickItem* work = nullptr;
        // The rows may be created after the screen is on top, so they are looked for until "Work"
        // is there. The lambda is called anew for each try.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            const auto rows = visualItems(screen(), [&](QQuickItem* item) {
                // The order of the two conditions matters: shownName() may be asked only of a row,
                // and the walk passes many items that are none.
                return item->inherits("QQuickRadioButton") && shownName(item) == QStringLiteral("Work");
            });
            work = rows.empty() ? nullptr : rows.front();
            return work != nullptr;
        }(), 5000);

        // Opens the row's menu with a right click, picks Rename, waits for the input and puts the
        // text in. Confirming or leaving is up to the caller. The checks inside return from the
        // lambda alone, so each call is followed by currentTestFailed().
        const auto rename = [&](const QString& text) {
            QTest::mouseClick(window_, Qt::RightButton, {}, work->mapToScene(QPointF(work->width() / 2, work->height() / 2)).toPoint());
            QQuickItem* entry = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT([&] {
                for (QQuickItem* item : work->findChildren<QQuickItem*>()) {
                    if (item->inherits("QQuickMenuItem") && item->property("text").toString() == QStringLiteral("Rename") &&
                        item->isVisible()) {
                        entry = item;
                    }
                }
                // A width above zero shows that the menu has been laid out, so the middle of the
                // entry is where the click will go.
                return entry != nullptr && entry->width() > 0;
            }(), 5000);
            click(entry);
            QTRY_VERIFY_WITH_TIMEOUT(work->property("renaming").toBool(), 5000);
            auto* input = work->findChild<QQuickItem*>(QStringLiteral("renameInput"));
            QTRY_VERIFY_WITH_TIMEOUT(input->hasActiveFocus(), 5000);
            // The input opens with the present name. That is "Work" in each of the four calls,
            // since the name changes only after the last one.
            QCOMPARE(input->property("text").toString(), QStringLiteral("Work"));
            input->setProperty("text", text);
        };

        // Escape, an unchanged name and an empty one send nothing.
        rename(QStringLiteral("Office"));
        QVERIFY(!QTest::currentTestFailed());
        key(Qt::Key_Escape);
        QVERIFY(!work->property("renaming").toBool());
        rename(QStringLiteral("Work"));
        QVERIFY(!QTest::currentTestFailed());
        key(Qt::Key_Return);
        rename(QString());
        QVERIFY(!QTest::currentTestFailed());
        key(Qt::Key_Return);
        // One quiet period for the three attempts, as none of them may send anything.
        QVERIFY(driver_->quietFor(100));

        rename(QStringLiteral("Office"));
        QVERIFY(!QTest::currentTestFailed());
        key(Qt::Key_Return);
        // The ids say which profile is meant; the new name is sent along with them.
        expectLine(command(QStringLiteral("auth_rename_credentials"), {{QStringLiteral("network_id"), QStringLiteral("bb")},
                                                                        {QStringLiteral("node_id"), QStringLiteral("01")},
                                                                        {QStringLiteral("name"), QStringLiteral("Office")}}));
        // The list shows the new name once the extension confirms it.
        QCOMPARE(shownName(work), QStringLiteral("Work"));
        driver_->sendCommand(QStringLiteral("credentials_renamed"),
                             QJsonObject{{QStringLiteral("network_id"), QStringLiteral("bb")},
                                         {QStringLiteral("node_id"), QStringLiteral("01")},
                                         {QStringLiteral("name"), QStringLiteral("Office")}});
        // "Office" sorts after "Home" just as "Work" did, so the row keeps its place and the
        // pointer to it can be read again.
        QTRY_COMPARE_WITH_TIMEOUT(shownName(work), QStringLiteral("Office"), 5000);
    }

    void extensionAwaitingApproval() {
        auto& manager = SystemExtensionManager::sharedManager();
        // Scripted before the load, because the app asks for its extension while it starts. One
        // outcome is queued: the activation that waits for the user.
        manager.scriptOutcomes({SystemExtensionManager::Outcome{SystemExtensionManager::Outcome::Kind::NeedsApproval, {}, {}, {}, {}, {}}});
        // Not loadShown(), which would wait for the method screen that cannot come before the
        // approval.
        load();
        QVERIFY(!QTest::currentTestFailed());
        window_->show();
        QTRY_COMPARE_WITH_TIMEOUT(manager.pendingApprovals(), 1, 5000);
        waitScreen(QStringLiteral("SystemExtension"));
        // Waiting for approval counts as still loading and not as a failure, so no box opens and
        // the hint stays hidden.
        QVERIFY(backend_->systemExtensionLoading());
        QVERIFY(!window_->property("errorBox").value<QObject*>()->property("visible").toBool());
        // The link goes where the extension is approved.
        auto* link = inScreen(QStringLiteral("extensionCheckAgain"));
        QVERIFY(link && link->isVisible());
        QVERIFY(!inScreen(QStringLiteral("extensionHint"))->isVisible());
        // The counter belongs to the process, so what counts is its growth by one and not its
        // value.
        const int opened = QD::Platform::securityPreferencesOpened();
        QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, QStringLiteral("check")));
        QCOMPARE(QD::Platform::securityPreferencesOpened(), opened + 1);
        // Once the user approves, the method screen.
        manager.approvePending();
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(!backend_->systemExtensionLoading());
    }

    // Here the extension is approved by installing its program: the screen says what is missing,
    // and its link checks again, without a restart of the app.
    void extensionScreenExplainsAndChecksAgain() {
        const QString folder = AppTest::isolateFolders().filePath(QStringLiteral("not-yet"));
        const QString program = folder + QStringLiteral("/td-vodov");
        // A folder left by an earlier run would hold the program already, and then nothing would
        // be missing.
        QDir(folder).removeRecursively();
        NodeProcess::Config config = NodeProcess::defaultConfig();
        const NodeProcess::Config saved = config;
        config.nodeProgram = program;
        // The changed configuration is the default during load() alone. The backend keeps what it
        // was created with: the hint further down still names this program after the default has
        // been put back.
        NodeProcess::setDefaultConfig(config);
        load();
        NodeProcess::setDefaultConfig(saved);
        QVERIFY(!QTest::currentTestFailed());
        window_->show();
        waitScreen(QStringLiteral("SystemExtension"));
        auto* hint = inScreen(QStringLiteral("extensionHint"));
        QVERIFY(hint);
        QTRY_VERIFY_WITH_TIMEOUT(hint->isVisible(), 5000);
        // The hint begins with the path that was looked for, so the user can see which file is
        // missing.
        QVERIFY2(hint->property("text").toString().startsWith(QStringLiteral("The node program %1 is not installed").arg(program)),
                 qPrintable(hint->property("text").toString()));
        QVERIFY(!window_->property("errorBox").value<QObject*>()->property("visible").toBool());
        // Headed for this system, not for an extension the system approves.
        QQuickItem* heading = inScreen(QStringLiteral("extensionHeading"));
        QVERIFY(heading);
        QCOMPARE(heading->property("text").toString(), QStringLiteral("The network background service cannot run yet"));
        // The commands stand on lines of their own, out of the sentence, each selectable whole.
        const QStringList expected{QStringLiteral("install -o root -g root -m 0755 td-vodov %1").arg(program),
                                   QStringLiteral("setcap cap_net_admin=ep %1").arg(program)};
        // From the top down; the repeated lines are visual children only.
        const auto commandLines = [&] {
            // The lines are sorted by their height in the window, since the walk gives no order
            // that could be compared.
            std::vector<QQuickItem*> lines = visualItems(screen(), [](QQuickItem* item) {
                return item->objectName() == QStringLiteral("extensionCommand") && item->isVisible();
            });
            std::sort(lines.begin(), lines.end(), [](QQuickItem* a, QQuickItem* b) {
                return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y();
            });
            QStringList shown;
            for (QQuickItem* line : lines) {
                // Selecting a line and reading the selection gives the text that a user could
                // copy. A line that cannot be selected would give nothing, and a command split
                // over two items would give a part.
                QMetaObject::invokeMethod(line, "selectAll");
                shown << line->property("selectedText").toString();
            }
            return shown;
        };
        QTRY_COMPARE_WITH_TIMEOUT(commandLines(), expected, 5000);
        for (const QString& command : expected) {
            // Each command is shown once, on its own line, and not a second time inside the
            // sentence.
            QVERIFY2(!hint->property("text").toString().contains(command), qPrintable(hint->property("text").toString()));
        }

        auto* link = inScreen(QStringLiteral("extensionCheckAgain"));
        QVERIFY(link);
        // The program is still missing at this first check, so the screen has to stay as it is.
        QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, QStringLiteral("check")));
        // A wrong move would follow the link in the events it queued (100 ms; load only hides it).
        QTest::qWait(100);
        QCOMPARE(screenName(), QStringLiteral("SystemExtension"));

        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(standIn_, program));
        QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, QStringLiteral("check")));
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(!backend_->systemExtensionLoading());
        // The hint goes with the state it explained.
        QCOMPARE(backend_->systemExtensionHint(), QString());
    }

    // Follows one session from the method screen through sign-on, the status report and the inner
    // screens to a critical error, and checks the menu and the icon at each change.
    void connectionViewMenuAndIcon() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        QObject* disconnectItem = menuItem(QStringLiteral("disconnectItem"));
        QVERIFY(disconnectItem);
        // While nothing is connected, the menu entry is disabled and serves as the display of the
        // state.
        QCOMPARE(disconnectItem->property("text").toString(), QStringLiteral("Disconnected"));
        QCOMPARE(disconnectItem->property("enabled").toBool(), false);
        QVERIFY(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString() == QStringLiteral("qrc:/trayicon-disconnected.svg"));

        signOn(QStringLiteral("Alpha"));
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(disconnectItem->property("text").toString(), QStringLiteral("Disconnect from Alpha"));
        QCOMPARE(disconnectItem->property("enabled").toBool(), true);
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon.svg"));
        // Signed on is not yet connected: until the first "status" arrives the screen speaks of
        // the tunnel being set up.
        QCOMPARE(inScreen(QStringLiteral("connectingText"))->property("text").toString(),
                 QStringLiteral("Establishing tunnel to orchestrator..."));

        // 125 minutes signed on, then the configuration arrives.
        backend_->setProperty("connectionTime", double(QDateTime::currentMSecsSinceEpoch() - 125 * 60000 - 5000));
        const auto peer = [](const char* state) {
            return QJsonObject{{QStringLiteral("id"), QStringLiteral("0102030405060708")},
                               {QStringLiteral("name"), QString::fromLatin1(state)},
                               {QStringLiteral("state"), QString::fromLatin1(state)}};
        };
        // "Connected" and "Relaying" count as active, "SendingHello" and "Disconnected" as
        // inactive, so these four peers give 2 and 2. This first status also takes the app from
        // the connecting screen to the connected one.
        driver_->sendCommand(QStringLiteral("status"),
                             QJsonObject{{QStringLiteral("peers"), QJsonArray{peer("Connected"), peer("Relaying"),
                                                                               peer("SendingHello"), peer("Disconnected")}},
                                         {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                         {QStringLiteral("endpoint_address"), true},
                                         {QStringLiteral("orchestrator_access"), true}});
        waitScreen(QStringLiteral("Connected"));
        QCOMPARE(inScreen(QStringLiteral("peerStatus"))->property("value").toString(),
                 QStringLiteral("<b>2</b> active / <b><font color='#a0a0a0'>2</font></b> inactive"));
        // Waited for, because the time on display is brought up to date from time to time and not
        // with the property.
        QTRY_COMPARE_WITH_TIMEOUT(inScreen(QStringLiteral("timeStatus"))->property("value").toString(),
                                  QStringLiteral("<b>2</b>hr <b>5</b>min"), 5000);
        QCOMPARE(inScreen(QStringLiteral("networkStatus"))->property("value").toString(), QStringLiteral("<b>Alpha</b>"));

        // With orchestrator access the menu and the screen offer the orchestrator.
        QObject* launch = menuItem(QStringLiteral("launchOrchestratorItem"));
        QVERIFY(launch);
        QCOMPARE(launch->property("visible").toBool(), true);
        // Emits what picking the entry in the system's menu would. The menu and the button below
        // send the same command, so both lines are alike.
        QMetaObject::invokeMethod(launch, "triggered");
        expectLine(command(QStringLiteral("start_orchestrator_session")));
        QTRY_VERIFY_WITH_TIMEOUT(action(QStringLiteral("launchOrchestratorButton")), 5000);
        click(action(QStringLiteral("launchOrchestratorButton")));
        expectLine(command(QStringLiteral("start_orchestrator_session")));

        // The peer bar opens the peer list.
        click(inScreen(QStringLiteral("peerStatus")));
        // The peer list and the log lie above the connection view, and Back leads to it from both.
        waitScreen(QStringLiteral("PeerList"));
        click(action(QStringLiteral("backButton")));
        waitScreen(QStringLiteral("Connected"));
        click(action(QStringLiteral("logsButton")));
        waitScreen(QStringLiteral("LogView"));
        QVERIFY(inScreen(QStringLiteral("logListView")));
        click(action(QStringLiteral("backButton")));
        waitScreen(QStringLiteral("Connected"));

        // A Warning while signed on keeps the connection view and the connected icon.
        driver_->sendCommand(QStringLiteral("auth_error"),
                             QJsonObject{{QStringLiteral("recoverable"), false}, {QStringLiteral("message"), QStringLiteral("token refused")}});
        auto* box = window_->property("errorBox").value<QObject*>();
        QTRY_VERIFY_WITH_TIMEOUT(box->property("opened").toBool(), 5000);
        QCOMPARE(box->property("text").toString(), QStringLiteral("token refused"));
        QCOMPARE(box->property("title").toString(), QStringLiteral("Warning"));
        QCOMPARE(backend_->property("error").toBool(), false);
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(screenName(), QStringLiteral("Connected"));
        QVERIFY(driver_->quietFor(100));

        // A critical error: the disconnected icon while still signed on, and OK restarts.
        driver_->sendCommand(QStringLiteral("critical"), QJsonObject{{QStringLiteral("message"), QStringLiteral("node ended")}});
        QTRY_VERIFY_WITH_TIMEOUT(backend_->property("error").toBool(), 5000);
        // The time stays until OK is pressed, so the icon cannot depend on it alone: it shows the
        // connected state only with a time set and no error.
        QVERIFY(backend_->property("connectionTime").toDouble() != 0);
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon-disconnected.svg"));
        // With a critical error the app closes the link at once, before the user has answered the
        // box.
        QVERIFY(driver_->waitClosed());
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("AuthMethod"));
        // The restart clears the time, and the menu entry and the icon go back to how they were at
        // the start of this test.
        QCOMPARE(backend_->property("connectionTime").toDouble(), 0.0);
        QCOMPARE(disconnectItem->property("text").toString(), QStringLiteral("Disconnected"));
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon-disconnected.svg"));
    }

    // The extension ends before it connects (as the node does without access to its tunnel
    // device): the error shows its exit status and last line instead of a start screen that
    // stays for ever, and OK offers the methods again, from which a new start works.
    void startFailureIsShown() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        qputenv("TINDREL_TEST_STANDIN_FAIL", "Failed to open the tunnel interface: Failed to open /dev/net/tun: Permission denied\n");
        qputenv("TINDREL_TEST_STANDIN_STATUS", "3");
        // chooseMethod() cannot be used, as it waits for a connection that never comes here.
        click(inScreen(QStringLiteral("appButton"))->findChild<QQuickItem*>(QStringLiteral("buttonText")));
        auto* box = window_->property("errorBox").value<QObject*>();
        QTRY_VERIFY_WITH_TIMEOUT(box->property("opened").toBool(), 10000);
        qunsetenv("TINDREL_TEST_STANDIN_FAIL");
        qunsetenv("TINDREL_TEST_STANDIN_STATUS");
        // Made up of the exit status 3 and the last line of the output, without its line break.
        QCOMPARE(box->property("text").toString(),
                 QStringLiteral("Background service stopped before it connected (exit status 3): "
                                "Failed to open the tunnel interface: Failed to open /dev/net/tun: Permission denied"));
        QCOMPARE(box->findChild<QQuickItem*>(QStringLiteral("messageBoxIcon"))->property("source").toUrl(),
                 QUrl(QStringLiteral("image://standardicons/SP_MessageBoxCritical")));
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon-disconnected.svg"));
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("AuthMethod"));
        QCOMPARE(backend_->property("error").toBool(), false);

        // Trying again starts the extension again.
        chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
    }

    // The start screen does not wait for ever on an extension that connects and says nothing:
    // Cancel leaves it at once, and without Cancel the link gives up on it with an error whose
    // OK offers the methods again.
    void silentExtensionCanBeLeft() {
        NodeProcess::Config config = NodeProcess::defaultConfig();
        const NodeProcess::Config saved = config;
        // Two seconds instead of the app's own limit keep the test short. As the backend has its
        // configuration from loading, the default can be put back right after loadShown().
        config.startTimeout = std::chrono::milliseconds(2000);
        NodeProcess::setDefaultConfig(config);
        loadShown();
        NodeProcess::setDefaultConfig(saved);
        QVERIFY(!QTest::currentTestFailed());
        // Starts the extension and lets it connect, and then driver_ sends nothing, not even the
        // question for the method. The text on the screen is therefore the app's own.
        const auto choose = [&] {
            click(inScreen(QStringLiteral("appButton"))->findChild<QQuickItem*>(QStringLiteral("buttonText")));
            QVERIFY(driver_->waitConnected());
            waitScreen(QStringLiteral("Status"));
            QCOMPARE(inScreen(QStringLiteral("statusText"))->property("text").toString(),
                     QStringLiteral("Starting network background service..."));
        };
        choose();
        QVERIFY(!QTest::currentTestFailed());
        QQuickItem* cancel = action(QStringLiteral("cancelButton"));
        QVERIFY(cancel);
        // Pressed well before the 2 s are over, so it is Cancel that leads back and not the time
        // limit.
        click(cancel);
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(driver_->waitClosed());
        QVERIFY(!backend_->connected());

        // The first connection is closed, so the second start gets a driver of its own.
        driver_ = std::make_unique<ExtensionDriver>();
        choose();
        QVERIFY(!QTest::currentTestFailed());
        auto* box = window_->property("errorBox").value<QObject*>();
        // The box must come by itself after the 2 s limit; the 10 s leave room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(box->property("opened").toBool(), 10000);
        QCOMPARE(box->property("text").toString(),
                 QStringLiteral("The network background service did not respond. Please try again; if this keeps "
                                "happening, restart your computer."));
        QCOMPARE(box->findChild<QQuickItem*>(QStringLiteral("messageBoxIcon"))->property("source").toUrl(),
                 QUrl(QStringLiteral("image://standardicons/SP_MessageBoxCritical")));
        // The app has given up on the extension and closes the link before OK is pressed.
        QVERIFY(driver_->waitClosed());
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("AuthMethod"));
    }

    // Entries of "peers" that are not objects are skipped: the valid peers are counted and listed.
    void malformedPeersAreSkipped() {
        // Set before the load, so that warnings from loading count too. A script that reads a
        // member of a null entry warns and goes on, which no check of the numbers would have to
        // notice.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("TypeError|Cannot read property")));
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        signOn();
        QVERIFY(!QTest::currentTestFailed());
        const auto peer = [](const char* name, const char* state) {
            return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)}, {QStringLiteral("state"), QString::fromLatin1(state)}};
        };
        // Eight entries, of which four are objects: alpha, gamma, delta and epsilon. alpha and
        // gamma have a working path. delta has none, and epsilon has no state at all and counts as
        // inactive. So the bar reads 2 and 2, and the list has 4 rows.
        const QJsonArray peers{QJsonValue::Null, peer("alpha", "Connected"), 7, QStringLiteral("beta"), QJsonArray{1},
                               peer("gamma", "Relaying"), peer("delta", "SendingHello"), QJsonObject{{QStringLiteral("name"), QStringLiteral("epsilon")}}};
        driver_->sendCommand(QStringLiteral("status"),
                             QJsonObject{{QStringLiteral("peers"), peers},
                                         {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                         {QStringLiteral("endpoint_address"), true}});
        waitScreen(QStringLiteral("Connected"));
        QCOMPARE(inScreen(QStringLiteral("peerStatus"))->property("value").toString(),
                 QStringLiteral("<b>2</b> active / <b><font color='#a0a0a0'>2</font></b> inactive"));
        click(inScreen(QStringLiteral("peerStatus")));
        waitScreen(QStringLiteral("PeerList"));
        QCOMPARE(inScreen(QStringLiteral("peerListView"))->property("count").toInt(), 4);
    }

    // A long network name stays inside the network list, the connection screen and the menu: cut
    // with an ellipsis, and whole in a tool tip.
    void longNetworkNameIsCut() {
        // Four times 50 characters without the last space, 199 in all, far more than any of the
        // places can show. The space is cut off because the tool tips are compared with the exact
        // name.
        const QString name = QStringLiteral("Engineering and Operations of the Northern Region ").repeated(4).trimmed();
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("auth_network_list"),
                             QJsonObject{{QStringLiteral("networks"),
                                          QJsonArray{QJsonObject{{QStringLiteral("name"), name},
                                                                 {QStringLiteral("network_id"), QStringLiteral("aa")},
                                                                 {QStringLiteral("node_id"), QStringLiteral("01")}}}}});
        waitScreen(QStringLiteral("NetworkList"));
        QQuickItem* row = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            // There is one profile, so the first radio button found is its row. The width shows
            // that the row has been laid out; before that, whether the name is cut would mean
            // nothing.
            const auto rows = visualItems(screen(), [](QQuickItem* item) { return item->inherits("QQuickRadioButton"); });
            row = rows.empty() ? nullptr : rows.front();
            return row != nullptr && row->width() > 0;
        }(), 5000);
        auto* rowName = row->findChild<QQuickItem*>(QStringLiteral("networkName"));
        QVERIFY(rowName);
        QVERIFY(rowName->property("truncated").toBool());
        // The right edge of the label, brought into the row's coordinates, must not pass the row's
        // own. A label may be cut and still stick out if its width is wrong.
        QVERIFY(rowName->mapToItem(row, QPointF(rowName->width(), 0)).x() <= row->width());
        // The tool tip comes with the pointer resting on the row, and holds the name in full.
        QTest::mouseMove(window_, row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        auto* rowTip = row->findChild<QObject*>(QStringLiteral("nameToolTip"));
        QVERIFY(rowTip);
        QTRY_VERIFY_WITH_TIMEOUT(rowTip->property("visible").toBool(), 5000);
        QCOMPARE(rowTip->property("text").toString(), name);

        click(action(QStringLiteral("okButton")));
        expectLine(command(QStringLiteral("auth_sign_session"), {{QStringLiteral("network_id"), QStringLiteral("aa")},
                                                                  {QStringLiteral("node_id"), QStringLiteral("01")}}));
        driver_->sendCommand(QStringLiteral("auth_done"), QJsonObject{});
        // Sent straight after auth_done, so the connecting screen may pass too quickly to be seen;
        // the test waits just for the one after it.
        driver_->sendCommand(QStringLiteral("status"),
                             QJsonObject{{QStringLiteral("peers"), QJsonArray{}},
                                         {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                         {QStringLiteral("endpoint_address"), true}});
        waitScreen(QStringLiteral("Connected"));
        QQuickItem* bar = inScreen(QStringLiteral("networkStatus"));
        QVERIFY(bar);
        auto* value = bar->findChild<QQuickItem*>(QStringLiteral("statusValue"));
        auto* label = bar->findChild<QQuickItem*>(QStringLiteral("statusLabel"));
        QVERIFY(value && label);
        // Whether the text is cut is known only after the bar has been laid out, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(value->property("truncated").toBool(), 5000);
        // Within the bar, right of the label.
        QVERIFY(value->x() >= label->x() + label->width());
        QVERIFY(value->x() + value->width() <= bar->width());
        QTest::mouseMove(window_, bar->mapToScene(QPointF(bar->width() / 2, bar->height() / 2)).toPoint());
        auto* barTip = bar->findChild<QObject*>(QStringLiteral("statusToolTip"));
        QVERIFY(barTip);
        QTRY_VERIFY_WITH_TIMEOUT(barTip->property("visible").toBool(), 5000);
        QCOMPARE(barTip->property("text").toString(), name);

        // The menu: cut to a menu's width; the icon's tool tip holds the name.
        const QString entry = menuItem(QStringLiteral("disconnectItem"))->property("text").toString();
        // The entry keeps its leading words and loses the end of the name; 0x2026 is the ellipsis.
        QVERIFY2(entry.startsWith(QStringLiteral("Disconnect from ")) && entry.endsWith(QChar(0x2026)), qPrintable(entry));
        // Measured in the application's font, since the width on the screen is what counts and not
        // the number of characters.
        QVERIFY2(QFontMetrics(QGuiApplication::font()).horizontalAdvance(entry) < 400, qPrintable(entry));
        QCOMPARE(eval(QStringLiteral("trayIcon.tooltip")).toString(), QStringLiteral("Connected to %1").arg(name));
    }

    // The network name is the user's text, or the sign-in redirect's: shown as text, it fetches
    // nothing and formats nothing.
    void networkNameIsShownAsText() {
        // Port 0 lets the system pick a free one. The name then holds an image address on that
        // port, so a fetch would show as a connection to this server.
        QTcpServer images;
        QVERIFY(images.listen(QHostAddress::LocalHost, 0));
        // The "&amp;" in the name is there to catch text that is decoded somewhere on the way: it
        // has to be shown as these five characters and not as a single "&".
        const QString name = QStringLiteral("<img src='http://127.0.0.1:%1/x.png'>&amp; <i>Net</i>").arg(images.serverPort());
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        signOn(name);
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("status"),
                             QJsonObject{{QStringLiteral("peers"), QJsonArray{}},
                                         {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                         {QStringLiteral("endpoint_address"), true}});
        waitScreen(QStringLiteral("Connected"));
        // The bold tags are the one piece of markup the bar adds; every special character of the
        // name is escaped. "<" becomes "&lt;", the quote "&#39;", and the "&" of "&amp;" is
        // escaped again, which gives "&amp;amp;".
        QCOMPARE(inScreen(QStringLiteral("networkStatus"))->property("value").toString(),
                 QStringLiteral("<b>&lt;img src=&#39;http://127.0.0.1:%1/x.png&#39;&gt;&amp;amp; &lt;i&gt;Net&lt;/i&gt;</b>")
                     .arg(images.serverPort()));
        // The text was laid out above, so a fetched image would already be asked for: 500 ms show
        // its connection on an idle machine; load can only hide it, never fail a correct run.
        QVERIFY(!QTest::qWaitFor([&] { return images.hasPendingConnections(); }, 500));
    }

    void cancelOnPairingScreen() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        // Before sign-on: back to the method screen, and the node is stopped.
        chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("app_session"), QJsonObject{{QStringLiteral("session_id"), QStringLiteral("s-42")}});
        waitScreen(QStringLiteral("AppSession"));
        // The code to scan holds the session id behind a fixed prefix, so "s-42" becomes
        // "TD-Auth:s-42".
        QCOMPARE(inScreen(QStringLiteral("qrCode"))->property("content").toString(), QStringLiteral("TD-Auth:s-42"));
        click(action(QStringLiteral("cancelButton")));
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(driver_->waitClosed());

        // After sign-on: back to the connection view; the link stays up.
        driver_ = std::make_unique<ExtensionDriver>();
        signOn();
        QVERIFY(!QTest::currentTestFailed());
        // The extension may ask for a pairing after sign-on as well, and the screen is the same.
        // What Cancel does depends on whether the app is signed on.
        driver_->sendCommand(QStringLiteral("app_session"), QJsonObject{{QStringLiteral("session_id"), QStringLiteral("s-43")}});
        waitScreen(QStringLiteral("AppSession"));
        click(action(QStringLiteral("cancelButton")));
        // No status has been sent in this session, so the connection view is still the connecting
        // screen.
        waitScreen(QStringLiteral("Connecting"));
        QVERIFY(backend_->connected());
    }

    void errorBeforeSignOnRestartsOnOk() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
        QVERIFY(!QTest::currentTestFailed());
        driver_->sendCommand(QStringLiteral("fido_get_pin"), QJsonObject{});
        waitScreen(QStringLiteral("FIDO2Pin"));
        // Unlike a critical error, this one leaves the link up and the screen in place until the
        // user has read it; the restart, which closes the link, comes with OK.
        driver_->sendCommand(QStringLiteral("auth_error"),
                             QJsonObject{{QStringLiteral("recoverable"), false}, {QStringLiteral("message"), QStringLiteral("No key found")}});
        auto* box = window_->property("errorBox").value<QObject*>();
        QTRY_VERIFY_WITH_TIMEOUT(box->property("opened").toBool(), 5000);
        // An Error shows the critical icon.
        auto* icon = box->findChild<QQuickItem*>(QStringLiteral("messageBoxIcon"));
        QVERIFY(icon);
        QCOMPARE(icon->property("source").toUrl(), QUrl(QStringLiteral("image://standardicons/SP_MessageBoxCritical")));
        QCOMPARE(box->property("title").toString(), QStringLiteral("Error"));
        QCOMPARE(screenName(), QStringLiteral("FIDO2Pin"));
        QVERIFY(backend_->connected());
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(driver_->waitClosed());
    }

    // The redirect as the running app's FileOpen event or a second start delivers it.
    void redirectSignsOn() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        waitForRedirect();
        QVERIFY(!QTest::currentTestFailed());
        // The tests emit the application's signal themselves here, which skips the second process
        // that openRedirect() would start.
        auto* app = static_cast<SingleApplication*>(qApp);
        // Not base64 of an object: nothing is sent, the user is told, and the attempt goes on.
        for (const QByteArray& unreadable : {QByteArray("td-sso-authorized:///") + QByteArray("[1,2]").toBase64() + "/",
                                             QByteArray("td-sso-authorized:///%%%/")}) {
            emit app->receivedMessage(1, unreadable);
            // The app refuses these itself. The user reads the same text as for a refusal by the
            // extension, but no line goes out.
            QVERIFY(driver_->quietFor(200));
            QTRY_VERIFY_WITH_TIMEOUT(errorBox()->property("opened").toBool(), 5000);
            QCOMPARE(errorBox()->property("text").toString(), kStrayRedirectText);
            QCOMPARE(errorBox()->property("title").toString(), QStringLiteral("Warning"));
            acceptErrorBox();
            QVERIFY(!QTest::currentTestFailed());
            QCOMPARE(screenName(), QStringLiteral("Status"));
        }

        const QJsonObject object{{QStringLiteral("name"), QStringLiteral("Corp Net")},
                                 {QStringLiteral("network_id"), QStringLiteral("00112233aabbccdd")},
                                 {QStringLiteral("node_id"), QStringLiteral("8899aabbccddeeff")},
                                 {QStringLiteral("extension"), QStringLiteral("AAECAwQ=")}};
        emit app->receivedMessage(1, redirectUrl(object));
        // Passed on whole, so the extension can judge each member itself, "extension" included.
        expectLine(command(QStringLiteral("sso_authorized"), object));
        driver_->sendCommand(QStringLiteral("auth_done"), QJsonObject{});
        // The name comes from the redirect and appears once the extension has confirmed the
        // sign-on.
        QTRY_COMPARE_WITH_TIMEOUT(menuItem(QStringLiteral("disconnectItem"))->property("text").toString(),
                                  QStringLiteral("Disconnect from Corp Net"), 5000);
    }

    // A redirect that is not the attempt's (a web page had the browser open the address): the
    // extension refuses it, the user sees a Warning and the attempt waits on; nothing of it is
    // shown. The extension answers the redirects in the order they reached it, so the name shown
    // is that of the one it took, also when another followed before its answer.
    void strayRedirectDuringSignOnIsRefused() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        waitForRedirect();
        QVERIFY(!QTest::currentTestFailed());
        QObject* disconnectItem = menuItem(QStringLiteral("disconnectItem"));

        const QJsonObject stray = signInResult(QStringLiteral("Evil network"), QStringLiteral("eeeeeeeeeeeeeeee"));
        openRedirect(redirectUrl(stray));
        QVERIFY(!QTest::currentTestFailed());
        expectLine(command(QStringLiteral("sso_authorized"), stray));
        // The extension has not answered yet, so the name from the redirect must not show
        // anywhere.
        QCOMPARE(backend_->property("networkName").toString(), QString());
        // Recoverable and before sign-on, but with this text the attempt goes on. Another
        // recoverable error would lead back to the method screen, as at the end of
        // invitationsAndRemoval.
        driver_->sendCommand(QStringLiteral("auth_error"),
                             QJsonObject{{QStringLiteral("recoverable"), true}, {QStringLiteral("message"), kStrayRedirectText}});
        QTRY_VERIFY_WITH_TIMEOUT(errorBox()->property("opened").toBool(), 5000);
        QCOMPARE(errorBox()->property("text").toString(), kStrayRedirectText);
        QCOMPARE(errorBox()->property("title").toString(), QStringLiteral("Warning"));
        auto* icon = errorBox()->findChild<QQuickItem*>(QStringLiteral("messageBoxIcon"));
        QVERIFY(icon);
        QCOMPARE(icon->property("source").toUrl(), QUrl(QStringLiteral("image://standardicons/SP_MessageBoxWarning")));
        QCOMPARE(backend_->property("error").toBool(), false);
        acceptErrorBox();
        QVERIFY(!QTest::currentTestFailed());
        // Still waiting: the same screen, the link up, nothing sent.
        QCOMPARE(screenName(), QStringLiteral("Status"));
        // Pressing OK must not send the tenant again or cancel the attempt.
        QVERIFY(driver_->quietFor(200));
        QVERIFY(backend_->connected());
        QCOMPARE(backend_->property("networkName").toString(), QString());
        QCOMPARE(disconnectItem->property("text").toString(), QStringLiteral("Disconnected"));

        // The right redirect, and a stray one right behind it that the extension no longer hears.
        const QJsonObject genuine = signInResult(QStringLiteral("Corp Net"), QStringLiteral("00112233aabbccdd"));
        const QJsonObject late = signInResult(QStringLiteral("Evil again"), QStringLiteral("eeeeeeeeeeeeeeee"));
        // Both redirects are delivered before the extension answers either of them, so two names
        // are waiting at the same time.
        openRedirect(redirectUrl(genuine));
        QVERIFY(!QTest::currentTestFailed());
        openRedirect(redirectUrl(late));
        QVERIFY(!QTest::currentTestFailed());
        expectLine(command(QStringLiteral("sso_authorized"), genuine));
        expectLine(command(QStringLiteral("sso_authorized"), late));
        // One answer for two redirects: it belongs to the first one, "Corp Net". An app that kept
        // just the latest name would show "Evil again".
        driver_->sendCommand(QStringLiteral("auth_done"), QJsonObject{});
        waitScreen(QStringLiteral("Connecting"));
        QCOMPARE(backend_->property("networkName").toString(), QStringLiteral("Corp Net"));
        QCOMPARE(disconnectItem->property("text").toString(), QStringLiteral("Disconnect from Corp Net"));
    }

    // While no single-sign-on attempt waits for a redirect, one changes nothing: nothing shown,
    // nothing sent to the extension, nothing stored.
    void redirectOutsideSignOnChangesNothing_data() {
        QTest::addColumn<QString>("state");
        // This state needs no steps of its own: loadShown() already ends on the method screen.
        QTest::newRow("method screen") << QStringLiteral("method");
        QTest::newRow("mobile-app pairing") << QStringLiteral("pairing");
        QTest::newRow("tenant screen, no tenant sent") << QStringLiteral("tenant");
        QTest::newRow("attempt cancelled") << QStringLiteral("cancelled");
        QTest::newRow("connected") << QStringLiteral("connected");
    }

    void redirectOutsideSignOnChangesNothing() {
        QFETCH(QString, state);
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        // A name set beforehand makes a change visible: had the redirect taken effect, "Alpha"
        // would have been replaced.
        backend_->setProperty("networkName", QStringLiteral("Alpha"));
        if (state == QLatin1String("pairing")) {
            chooseMethod(QStringLiteral("appButton"), QStringLiteral("app"));
            QVERIFY(!QTest::currentTestFailed());
            driver_->sendCommand(QStringLiteral("app_session"), QJsonObject{{QStringLiteral("session_id"), QStringLiteral("s-1")}});
            waitScreen(QStringLiteral("AppSession"));
        } else if (state == QLatin1String("tenant")) {
            chooseMethod(QStringLiteral("ssoButton"), QStringLiteral("sso"));
            QVERIFY(!QTest::currentTestFailed());
            driver_->sendCommand(QStringLiteral("auth_get_sso_tenant"), QJsonValue());
            waitScreen(QStringLiteral("SSOTenant"));
        } else if (state == QLatin1String("cancelled")) {
            waitForRedirect();
            QVERIFY(!QTest::currentTestFailed());
            // Set again before the cancelling, so the check does not depend on what the attempt
            // did with the name.
            backend_->setProperty("networkName", QStringLiteral("Alpha"));
            click(action(QStringLiteral("cancelButton")));
            waitScreen(QStringLiteral("AuthMethod"));
            QVERIFY(driver_->waitClosed());
        } else if (state == QLatin1String("connected")) {
            signOn(QStringLiteral("Alpha"));
            QVERIFY(!QTest::currentTestFailed());
            driver_->sendCommand(QStringLiteral("status"),
                                 QJsonObject{{QStringLiteral("peers"), QJsonArray{}},
                                             {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                             {QStringLiteral("endpoint_address"), true}});
            waitScreen(QStringLiteral("Connected"));
        }
        // The state is recorded after the steps above, since they change some of it themselves:
        // sending a tenant, for one, stores it in the settings.
        const QString screenBefore = screenName();
        const bool connectedBefore = backend_->connected();
        QObject* disconnectItem = menuItem(QStringLiteral("disconnectItem"));
        const QString menuBefore = disconnectItem->property("text").toString();
        const QVariantMap settingsBefore = userSettings();

        // A well-formed sign-in result delivered by a real second process, so just the state of
        // the app can be the reason that it is ignored.
        openRedirect(redirectUrl(signInResult(QStringLiteral("Evil network"), QStringLiteral("eeeeeeeeeeeeeeee"))));
        QVERIFY(!QTest::currentTestFailed());
        // Anything the redirect set off would happen in the events that follow it (200 ms of them
        // on an idle machine; load can only hide it, never fail a correct run).
        QVERIFY(driver_->quietFor(200));
        QCOMPARE(backend_->property("networkName").toString(), QStringLiteral("Alpha"));
        QCOMPARE(screenName(), screenBefore);
        QCOMPARE(backend_->connected(), connectedBefore);
        QCOMPARE(disconnectItem->property("text").toString(), menuBefore);
        QCOMPARE(errorBox()->property("opened").toBool(), false);
        QCOMPARE(backend_->property("error").toBool(), false);
        QCOMPARE(userSettings(), settingsBefore);
        if (state == QLatin1String("connected")) {
            QCOMPARE(inScreen(QStringLiteral("networkStatus"))->property("value").toString(), QStringLiteral("<b>Alpha</b>"));
            QCOMPARE(eval(QStringLiteral("trayIcon.tooltip")).toString(), QStringLiteral("Connected to Alpha"));
        }
    }

    // The menu-bar icon is there from the start, with the icon of its state.
    void trayIconComesWithItsIcon() {
        load();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(eval(QStringLiteral("trayIcon.visible")).toBool(), true);
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon-disconnected.svg"));
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.name")).toString(), QStringLiteral("Tindrel"));
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.mask")).toBool(), true);
        // And it follows the state from then on.
        backend_->setProperty("connectionTime", double(QDateTime::currentMSecsSinceEpoch()));
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon.svg"));
        backend_->setProperty("error", true);
        QCOMPARE(eval(QStringLiteral("trayIcon.icon.source.toString()")).toString(), QStringLiteral("qrc:/trayicon-disconnected.svg"));
    }

    // A left click on the menu-bar icon (and a double or middle click) opens the window: shown,
    // out of the task bar and active. A right click is the menu's, which the system shows.
    void trayActivationOpensTheWindow_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("opens");
        // The reasons are stored as plain ints, the type of the column, and turned back into the
        // enumeration in the test.
        QTest::newRow("left click") << int(Trigger) << true;
        QTest::newRow("double click") << int(DoubleClick) << true;
        QTest::newRow("middle click") << int(MiddleClick) << true;
        QTest::newRow("right click") << int(Context) << false;
    }

    void trayActivationOpensTheWindow() {
        QFETCH(int, reason);
        QFETCH(bool, opens);
        load();  // with "-noshow", as at login: the window stays hidden
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(!window_->isVisible());
        activateTray(TrayActivation(reason));
        QVERIFY(!QTest::currentTestFailed());
        // The right click ends here, since there is no open window to put away and bring back.
        if (!opens) {
            // A window shown by it would be shown in the events it queued (100 ms of them on an
            // idle machine; load can only hide it, never fail a correct run).
            QTest::qWait(100);
            QVERIFY(!window_->isVisible());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(window_->isVisible(), 5000);
        QVERIFY(QTest::qWaitForWindowActive(window_));
        // Put away into the task bar, it comes back the same way.
        window_->showMinimized();
        QTRY_COMPARE_WITH_TIMEOUT(window_->visibility(), QWindow::Minimized, 5000);
        activateTray(TrayActivation(reason));
        QVERIFY(!QTest::currentTestFailed());
        // Both conditions are needed: a minimized window can count as visible, and a hidden one is
        // not minimized.
        QTRY_VERIFY_WITH_TIMEOUT(window_->visibility() != QWindow::Minimized && window_->isVisible(), 5000);
        QVERIFY(QTest::qWaitForWindowActive(window_));
    }

    // What went wrong and what to do, in the language of the desktop, with the box's own button
    // in that language as well.
    void messagesSayWhatToDo_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("ok");
        // The three lists belong together by position: causes[i] is answered by english[i] and
        // korean[i]. A new cause needs an entry at the same place in each of them, a higher count
        // in the loop and a branch in the test.
        const QString causes[] = {QStringLiteral("no security key"), QStringLiteral("tenant refused"),
                                  QStringLiteral("stray sign-in"), QStringLiteral("no response"),
                                  QStringLiteral("unreadable invitation")};
        const QStringList english{
            QStringLiteral("No security key was found. Please plug in your security key and try again."),
            QStringLiteral("The single sign-on tenant name is not valid. Please check the name with your network "
                           "administrator and try again."),
            kStrayRedirectText,
            QStringLiteral("The network background service did not respond. Please try again; if this keeps "
                           "happening, restart your computer."),
            QStringLiteral("The file is not a readable invitation. Please choose the invitation file (.tdi) that "
                           "your network administrator gave you, or ask for a new one."),
        };
        const QStringList korean{
            QStringLiteral("보안 키를 찾을 수 없습니다. 보안 키를 연결한 후 다시 시도하세요."),
            QStringLiteral("SSO 테넌트 이름이 올바르지 않습니다. 네트워크 관리자에게 이름을 확인한 후 다시 시도하세요."),
            QStringLiteral("이 로그인에 속하지 않는 로그인 응답을 무시했습니다. 브라우저에서 로그인을 완료하세요."),
            QStringLiteral("네트워크 백그라운드 서비스가 응답하지 않습니다. 다시 시도하세요. 문제가 계속되면 컴퓨터를 다시 "
                           "시작하세요."),
            QStringLiteral("읽을 수 있는 초대 파일이 아닙니다. 네트워크 관리자에게 받은 초대 파일(.tdi)을 선택하거나 새 "
                           "초대 파일을 요청하세요."),
        };
        for (int i = 0; i < 5; ++i) {
            // Two rows per cause, ten in all, named like "no response, Korean". Literals in a
            // QString column are read as UTF-8, which the Korean button text needs.
            QTest::addRow("%s, English", qPrintable(causes[i])) << "en_US" << causes[i] << english[i] << "OK";
            QTest::addRow("%s, Korean", qPrintable(causes[i])) << "ko_KR" << causes[i] << korean[i] << "확인";
        }
    }

    void messagesSayWhatToDo() {
        QFETCH(QString, language);
        QFETCH(QString, cause);
        QFETCH(QString, expected);
        QFETCH(QString, ok);
        // Created before the interface, so the texts are translated as it loads, and kept until
        // the test ends.
        const AppTranslations translations(QLocale(language), QStringLiteral(TINDREL_QM_DIR));
        if (language == QLatin1String("ko_KR")) {
            QVERIFY(translations.appLoaded());
            // The box's button takes its text from Qt's own translation and the message from the
            // app's, so the Korean rows need both.
            QVERIFY2(translations.qtLoaded(), "Qt's Korean translation (Debian: qt6-translations-l10n)");
        }
        const NodeProcess::Config saved = NodeProcess::defaultConfig();
        // Just this cause has to sit out the time limit, so just this one shortens it.
        if (cause == QLatin1String("no response")) {
            NodeProcess::Config quick = saved;
            quick.startTimeout = std::chrono::milliseconds(2000);
            NodeProcess::setDefaultConfig(quick);
        }
        loadShown();
        NodeProcess::setDefaultConfig(saved);
        QVERIFY(!QTest::currentTestFailed());

        if (cause == QLatin1String("no security key")) {
            chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
            QVERIFY(!QTest::currentTestFailed());
            // The node sends the same English text for both languages, so it is the app that turns
            // it into the user's language. The constants are those of the node, which ties the
            // translation to the texts really sent.
            driver_->sendCommand(QStringLiteral("critical"),
                                 QJsonObject{{QStringLiteral("message"), fromNode(QD::UserMessages::kNoSecurityKey)}});
        } else if (cause == QLatin1String("tenant refused")) {
            chooseMethod(QStringLiteral("ssoButton"), QStringLiteral("sso"));
            QVERIFY(!QTest::currentTestFailed());
            driver_->sendCommand(QStringLiteral("auth_error"),
                                 QJsonObject{{QStringLiteral("recoverable"), false},
                                             {QStringLiteral("message"), fromNode(QD::UserMessages::kInvalidTenant)}});
        } else if (cause == QLatin1String("stray sign-in")) {
            waitForRedirect();
            QVERIFY(!QTest::currentTestFailed());
            const QJsonObject stray = signInResult(QStringLiteral("Evil network"), QStringLiteral("eeeeeeeeeeeeeeee"));
            emit static_cast<SingleApplication*>(qApp)->receivedMessage(1, redirectUrl(stray));
            expectLine(command(QStringLiteral("sso_authorized"), stray));
            driver_->sendCommand(QStringLiteral("auth_error"),
                                 QJsonObject{{QStringLiteral("recoverable"), true}, {QStringLiteral("message"), kStrayRedirectText}});
        } else if (cause == QLatin1String("no response")) {
            // Connects and then says nothing, as in silentExtensionCanBeLeft; the box comes from
            // the time limit.
            click(inScreen(QStringLiteral("appButton"))->findChild<QQuickItem*>(QStringLiteral("buttonText")));
            QVERIFY(driver_->waitConnected());
        } else if (cause == QLatin1String("unreadable invitation")) {
            chooseMethod(QStringLiteral("fidoButton"), QStringLiteral("fido"));
            QVERIFY(!QTest::currentTestFailed());
            driver_->sendCommand(QStringLiteral("auth_network_list"), QJsonObject{{QStringLiteral("networks"), QJsonArray{}}});
            waitScreen(QStringLiteral("NetworkList"));
            // The right ending with the wrong content: the first byte begins no JSON text, so the
            // file cannot be read as an invitation.
            QMetaObject::invokeMethod(screen(), "invitationChosen",
                                      Q_ARG(QVariant, writeInvitation(QStringLiteral("photo.tdi"), "\x89PNG")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(errorBox()->property("opened").toBool(), 5000);
        QCOMPARE(errorBox()->property("text").toString(), expected);
        // This closes the box only if its button reads as the row says, so it checks the button's
        // language too.
        acceptErrorBox(ok);
    }

    // The peer bar names its two numbers: the peers with a working path and the others.
    void peerCountsAreNamed_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        // The two languages put the words on different sides of the numbers, so the numbers have
        // to be placed by the translation and not joined on by the code.
        QTest::newRow("English") << "en_US" << "<b>1</b> active / <b><font color='#a0a0a0'>0</font></b> inactive";
        QTest::newRow("Korean") << "ko_KR" << "활성 <b>1</b> / 비활성 <b><font color='#a0a0a0'>0</font></b>";
    }

    void peerCountsAreNamed() {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        const AppTranslations translations(QLocale(language), QStringLiteral(TINDREL_QM_DIR));
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        signOn();
        QVERIFY(!QTest::currentTestFailed());
        // One connected peer makes 1 and 0; with different numbers, a mix-up of the two would
        // show.
        driver_->sendCommand(QStringLiteral("status"),
                             QJsonObject{{QStringLiteral("peers"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("a")},
                                                                                          {QStringLiteral("state"), QStringLiteral("Connected")}}}},
                                         {QStringLiteral("orchestrator_id"), QStringLiteral("0a0b0c0d0e0f1011")},
                                         {QStringLiteral("endpoint_address"), true}});
        waitScreen(QStringLiteral("Connected"));
        QCOMPARE(inScreen(QStringLiteral("peerStatus"))->property("value").toString(), expected);
    }

    void screenLockDisconnectsWhenAsked() {
        loadShown();
        QVERIFY(!QTest::currentTestFailed());
        signOn();
        QVERIFY(!QTest::currentTestFailed());
        // Changed in the running interface, so the app has to look at the setting when the lock
        // comes and not just at the start.
        QQmlExpression(qmlContext(root_), root_, QStringLiteral("settings.disconnectScreenLock = false")).evaluate();
        QD::Platform::ScreenLockNotifier::instance().notifyLocked();
        // A disconnect would follow the lock in the events it queued (100 ms; load only hides it).
        QTest::qWait(100);
        QCOMPARE(screenName(), QStringLiteral("Connecting"));
        QVERIFY(backend_->connected());

        QQmlExpression(qmlContext(root_), root_, QStringLiteral("settings.disconnectScreenLock = true")).evaluate();
        // The same notice as before; only the setting differs. The link is closed and the app
        // starts over on the method screen, no longer signed on.
        QD::Platform::ScreenLockNotifier::instance().notifyLocked();
        waitScreen(QStringLiteral("AuthMethod"));
        QVERIFY(driver_->waitClosed());
        QCOMPARE(backend_->property("connectionTime").toDouble(), 0.0);
    }
};

// Builds the application around the tests much as the app's own start does. The order matters: the
// process is prepared before the application exists, and style and types are set before a test
// loads any QML.
int main(int argc, char** argv) {
    AppTest::prepareProcess();
    // The app starts as the launch agent starts it; the test's own options are not the app's.
    std::vector<char*> appArgv(argv, argv + argc);
    // A writable array, because argv holds char pointers that are not const. The null pointer
    // added at the end closes the list, as C++ requires of argv, and is not part of the count.
    static char noshow[] = "-noshow";
    appArgv.push_back(noshow);
    appArgv.push_back(nullptr);
    // Qt keeps a reference to the count and uses the array for as long as the application lives.
    // Both are declared before the application and are thus destroyed after it.
    int appArgc = argc + 1;
    // Path and version are left out of the channel's name, so that the helper, which is another
    // program, finds this instance by the key alone. Second instances are allowed and announced,
    // which lets one deliver its redirect and exit.
    TindrelApp app(appArgc, appArgv.data(), true,
                   SingleApplication::System | SingleApplication::SecondaryNotification |
                       SingleApplication::ExcludeAppVersion | SingleApplication::ExcludeAppPath,
                   1000, instanceKey());
    // Has to be chosen before the first Qt Quick Controls are loaded; a later call would have no
    // effect.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // Tests close and destroy their windows again and again, and the last one to go must not end
    // the event loop of the tests that follow.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    AppTest::nameApplication();
    registerAppTypes();
    UiTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "ui_test.moc"
