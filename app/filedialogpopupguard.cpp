/*
 * Watches for file dialogs being hidden and hides the completion popups that are still visible
 * among their children. The event itself is passed on, so the dialog closes as usual.
 */
#include "filedialogpopupguard.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QFileDialog>

bool FileDialogPopupGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched->isWidgetType()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(watched)) {
            for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
                // A completer that completes inline has no popup, hence the null check.
                QAbstractItemView* popup = completer->popup();
                if (popup && popup->isVisible()) {
                    popup->hide();
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
