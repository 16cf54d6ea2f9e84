#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

// Brings a window to the user when the user asked for it elsewhere: in the desktop's tray (a
// D-Bus call from the tray), in the tray's menu, or by starting the app once more.
//
// The window comes back as the user left it: a minimised window is restored, a maximised one
// stays maximised (QWindow::show would make it normal). It is shown, activated and raised.
//
// Under X11 the window system decides by time stamps whether a window may take the focus: Qt
// stamps its requests (and the user time of a window it maps) with the time of the last X event
// the app has seen, and an app that sat in the tray has seen none since the user last worked in
// another window. The X server ignores a focus change stamped earlier than the last one, and
// window managers refuse the activation (at most they mark the window as wanting attention, or
// map it below the active one). So the activator first has the X server stamp a property change
// on the window; Qt takes the time of that event as the app's own, and the window is shown and
// activated once it has, with the present time.
//
// Elsewhere this happens at once. On Wayland, Qt hands the compositor the activation
// token that the tray passed to the app with the click (StatusNotifierItem's
// ProvideXdgActivationToken); without one the compositor decides on its own.
class WindowActivator : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    explicit WindowActivator(QObject* parent = nullptr);
    ~WindowActivator() override;

    QWindow* window() const;
    void setWindow(QWindow* window);

    // Restores, shows, activates and raises the window (under X11 a moment later, see above).
    Q_INVOKABLE void bringToFront();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void windowChanged();

private:
    bool requestTimeStamp();
    void activate();

    QPointer<QWindow> window_;
    // Activates the window should the stamped event not come (it always does on a working
    // connection): the activation is then as late as it is without the stamp.
    QTimer fallback_;
    quint32 stampAtom_ = 0;
    // The window whose stamped property change is awaited; 0 while none is.
    quint32 stampWindow_ = 0;
};
