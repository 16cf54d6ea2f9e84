#include "appconfig.h"
#include "apptranslations.h"
#include "filedialogpopupguard.h"
#include "fullsizecontentview.h"
#include "localnetwork.h"
#include "nodeprocess.h"
#include "qmltypes.h"
#include "secondaryinstance.h"
#include "standardiconprovider.h"
#include "tindrelapp.h"
#include "updatemanager.h"
#include "urlopener.h"

#include <QIcon>
#include <QLocale>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QProcessEnvironment>
#include <QQmlContext>
#include <QQuickStyle>

int main(int argc, char* argv[]) {
    TindrelApp app(argc, argv, true,
                   SingleApplication::System | SingleApplication::SecondaryNotification |
                       SingleApplication::ExcludeAppVersion | SingleApplication::ExcludeAppPath,
                   1000);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    const AppTranslations translations{QLocale()};

    if (app.isSecondary()) {
        return runSecondaryInstance(app, QCoreApplication::arguments());
    }

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Web pages and files open through a child of this process: its output is not the app's.
    UrlOpener urlOpener;
    urlOpener.install();
#endif

    // Qt's own file dialogs, which stand in for the desktop's here, keep no popup behind.
    FileDialogPopupGuard popupGuard;
    app.installEventFilter(&popupGuard);

    QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppConfig::kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(AppConfig::kOrganizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppConfig::kApplicationName));
    // The window belongs to the app's desktop entry (its menu and task-bar entry); its icon is
    // the entry's, from the icon theme, or the one built in where the theme has none.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(AppConfig::kAppId));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QString::fromLatin1(AppConfig::kAppId), QIcon(QStringLiteral(":/tindrel-icon.svg"))));

    const LocalNetwork localNetwork = LocalNetwork::fromEnvironment(QProcessEnvironment::systemEnvironment());
    if (!localNetwork.nodeProgram.isEmpty()) {
        NodeProcess::Config config = NodeProcess::builtInConfig();
        config.nodeProgram = localNetwork.nodeProgram;
        NodeProcess::setDefaultConfig(std::move(config));
    }

    registerAppTypes();

    QQmlApplicationEngine engine;
    engine.addImageProvider(QStringLiteral("standardicons"), new StandardIconProvider(QApplication::style()));
    UpdateManager updateManager;
    engine.rootContext()->setContextProperty(QStringLiteral("singleApp"), &app);
    engine.rootContext()->setContextProperty(QStringLiteral("updateManager"), &updateManager);
    engine.rootContext()->setContextProperty(QStringLiteral("labTenant"), localNetwork.tenant);

    const QUrl url(QStringLiteral("qrc:/main.qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [url](QObject* object, const QUrl& objectUrl) {
            if (!object && url == objectUrl) {
                QCoreApplication::exit(-1);
            }
        },
        Qt::QueuedConnection);
    engine.load(url);
    if (engine.rootObjects().isEmpty()) {
        return -1;
    }

    styleMainWindow(engine.rootObjects().first());

    return QCoreApplication::exec();
}
