#include "windowactivator.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

constexpr int kTimeStampWaitMs = 500;
constexpr char kTimeStampProperty[] = "_TINDREL_TIME_STAMP";

xcb_connection_t* x11Connection() {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

WindowActivator::WindowActivator(QObject* parent) : QObject(parent) {
    fallback_.setSingleShot(true);
    fallback_.setInterval(kTimeStampWaitMs);
    connect(&fallback_, &QTimer::timeout, this, &WindowActivator::activate);
    if (x11Connection()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

WindowActivator::~WindowActivator() {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

QWindow* WindowActivator::window() const {
    return window_;
}

void WindowActivator::setWindow(QWindow* window) {
    if (window_ == window) {
        return;
    }
    window_ = window;
    stampWindow_ = 0;
    fallback_.stop();
    emit windowChanged();
}

void WindowActivator::bringToFront() {
    if (!window_) {
        return;
    }
    if (stampWindow_ != 0) {
        return;  // a stamp is on its way, and brings the window when it comes
    }
    if (!requestTimeStamp()) {
        activate();
    }
}

// A zero-length append to a property of the window: the X server answers with a PropertyNotify
// that carries its present time (the way ICCCM gives a client a time stamp).
bool WindowActivator::requestTimeStamp() {
    xcb_connection_t* connection = x11Connection();
    if (!connection || !window_) {
        return false;
    }
    if (stampAtom_ == 0) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, sizeof(kTimeStampProperty) - 1, kTimeStampProperty), nullptr);
        if (reply) {
            stampAtom_ = reply->atom;
            std::free(reply);
        }
        if (stampAtom_ == 0) {
            return false;
        }
    }
    const auto window = static_cast<xcb_window_t>(window_->winId());
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, stampAtom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(connection);
    stampWindow_ = window;
    fallback_.start();
    return true;
}

bool WindowActivator::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (stampWindow_ == 0 || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window == stampWindow_ && notify->atom == stampAtom_) {
        stampWindow_ = 0;
        // Qt takes the event's time as the app's own once the filters have passed it on, so the
        // activation comes after.
        QMetaObject::invokeMethod(this, &WindowActivator::activate, Qt::QueuedConnection);
    }
    return false;
}

void WindowActivator::activate() {
    fallback_.stop();
    stampWindow_ = 0;
    if (!window_) {
        return;
    }
    const Qt::WindowStates states = window_->windowStates();
    if (states & Qt::WindowMinimized) {
        window_->setWindowStates(states & ~Qt::WindowMinimized);
    }
    window_->setVisible(true);
    window_->requestActivate();
    // After the activation, whose fresh time window managers also check a raise against.
    window_->raise();
}
