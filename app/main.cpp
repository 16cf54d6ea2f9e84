#include "appconfig.h"
#include "filedialogpopupguard.h"
#include "fullsizecontentview.h"
#include "qmltypes.h"
#include "secondaryinstance.h"
#include "standardiconprovider.h"
#include "tindrelapp.h"
#include "updatemanager.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QTranslator>

int main(int argc, char* argv[]) {
    TindrelApp app(argc, argv, true,
                   SingleApplication::System | SingleApplication::SecondaryNotification |
                       SingleApplication::ExcludeAppVersion | SingleApplication::ExcludeAppPath,
                   1000);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    QTranslator translator;
    if (translator.load(QLocale(), QStringLiteral("tindrel"), QStringLiteral("_"), QStringLiteral(":/"))) {
        QCoreApplication::installTranslator(&translator);
    }

    if (app.isSecondary()) {
        return runSecondaryInstance(app, QCoreApplication::arguments());
    }

    // Qt's own file dialogs, which stand in for the desktop's here, keep no popup behind.
    FileDialogPopupGuard popupGuard;
    app.installEventFilter(&popupGuard);

    QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppConfig::kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(AppConfig::kOrganizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppConfig::kApplicationName));

    registerAppTypes();

    QQmlApplicationEngine engine;
    engine.addImageProvider(QStringLiteral("standardicons"), new StandardIconProvider(QApplication::style()));
    UpdateManager updateManager;
    engine.rootContext()->setContextProperty(QStringLiteral("singleApp"), &app);
    engine.rootContext()->setContextProperty(QStringLiteral("updateManager"), &updateManager);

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
