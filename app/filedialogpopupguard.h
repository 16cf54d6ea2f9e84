#pragma once

#include <QObject>

// Closes the completion popup of a file dialog when the dialog closes. The file dialogs of the
// user interface are Qt's own widget dialogs here, and a path typed into one and accepted with
// Return leaves its completer's popup on the screen. Installed as an event filter of the
// application, it sees every dialog hide.
class FileDialogPopupGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
