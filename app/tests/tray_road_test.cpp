// The menu-bar icon on a Linux desktop, end to end: the app program itself under a virtual X
// server, on a session bus of the test's own, with the test in the part of the desktop's tray.
// Two roads:
// - a tray host that speaks StatusNotifierItem (Plasma, Xfce, LXQt, Cinnamon, GNOME with its
//   AppIndicator extension): Qt registers the icon with the bus's StatusNotifierWatcher; on a left
//   click the host calls the item's Activate, on a right click it shows the item's DBusMenu;
// - without a watcher on the bus, the older XEmbed system tray: the icon is a window of the app's
//   inside the tray's window and takes the clicks itself.
// What the user would see is read from the X server: whether the window is mapped, above the
// other windows, and whether it has the keyboard focus. No window manager runs, so the X server's
// own rule decides about the focus: a request stamped earlier than the last focus change is
// ignored, as window managers ignore (or only flag) an activation stamped before the user's last
// action elsewhere.
#include "apptest.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QThread>

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kTimeoutMs = 5000;

// A child process that ends with the test however the test ends: terminated and waited for when
// the object goes, and terminated by the kernel should the test process die first. What it writes
// goes to a log file (a pipe that nobody reads would stop it once full), except the standard
// output of a child whose first line the test reads.
class Child {
public:
    enum Output { ToLog, ToTest };

    Child(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
          const QString& log, Output output = ToLog) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessEnvironment(environment);
        QFile::remove(log);
        process_.setStandardErrorFile(log, QIODevice::Append);
        if (output == ToLog) {
            process_.setStandardOutputFile(log, QIODevice::Append);
        }
        const pid_t parent = ::getpid();
        process_.setChildProcessModifier([parent] {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(1);
            }
        });
        process_.start();
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    QProcess& process() { return process_; }
    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // The first line on standard output, within the time given.
    QByteArray firstLine(int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        while (!process_.canReadLine() && !deadline.hasExpired() && running()) {
            process_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        return process_.canReadLine() ? process_.readLine().trimmed() : QByteArray();
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    QProcess process_;
};

// The bus's StatusNotifierWatcher, as a desktop's tray host provides it: the registry of items
// that Qt looks for before it offers its icon on the bus.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        // An item names its bus name, or only its object path on the caller's connection.
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() : service;
        items_.append(item);
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);

private:
    QStringList items_;
};

// One entry of a DBusMenu layout.
struct MenuEntry {
    int id = 0;
    QString label;
    bool visible = true;
    bool enabled = true;
};

// A layout node (i a{sv} av), depth first.
void readMenuLayout(const QDBusArgument& argument, QList<MenuEntry>& entries) {
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    entries.append({id, properties.value(QStringLiteral("label")).toString(),
                    properties.value(QStringLiteral("visible"), true).toBool(),
                    properties.value(QStringLiteral("enabled"), true).toBool()});
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        readMenuLayout(child.variant().value<QDBusArgument>(), entries);
    }
    argument.endArray();
    argument.endStructure();
}

template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XReply<T> reply(T* value) {
    return XReply<T>(value, &std::free);
}

// The test's own connection to the virtual X server: it reads what the user would see, plays the
// window manager's few parts that the cases need (closing, minimising), covers the app with a
// window of its own, and can be the XEmbed system tray.
class XServer {
public:
    ~XServer() {
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }

    bool connect(const QByteArray& display) {
        connection_ = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            return false;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Answers to _NET_WM_PING come back to the root window.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
        return true;
    }

    xcb_atom_t atom(const char* name) {
        auto answer = reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(qstrlen(name)), name), nullptr));
        return answer ? answer->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name) {
        auto answer = reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, name, XCB_ATOM_ANY, 0, 1024), nullptr));
        if (!answer || answer->type == XCB_ATOM_NONE) {
            return {};
        }
        return QByteArray(static_cast<const char*>(xcb_get_property_value(answer.get())),
                          xcb_get_property_value_length(answer.get()));
    }

    // The children of a window, bottom to top.
    std::vector<xcb_window_t> children(xcb_window_t window) {
        auto answer = reply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!answer) {
            return {};
        }
        const xcb_window_t* first = xcb_query_tree_children(answer.get());
        return {first, first + xcb_query_tree_children_length(answer.get())};
    }

    struct Attributes {
        bool exists = false;
        bool viewable = false;
        bool overrideRedirect = false;
    };
    Attributes attributes(xcb_window_t window) {
        auto answer = reply(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr));
        if (!answer) {
            return {};
        }
        return {true, answer->map_state == XCB_MAP_STATE_VIEWABLE, answer->override_redirect != 0};
    }

    qint64 pidOf(xcb_window_t window) {
        const QByteArray value = property(window, atom("_NET_WM_PID"));
        return value.size() == 4 ? qint64(*reinterpret_cast<const quint32*>(value.constData())) : -1;
    }

    // The app's main window: a managed top-level window of the process, with a class and the
    // app's title.
    xcb_window_t mainWindowOf(qint64 pid) {
        for (xcb_window_t window : children(root_)) {
            if (pidOf(window) == pid && !attributes(window).overrideRedirect &&
                !property(window, XCB_ATOM_WM_CLASS).isEmpty() &&
                property(window, XCB_ATOM_WM_NAME) == "Tindrel") {
                return window;
            }
        }
        return XCB_WINDOW_NONE;
    }

    // The process's popup menus on the screen: its override-redirect windows other than tool tips.
    std::vector<xcb_window_t> menusOf(qint64 pid) {
        std::vector<xcb_window_t> menus;
        const xcb_atom_t toolTip = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
        for (xcb_window_t window : children(root_)) {
            const Attributes a = attributes(window);
            if (!a.viewable || !a.overrideRedirect || pidOf(window) != pid) {
                continue;
            }
            const QByteArray types = property(window, atom("_NET_WM_WINDOW_TYPE"));
            const auto* first = reinterpret_cast<const xcb_atom_t*>(types.constData());
            if (std::find(first, first + types.size() / 4, toolTip) == first + types.size() / 4) {
                menus.push_back(window);
            }
        }
        return menus;
    }

    xcb_window_t focus() {
        auto answer = reply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return answer ? answer->focus : xcb_window_t{XCB_WINDOW_NONE};
    }

    // Whether upper is above lower in the stacking order of the root window's children.
    bool above(xcb_window_t upper, xcb_window_t lower) {
        const std::vector<xcb_window_t> order = children(root_);
        const auto u = std::find(order.begin(), order.end(), upper);
        const auto l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u > l;
    }

    xcb_window_t createWindow(int x, int y, int width, int height) {
        const xcb_window_t window = xcb_generate_id(connection_);
        const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
        const uint32_t values[] = {xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->white_pixel,
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, int16_t(x), int16_t(y),
                          uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, mask, values);
        return window;
    }

    void map(xcb_window_t window) { xcb_map_window(connection_, window); }
    void unmap(xcb_window_t window) { xcb_unmap_window(connection_, window); }

    void raise(xcb_window_t window) {
        const uint32_t value = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &value);
    }

    // The focus, as a click-to-focus window manager gives it at the user's click: now.
    void giveFocus(xcb_window_t window) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }

    void sendMessage(xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                     std::array<uint32_t, 5> data, uint32_t mask) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(connection_, 0, destination, mask, reinterpret_cast<const char*>(&event));
    }

    // The close button of a window manager's frame.
    void close(xcb_window_t window) {
        sendMessage(window, window, atom("WM_PROTOCOLS"), {atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME, 0, 0, 0},
                    XCB_EVENT_MASK_NO_EVENT);
        sync();
    }

    // Minimising, as a window manager does it (ICCCM 4.1.4): the window goes to the iconic state
    // and is unmapped; mapping it again is the client's request to have it back.
    void iconify(xcb_window_t window) {
        setWmState(window, 3 /* IconicState */);
        xcb_unmap_window(connection_, window);
        sync();
    }

    // Maximised, as a window manager records it: both of its _NET_WM_STATE atoms.
    void maximize(xcb_window_t window) {
        const uint32_t both[] = {atom("_NET_WM_STATE_MAXIMIZED_HORZ"), atom("_NET_WM_STATE_MAXIMIZED_VERT")};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, both);
        sync();
    }
    void restore(xcb_window_t window) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 0,
                            nullptr);
        sync();
    }
    bool maximized(xcb_window_t window) {
        const QByteArray value = property(window, atom("_NET_WM_STATE"));
        const auto* first = reinterpret_cast<const xcb_atom_t*>(value.constData());
        const auto* last = first + value.size() / 4;
        return std::find(first, last, atom("_NET_WM_STATE_MAXIMIZED_HORZ")) != last &&
               std::find(first, last, atom("_NET_WM_STATE_MAXIMIZED_VERT")) != last;
    }

    // What a window manager records when it shows a window (again).
    void setWmState(xcb_window_t window, uint32_t value) {
        const xcb_atom_t wmState = atom("WM_STATE");
        const uint32_t state[] = {value, XCB_WINDOW_NONE};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, state);
        sync();
    }

    // Returns once the client that owns the window has handled every event sent to it before:
    // the window manager's ping (_NET_WM_PING), which the client answers in the order of its
    // events. Asked twice, so that what the client queued while handling them has run too.
    bool settle(xcb_window_t window) {
        for (int round = 0; round < 2; ++round) {
            const uint32_t token = ++pingToken_;
            sendMessage(window, window, atom("WM_PROTOCOLS"), {atom("_NET_WM_PING"), token, window, 0, 0},
                        XCB_EVENT_MASK_NO_EVENT);
            xcb_flush(connection_);
            if (!waitFor([&] { return pongs_.contains(token); }, kTimeoutMs)) {
                return false;
            }
        }
        return true;
    }

    void sync() { reply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    // Handles what has come from the X server: answers to pings and, while the test is the
    // system tray, the icons' requests to dock.
    void pump() {
        xcb_flush(connection_);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                handleMessage(*reinterpret_cast<xcb_client_message_event_t*>(event));
            }
            std::free(event);
        }
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pump();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (condition()) {
                return true;
            }
            if (deadline.hasExpired()) {
                return false;
            }
            QThread::msleep(10);
        }
    }

    // Becomes the screen's XEmbed system tray: owns its selection and tells the clients.
    bool becomeSystemTray() {
        tray_ = createWindow(1200, 0, 80, 40);  // a panel's strip, above the other windows
        map(tray_);
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        xcb_set_selection_owner(connection_, tray_, selection, XCB_CURRENT_TIME);
        auto owner = reply(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection),
                                                         nullptr));
        if (!owner || owner->owner != tray_) {
            return false;
        }
        sendMessage(root_, root_, atom("MANAGER"), {XCB_CURRENT_TIME, selection, tray_, 0, 0},
                    XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        sync();
        return true;
    }

    const std::vector<xcb_window_t>& dockedIcons() const { return docked_; }

    // The middle of a window in screen coordinates.
    QPoint centreOf(xcb_window_t window) {
        auto geometry = reply(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        if (!geometry) {
            return {};
        }
        auto position = reply(xcb_translate_coordinates_reply(
            connection_,
            xcb_translate_coordinates(connection_, window, root_, int16_t(geometry->width / 2),
                                      int16_t(geometry->height / 2)),
            nullptr));
        return position ? QPoint(position->dst_x, position->dst_y) : QPoint();
    }

private:
    void handleMessage(const xcb_client_message_event_t& message) {
        if (message.window == root_ && message.type == atom("WM_PROTOCOLS") &&
            message.data.data32[0] == atom("_NET_WM_PING")) {
            pongs_.insert(message.data.data32[1]);
        } else if (message.type == atom("_NET_WM_STATE") && message.window != root_) {
            // A client's request to change its state (EWMH), carried out as a window manager
            // does: 0 removes, 1 adds, 2 toggles the one or two atoms.
            const QByteArray value = property(message.window, atom("_NET_WM_STATE"));
            const auto* first = reinterpret_cast<const xcb_atom_t*>(value.constData());
            std::vector<xcb_atom_t> states(first, first + value.size() / 4);
            for (const uint32_t changed : {message.data.data32[1], message.data.data32[2]}) {
                if (changed == XCB_ATOM_NONE) {
                    continue;
                }
                const auto at = std::find(states.begin(), states.end(), changed);
                const bool present = at != states.end();
                const uint32_t action = message.data.data32[0];
                if (present && (action == 0 || action == 2)) {
                    states.erase(at);
                } else if (!present && (action == 1 || action == 2)) {
                    states.push_back(changed);
                }
            }
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, message.window, atom("_NET_WM_STATE"),
                                XCB_ATOM_ATOM, 32, uint32_t(states.size()), states.data());
            xcb_flush(connection_);
        } else if (tray_ && message.window == tray_ && message.type == atom("_NET_SYSTEM_TRAY_OPCODE") &&
                   message.data.data32[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
            // Docking: the icon's window goes into the tray's, and is told so (XEMBED_EMBEDDED_NOTIFY).
            const xcb_window_t icon = message.data.data32[2];
            xcb_reparent_window(connection_, icon, tray_, int16_t(28 * docked_.size()), 8);
            const uint32_t size[] = {24, 24};
            xcb_configure_window(connection_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            sendMessage(icon, icon, atom("_XEMBED"), {XCB_CURRENT_TIME, 0, 0, tray_, 0}, XCB_EVENT_MASK_NO_EVENT);
            xcb_flush(connection_);
            docked_.push_back(icon);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t tray_ = XCB_WINDOW_NONE;
    std::vector<xcb_window_t> docked_;
    uint32_t pingToken_ = 0;
    QSet<uint32_t> pongs_;
};

}  // namespace

class TrayRoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir scratch_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> display_;
    std::unique_ptr<Child> app_;
    QString busAddress_;
    QByteArray displayName_;
    std::unique_ptr<QDBusConnection> dbus_;
    StatusNotifierWatcher watcher_;
    XServer x_;
    xcb_window_t cover_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    QString item_;

    QProcessEnvironment appEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(displayName_));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        environment.remove(QStringLiteral("LANGUAGE"));
        environment.remove(QStringLiteral("LC_ALL"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" TINDREL_LSAN_SUPPRESSIONS));
        // The X keyboard library reads the server's key names with strndup from a buffer that
        // ends right after the bounded length; strict string checks take the whole bound for a
        // read and stop the app at its start. Every other check stays as the run asked for it.
        QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        asan.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), asan);
        return environment;
    }

    QString appLog() const { return scratch_.filePath(QStringLiteral("app.log")); }

    // Starts the app as it starts at login ("-noshow") and finds its window.
    void startApp() {
        app_ = std::make_unique<Child>(QStringLiteral(TINDREL_PROGRAM), QStringList{QStringLiteral("-noshow")},
                                       appEnvironment(), appLog());
        QVERIFY2(app_->process().waitForStarted(kTimeoutMs), qPrintable(app_->process().errorString()));
        const qint64 pid = app_->pid();
        if (!x_.waitFor([&] { return (window_ = x_.mainWindowOf(pid)) != XCB_WINDOW_NONE; }, kStartTimeoutMs)) {
            QFile log(appLog());
            log.open(QIODevice::ReadOnly);
            QFAIL(qPrintable(QStringLiteral("the app's window did not appear; the app wrote:\n") +
                             QString::fromLocal8Bit(log.readAll())));
        }
    }

    // The user works in another window: it lies over the app's and has the focus since the
    // user's last click there. The server's clock is let run a little first, so that nothing the
    // app has seen so far can be as late as that click. Then the app has seen all of it (a
    // window closed in Qt 6 is gone, with nothing left to see).
    void userWorksElsewhere() {
        x_.raise(cover_);
        x_.sync();
        QTest::qWait(50);
        x_.giveFocus(cover_);
        x_.sync();
        if (x_.attributes(window_).exists) {
            QVERIFY(x_.settle(window_));
        }
        QCOMPARE(x_.focus(), cover_);
    }

    // The app's window is shown, above the user's other window and has the focus. A window that
    // was closed comes back as a new one.
    void verifyInFront() {
        const qint64 pid = app_->pid();
        const bool inFront = x_.waitFor(
            [&] {
                window_ = x_.mainWindowOf(pid);
                return x_.attributes(window_).viewable && x_.above(window_, cover_) && x_.focus() == window_;
            },
            kTimeoutMs);
        if (!inFront) {
            QFAIL(qPrintable(QStringLiteral("window mapped %1, above the other %2, has the focus %3")
                                 .arg(x_.attributes(window_).viewable)
                                 .arg(x_.above(window_, cover_))
                                 .arg(x_.focus() == window_)));
        }
    }

    QDBusMessage callItem(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(item_, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"), method);
        call.setArguments(arguments);
        return dbus_->call(call, QDBus::Block, kTimeoutMs);
    }

    QVariant itemProperty(const QString& name) {
        QDBusMessage call = QDBusMessage::createMethodCall(item_, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const QDBusMessage answer = dbus_->call(call, QDBus::Block, kTimeoutMs);
        return answer.type() == QDBusMessage::ReplyMessage ? answer.arguments().value(0).value<QDBusVariant>().variant()
                                                           : QVariant();
    }

    QDBusMessage callMenu(const QString& path, const QString& method, const QVariantList& arguments) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(item_, path, QStringLiteral("com.canonical.dbusmenu"), method);
        call.setArguments(arguments);
        return dbus_->call(call, QDBus::Block, kTimeoutMs);
    }

    // The menu as a host shows it: AboutToShow, then the layout.
    QList<MenuEntry> menu() {
        const QString path = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
        callMenu(path, QStringLiteral("AboutToShow"), {0});
        const QDBusMessage layout =
            callMenu(path, QStringLiteral("GetLayout"), {0, -1, QStringList()});
        QList<MenuEntry> entries;
        if (layout.type() == QDBusMessage::ReplyMessage && layout.arguments().size() == 2) {
            readMenuLayout(layout.arguments().at(1).value<QDBusArgument>(), entries);
        }
        return entries;
    }

    // A click on the menu entry with the label, as the host reports it.
    void clickMenu(const QString& label) {
        const QString path = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
        const QList<MenuEntry> entries = menu();
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const MenuEntry& e) { return e.label == label; });
        QVERIFY2(entry != entries.end(), qPrintable(label));
        const QDBusMessage answer = callMenu(path, QStringLiteral("Event"),
                                             {entry->id, QStringLiteral("clicked"),
                                              QVariant::fromValue(QDBusVariant(0)), 0u});
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
    }

    // The user's own input through the X server (XTEST).
    void userInput(const QStringList& arguments) {
        QProcess xdotool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(displayName_));
        xdotool.setProcessEnvironment(environment);
        xdotool.start(QStringLiteral("xdotool"), arguments);
        QVERIFY(xdotool.waitForFinished(kTimeoutMs));
        QCOMPARE(xdotool.exitCode(), 0);
    }

    void click(const QPoint& at, int button) {
        QVERIFY(!at.isNull());
        userInput({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                   QString::number(button)});
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        // A bus of the test's own, on an abstract socket (no file to leave behind), with nothing to
        // start on demand.
        const QString busName = QStringLiteral("tindrel-tray-test-%1-%2")
                                    .arg(::getpid())
                                    .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const QString config = scratch_.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:abstract=" + busName.toUtf8() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
        file.close();
        bus_ = std::make_unique<Child>(QStringLiteral("dbus-daemon"),
                                       QStringList{QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")},
                                       QProcessEnvironment::systemEnvironment(), scratch_.filePath(QStringLiteral("bus.log")),
                                       Child::ToTest);
        busAddress_ = QString::fromUtf8(bus_->firstLine(kTimeoutMs));
        QVERIFY2(!busAddress_.isEmpty(), "the session bus did not start");

        display_ = std::make_unique<Child>(
            QStringLiteral("Xvfb"),
            QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24")},
            QProcessEnvironment::systemEnvironment(), scratch_.filePath(QStringLiteral("x.log")), Child::ToTest);
        const QByteArray number = display_->firstLine(kTimeoutMs);
        QVERIFY2(!number.isEmpty(), "the X server did not start");
        displayName_ = ':' + number;
        QVERIFY(x_.connect(displayName_));

        dbus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress_, QStringLiteral("tray-host")));
        QVERIFY(dbus_->isConnected());
        QVERIFY(dbus_->registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher_,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                          QDBusConnection::ExportAllProperties));
        QVERIFY(dbus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        // The user's other window, over the screen below the panel's strip at the top.
        cover_ = x_.createWindow(0, 40, 1280, 760);
        x_.map(cover_);
        QVERIFY(x_.waitFor([&] { return x_.attributes(cover_).viewable; }, kTimeoutMs));
        startApp();
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY(x_.waitFor([&] { return !watcher_.items().isEmpty(); }, kStartTimeoutMs));
        item_ = watcher_.items().constFirst();
    }

    void cleanupTestCase() {
        if (dbus_) {
            dbus_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
        }
        app_.reset();
        display_.reset();
        bus_.reset();
    }

    // The icon is on the bus as hosts expect a program's window to be: a left click is its own
    // (ItemIsMenu false, so hosts call Activate), and the right click has a menu to show.
    void itemOffersActivationAndMenu() {
        QVERIFY(!item_.isEmpty());
        QCOMPARE(itemProperty(QStringLiteral("ItemIsMenu")), QVariant(false));
        QCOMPARE(itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));
        QVERIFY(!x_.attributes(window_).viewable);  // "-noshow"
    }

    // A right click opens the menu, and nothing else: the window stays where it was.
    void rightClickShowsOnlyTheMenu() {
        QCOMPARE(callItem(QStringLiteral("ContextMenu"), {640, 10}).type(), QDBusMessage::ReplyMessage);
        const QList<MenuEntry> entries = menu();
        // What the host shows: the visible entries, greyed out where disabled ("-" in front).
        QStringList shown;
        for (const MenuEntry& entry : entries) {
            if (entry.visible && !entry.label.isEmpty()) {
                shown << (entry.enabled ? QString() : QStringLiteral("-")) + entry.label;
            }
        }
        QCOMPARE(shown, (QStringList{QStringLiteral("Open Tindrel"), QStringLiteral("-Disconnected"),
                                     QStringLiteral("Check for updates"), QStringLiteral("Launch Tindrel at login"),
                                     QStringLiteral("Disconnect from network when desktop is locked"),
                                     QStringLiteral("Quit Tindrel")}));
        QVERIFY(x_.settle(window_));
        QVERIFY(!x_.attributes(window_).viewable);
    }

    // A left click on the icon (or "Open Tindrel" in its menu) brings the window to the user,
    // however it was left: shown, above the window the user worked in, with the focus.
    void leftClickBringsTheWindow_data() {
        QTest::addColumn<QString>("left");
        QTest::addColumn<bool>("fromMenu");
        // In this order, on the same running app.
        QTest::newRow("never shown (-noshow)") << QStringLiteral("never shown") << false;
        QTest::newRow("behind another window") << QStringLiteral("behind") << false;
        QTest::newRow("minimised") << QStringLiteral("minimised") << false;
        QTest::newRow("maximised, behind another window") << QStringLiteral("maximised") << false;
        QTest::newRow("closed to the tray") << QStringLiteral("closed") << false;
        QTest::newRow("menu, behind another window") << QStringLiteral("behind") << true;
        QTest::newRow("menu, minimised") << QStringLiteral("minimised") << true;
    }

    void leftClickBringsTheWindow() {
        QFETCH(QString, left);
        QFETCH(bool, fromMenu);
        if (left == QLatin1String("never shown")) {
            QVERIFY(!x_.attributes(window_).viewable);
        } else {
            QVERIFY(x_.attributes(window_).viewable);
            // As a window manager records it for a window it shows.
            x_.setWmState(window_, 1 /* NormalState */);
        }
        if (left == QLatin1String("minimised")) {
            x_.iconify(window_);
        } else if (left == QLatin1String("maximised")) {
            x_.maximize(window_);
        } else if (left == QLatin1String("closed")) {
            x_.close(window_);
            const qint64 pid = app_->pid();
            QVERIFY(x_.waitFor([&] { return !x_.attributes(x_.mainWindowOf(pid)).viewable; }, kTimeoutMs));
        }
        userWorksElsewhere();
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY(!x_.above(window_, cover_) || !x_.attributes(window_).viewable);

        if (fromMenu) {
            clickMenu(QStringLiteral("Open Tindrel"));
        } else {
            QCOMPARE(callItem(QStringLiteral("Activate"), {640, 10}).type(), QDBusMessage::ReplyMessage);
        }
        verifyInFront();
        if (QTest::currentTestFailed()) {
            return;
        }
        if (left == QLatin1String("maximised")) {
            // It comes back as the user left it: still maximised.
            QVERIFY(x_.settle(window_));
            QVERIFY(x_.maximized(window_));
            x_.restore(window_);
        }
    }

    // "Quit Tindrel" ends the app, and its icon leaves the bus.
    void quitFromTheMenu() {
        QSignalSpy finished(&app_->process(), &QProcess::finished);
        clickMenu(QStringLiteral("Quit Tindrel"));
        QVERIFY(finished.wait(kStartTimeoutMs) || !finished.isEmpty());
        QCOMPARE(app_->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_->process().exitCode(), 0);
        QVERIFY(x_.waitFor([&] { return !dbus_->interface()->isServiceRegistered(item_).value(); }, kTimeoutMs));
    }

    // Without a StatusNotifierWatcher the icon goes into the XEmbed tray, and takes real clicks:
    // the right one opens the menu and leaves the window alone, the left one brings the window,
    // also when it was left behind another.
    void xembedTrayClicks() {
        QVERIFY(dbus_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QVERIFY(x_.becomeSystemTray());
        startApp();
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY(x_.waitFor([&] { return !x_.dockedIcons().empty() && x_.attributes(x_.dockedIcons().front()).viewable; },
                           kStartTimeoutMs));
        const xcb_window_t icon = x_.dockedIcons().front();
        userWorksElsewhere();

        click(x_.centreOf(icon), 3);
        QVERIFY(x_.waitFor([&] { return !x_.menusOf(app_->pid()).empty(); }, kTimeoutMs));
        QVERIFY(x_.settle(window_));
        QVERIFY(!x_.attributes(window_).viewable);
        userInput({QStringLiteral("key"), QStringLiteral("Escape")});
        QVERIFY(x_.waitFor([&] { return x_.menusOf(app_->pid()).empty(); }, kTimeoutMs));

        userWorksElsewhere();
        click(x_.centreOf(icon), 1);
        verifyInFront();

        userWorksElsewhere();
        click(x_.centreOf(icon), 1);
        verifyInFront();
    }
};

TINDREL_TEST_MAIN(TrayRoadTest)
#include "tray_road_test.moc"
