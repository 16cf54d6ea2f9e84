/*
 * Checks the app's small GUI parts through what they paint, return, emit or show. The QR tests
 * pass what render paints to readBack, which needs the zbarimg program on the PATH, or compare it
 * with a symbol made by libqrencode. Each test builds its own objects and shares only process-wide
 * state: the application, its style, the screen lock notifier and the temporary folder of
 * isolateFolders. A slot ending in _data supplies the rows that its namesake fetches.
 */
#include "apptest.h"

#include "filedialogpopupguard.h"
#include "fullsizecontentview.h"
#include "platform_app/desktopintegration.h"
#include "platform_app/extensioninstallcheck.h"
#include "platform_app/screenlocknotifier.h"
#include "qrcode.h"
#include "sessionlocknotification.h"
#include "standardiconprovider.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QStyle>
#include <QSvgRenderer>
#include <QTranslator>
#include <QWindow>

#include <qrencode.h>

#include <cstdlib>
#include <utility>

class ComponentsTest : public QObject {
    Q_OBJECT

    // Paints the item into an image of its size.
    static QImage render(QRCode& code, int width, int height) {
        code.setSize(QSizeF(width, height));
        QImage image(width, height, QImage::Format_RGB32);
        // Red is neither module colour, so a pixel that paint leaves untouched fails the callers'
        // colour checks.
        image.fill(Qt::red);
        QPainter painter(&image);
        code.paint(&painter);
        return image;
    }

    // What a QR reader makes of the image, with a white quiet zone added around it.
    static QString readBack(const QImage& symbol) {
        // The 80 extra pixels leave 40 on each side. At 6 pixels a module that is over 6 modules,
        // at 10 pixels exactly the 4 that the QR standard asks for, so a larger scale needs a
        // wider frame.
        QImage framed(symbol.width() + 80, symbol.height() + 80, QImage::Format_RGB32);
        framed.fill(Qt::white);
        // The temporary painter is destroyed at the end of this statement, so the drawing is
        // finished before the image is saved.
        QPainter(&framed).drawImage(40, 40, symbol);
        const QString path = AppTest::isolateFolders().filePath(QStringLiteral("qr.png"));
        framed.save(path);
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
        // This is false also when the program cannot be started; the text returned then names the
        // cause in the failed comparison.
        if (!zbar.waitForFinished(30000)) {
            return QStringLiteral("<zbarimg did not finish>");
        }
        QByteArray out = zbar.readAllStandardOutput();
        // zbarimg ends the text with a newline of its own; just that one is cut, so the rest
        // compares exactly.
        if (out.endsWith('\n')) {
            out.chop(1);
        }
        return QString::fromUtf8(out);
    }

private slots:
    void pairingCodeReadsBack_data() {
        QTest::addColumn<QString>("content");
        QTest::newRow("session") << QStringLiteral("TD-Auth:3f9a2c5e-71b0-4c1e-9d7a-52c1e0f4b8aa");
        // At level L in byte mode the 44 bytes of the row above fit version 3, while these 308
        // need version 11, so both a small and a larger symbol are read.
        QTest::newRow("long session") << QStringLiteral("TD-Auth:") + QString(300, QLatin1Char('z'));
    }

    void pairingCodeReadsBack() {
        QFETCH(QString, content);
        QRCode code;
        code.setContent(content);
        QVERIFY(code.symbolWidth() > 0);
        QCOMPARE(readBack(render(code, code.symbolWidth() * 6, code.symbolWidth() * 6)), content);
    }

    void symbolIsTheSmallestAtLevelL() {
        QRCode code;
        const QByteArray text = "TD-Auth:012345678";  // 17 bytes: the most that version 1 holds at level L
        code.setContent(QString::fromLatin1(text));
        // Version 0 lets libqrencode pick the smallest version that fits, which makes its result
        // the reference for the item's width.
        QRcode* expected = QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_L);
        QVERIFY(expected);
        QCOMPARE(code.symbolWidth(), expected->width);
        QCOMPARE(expected->version, 1);
        // Every module of the drawing matches the reference symbol.
        const int n = expected->width;
        const QImage image = render(code, n * 4, n * 4);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                // Bit 0 of a data byte is the colour, 1 for dark; the other bits tell the module's
                // role and are masked off. The offset of 2 samples inside the module: column 3
                // covers pixels 12 to 15 and is read at 14.
                const bool dark = expected->data[y * n + x] & 1;
                QCOMPARE(image.pixelColor(x * 4 + 2, y * 4 + 2), dark ? QColor(Qt::black) : QColor(Qt::white));
            }
        }
        QRcode_free(expected);
    }

    void stretchedModules() {
        QRCode code;
        code.setContent(QStringLiteral("TD-Auth:abc"));
        const int n = code.symbolWidth();
        // The two scales differ, 10 pixels a module across and 3 down, so a drawing that used one
        // scale for both would fail.
        const QImage wide = render(code, n * 10, n * 3);
        // The finder pattern's top-left corner is dark over 7 modules each way.
        QCOMPARE(wide.pixelColor(7 * 10 - 5, 1), QColor(Qt::black));
        // The x of 65 above lies in the seventh column (pixels 60 to 69), the y of 19 here in the
        // seventh row (18 to 20).
        QCOMPARE(wide.pixelColor(1, 7 * 3 - 2), QColor(Qt::black));
        // The module right of the finder (separator) is light.
        QCOMPARE(wide.pixelColor(7 * 10 + 5, 1), QColor(Qt::white));
        // Stretching the height makes the modules square again for the reader. The default fast
        // scaling copies existing pixels, so no greys appear.
        QCOMPARE(readBack(wide.scaled(n * 10, n * 10)), QStringLiteral("TD-Auth:abc"));
    }

    void emptyOrTooLongContentPaintsWhite() {
        QRCode code;
        QImage image = render(code, 50, 40);
        QCOMPARE(image, [] { QImage white(50, 40, QImage::Format_RGB32); white.fill(Qt::white); return white; }());
        // A valid symbol comes first, so the width of 0 after the empty string proves that the old
        // one was dropped.
        code.setContent(QStringLiteral("TD-Auth:x"));
        QVERIFY(code.symbolWidth() > 0);
        code.setContent(QString());
        QCOMPARE(code.symbolWidth(), 0);
        // A QR symbol holds at most 2953 bytes (version 40, level L), so 8000 cannot be encoded
        // and must leave no symbol either.
        code.setContent(QString(8000, QLatin1Char('x')));
        QCOMPARE(code.symbolWidth(), 0);
        image = render(code, 50, 40);
        QCOMPARE(image.pixelColor(25, 20), QColor(Qt::white));
        // Content with a NUL keeps its full length.
        code.setContent(QStringLiteral("TD-Auth:a") + QChar(0) + QStringLiteral("b"));
        QVERIFY(code.symbolWidth() > 0);
    }

    void sameContentIsEncodedAgain() {
        QRCode code;
        code.setContent(QStringLiteral("TD-Auth:same"));
        const int width = code.symbolWidth();
        // Setting equal content a second time must leave the symbol and the text as they were.
        code.setContent(QStringLiteral("TD-Auth:same"));
        QCOMPARE(code.symbolWidth(), width);
        QCOMPARE(code.content(), QStringLiteral("TD-Auth:same"));
    }

    void screenLockReachesEveryListener() {
        SessionLockNotification first;
        SessionLockNotification second;
        QSignalSpy one(&first, &SessionLockNotification::sessionLocked);
        QSignalSpy two(&second, &SessionLockNotification::sessionLocked);
        QD::Platform::ScreenLockNotifier::instance().notifyLocked();
        QD::Platform::ScreenLockNotifier::instance().notifyLocked();
        // No event loop runs between the calls and these checks, so the signals must arrive during
        // notifyLocked itself, once per call and at both listeners.
        QCOMPARE(one.size(), 2);
        QCOMPARE(two.size(), 2);
    }

    void standardIcons() {
        StandardIconProvider provider(QApplication::style());
        // A size that no icon has serves as a marker: requestPixmap leaves this argument
        // unwritten, so it must still read (-7, -7) afterwards.
        QSize size(-7, -7);
        const QPixmap big = provider.requestPixmap(QStringLiteral("SP_MessageBoxWarning"), &size, QSize(32, 32));
        QCOMPARE(big.size(), QSize(32, 32));
        QCOMPARE(size, QSize(-7, -7));
        const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
        // Negative sides select the provider's branch for the first available size. An icon
        // without sizes would give a null pixmap there, hence the check that the list is not
        // empty.
        const QPixmap natural = provider.requestPixmap(QStringLiteral("SP_MessageBoxCritical"), &size, QSize(-1, -1));
        QVERIFY(!icon.availableSizes().isEmpty());
        QCOMPARE(natural.size(), icon.availableSizes().first());
        QVERIFY(provider.requestPixmap(QStringLiteral("SP_NoSuchIcon"), &size, QSize(32, 32)).isNull());
        // Enum keys are matched by case, so a lower-case spelling is as unknown as an invented
        // name.
        QVERIFY(provider.requestPixmap(QStringLiteral("sp_messageboxwarning"), &size, QSize(32, 32)).isNull());
    }

    void translations() {
        QTranslator korean;
        QVERIFY(korean.load(QStringLiteral(TINDREL_QM_DIR "/tindrel_ko.qm")));
        QVERIFY(!korean.isEmpty());
        // Looked up by the file (or class) that shows the text.
        QCOMPARE(korean.translate("AuthMethod", "Mobile App"), QStringLiteral("모바일 앱"));
        QCOMPARE(korean.translate("main", "Quit Tindrel"), QStringLiteral("Tindrel 종료"));
        QCOMPARE(korean.translate("UpdateManager", "Failed to launch installer"),
                 QStringLiteral("설치 프로그램을 실행하지 못했습니다"));
        QCOMPARE(korean.translate("MainWindow", "Version: %1"), QStringLiteral("버전: %1"));
        // Same text, other file: its own entry; texts without an entry stay English.
        QCOMPARE(korean.translate("Connecting", "Logs"), QStringLiteral("로그"));
        QCOMPARE(korean.translate("Connected", "Logs"), QStringLiteral("로그"));
        QCOMPARE(korean.translate("AuthMethod", "External SSO"), QStringLiteral("외부 SSO"));
        // "Logs" has entries in other contexts, but a lookup does not fall back to them; a missing
        // pair gives a null string.
        QCOMPARE(korean.translate("AuthMethod", "Logs"), QString());
        // The platform layer's texts under the name its class translates them with.
        QCoreApplication::installTranslator(&korean);
        const auto problem = QD::Platform::ExtensionInstallCheck::check(QString(), {});
        // The translator goes before the checks, because a failed QVERIFY leaves the slot at once
        // and the application would still be using it.
        QCoreApplication::removeTranslator(&korean);
        QVERIFY(problem);
        QVERIFY2(problem->text.startsWith(QStringLiteral("노드 프로그램 (none)")), qPrintable(problem->text));

        QTranslator english;
        QVERIFY(english.load(QStringLiteral(TINDREL_QM_DIR "/tindrel_en.qm")));
        // The English file loads but has no entry for this text, so the source text itself is
        // shown.
        QCOMPARE(english.translate("AuthMethod", "Mobile App"), QString());
    }

    // Every menu-bar icon stands out from a light, a middle and a dark panel: a good part of the
    // glyph differs clearly from the panel's colour.
    void trayIconsReadOnAnyPanel_data() {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("panel");
        const QStringList icons{QStringLiteral("trayicon.svg"), QStringLiteral("trayicon-disconnected.svg"),
                                QStringLiteral("trayicon-black.svg"), QStringLiteral("trayicon-black-disconnected.svg")};
        const QList<std::pair<QString, QColor>> panels{{QStringLiteral("light"), QColor(0xf5, 0xf5, 0xf5)},
                                                       {QStringLiteral("middle"), QColor(0x80, 0x80, 0x80)},
                                                       {QStringLiteral("dark"), QColor(0x20, 0x20, 0x20)}};
        // Four icons on three panels make twelve rows, named like "trayicon.svg on dark".
        for (const QString& icon : icons) {
            for (const auto& [name, colour] : panels) {
                QTest::newRow(qPrintable(icon + QStringLiteral(" on ") + name)) << icon << colour;
            }
        }
    }

    void trayIconsReadOnAnyPanel() {
        QFETCH(QString, icon);
        QFETCH(QColor, panel);
        // The path is resolved relative to this source file, and is empty when the icon is not
        // found.
        const QString path = QFINDTESTDATA(QStringLiteral("../qml/") + icon);
        QVERIFY(!path.isEmpty());
        QSvgRenderer renderer(path);
        QVERIFY(renderer.isValid());
        constexpr int side = 44;
        QImage image(side, side, QImage::Format_RGB32);
        image.fill(panel);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        int standingOut = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // The panels' greys are 245, 128 and 32. A pixel therefore counts below 149 on the
                // light one, above 128 on the dark one, and on the middle one only below 32 or
                // above 224, which makes that panel the strictest.
                if (std::abs(qGray(image.pixel(x, y)) - qGray(panel.rgb())) > 96) {
                    ++standingOut;
                }
            }
        }
        // The ring alone covers about 400 of these pixels.
        QVERIFY2(standingOut > 300, qPrintable(QString::number(standingOut)));
    }

    // A path typed into a file dialog and accepted with Return leaves no completion popup behind.
    void fileDialogLeavesNoPopup() {
        const QString folder = AppTest::isolateFolders().filePath(QStringLiteral("invitations"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"home.tdi", "work.tdi"}) {
            QFile file(folder + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        FileDialogPopupGuard guard;
        // A filter on the application sees the events of all widgets in this thread, the popup's
        // included. The guard is declared before the dialog and so outlives it; its destructor
        // takes the filter off again.
        qApp->installEventFilter(&guard);
        QFileDialog dialog(nullptr, QStringLiteral("Please choose invitation file"), folder);
        // Only Qt's own dialog has the child widgets that are looked up below; a native one would
        // leave edit null.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit && edit->completer());
        QTest::keyClicks(edit, folder + QStringLiteral("/wo"));
        QAbstractItemView* popup = edit->completer()->popup();
        // The completer's file list loads in the background, so the popup is awaited. It has to
        // appear once, or the last check would pass without proving anything.
        QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 5000);
        QTest::keyClicks(edit, QStringLiteral("rk.tdi"));
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selectedFiles(), QStringList{folder + QStringLiteral("/work.tdi")});
        // The dialog is closed but still alive on the stack, and with it the completer and its
        // popup, so the pointer is valid here.
        QVERIFY(!popup->isVisible());
    }

    void titleBarStylingIsAppliedAgainWhenShown() {
        using QD::Platform::fullSizeContentViewCount;
        QObject root;
        // Without a window of the expected name there is nothing to style, and the result is null.
        QCOMPARE(styleMainWindow(&root), nullptr);
        // Deeper than the first level of children, beside a window of another name.
        auto* holder = new QObject(&root);
        (new QWindow)->QObject::setParent(holder);
        auto* window = new QWindow;
        window->setObjectName(QStringLiteral("mainWindow"));
        // QWindow has a setParent of its own that takes a window and hides QObject's, hence the
        // qualified call. As a descendant of root, the window is deleted with it.
        window->QObject::setParent(holder);
        QCOMPARE(styleMainWindow(&root), window);
        const WId id = window->winId();
        // The count for this window goes 1, 2, 2, 3: the call to styleMainWindow, the first show,
        // the hide, which adds nothing, and the second show.
        QCOMPARE(fullSizeContentViewCount(id), 1);
        window->show();
        QCOMPARE(fullSizeContentViewCount(id), 2);
        window->hide();
        QCOMPARE(fullSizeContentViewCount(id), 2);
        window->show();
        QCOMPARE(fullSizeContentViewCount(id), 3);
    }
};

// The main made here calls prepareProcess before it builds QApplication, so the offscreen
// platform, unless another is set, and the temporary folders apply from the start.
TINDREL_TEST_MAIN(ComponentsTest)
#include "components_test.moc"
