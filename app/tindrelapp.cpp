/*
 * Republishes the URL of a file-open event through receivedMessage, then passes events on to the
 * base class.
 */
#include "tindrelapp.h"

#include <QFileOpenEvent>

TindrelApp::~TindrelApp() = default;

bool TindrelApp::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        const auto* open = static_cast<QFileOpenEvent*>(event);
        emit receivedMessage(0, open->url().toEncoded(QUrl::FullyEncoded));
    }
    return SingleApplication::event(event);
}
