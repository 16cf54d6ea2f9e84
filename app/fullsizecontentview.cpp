/*
 * Applies the platform's title bar style to a window, and keeps it applied to the main window
 * across hiding and showing.
 */
#include "fullsizecontentview.h"

#include "platform_app/desktopintegration.h"

void setFullSizeContentView(WId windowId) {
    QD::Platform::setFullSizeContentView(static_cast<unsigned long long>(windowId));
}

QWindow* styleMainWindow(QObject* root) {
    auto* window = root ? root->findChild<QWindow*>(QStringLiteral("mainWindow")) : nullptr;
    if (!window) {
        return nullptr;
    }
    // The native id is asked for again at each show, since a window can get a new one. With the
    // window as context, the connection ends with it.
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (visible) {
            setFullSizeContentView(window->winId());
        }
    });
    setFullSizeContentView(window->winId());
    return window;
}
