import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import example.quendal.tindrel 1.0

// The root of the user interface: the link to the extension, the settings, the main window and
// the menu-bar icon; routes the extension's commands to the screens.
Item {
    id: root

    property bool ignoreAppActivate: false
    property alias window: mainWindow
    property alias trayIcon: trayIcon
    property alias trayMenu: trayMenu

    Settings {
        id: settings
        objectName: "settings"
    }

    SessionLockNotification {
        id: sessionLock
        onSessionLocked: {
            if (settings.disconnectScreenLock)
                backend.restart()
        }
    }

    ListModel {
        id: networksModel
        objectName: "networksModel"
    }

    NodeProcess {
        id: backend
        objectName: "backend"

        property string networkName: ""
        property double connectionTime: 0
        property bool error: false
        property string authMethod: ""
        // A single-sign-on attempt waits for its redirect: from the tenant sent until "auth_done"
        // or the end of the attempt. Only then does a redirect reach the extension.
        property bool ssoWaiting: false
        // The names of the redirects handed to the extension and not answered yet, oldest first.
        // The extension answers each in turn, a refusal (a Warning) or "auth_done", so the name
        // shown is that of the one it took, and only once it has taken it.
        property var ssoPendingNames: []

        function signedOn() {
            return backend.connectionTime !== 0
        }

        function sendTenant(tenant) {
            backend.ssoWaiting = true
            backend.ssoPendingNames = []
            backend.sendCommand(Command.ssoTenant, {tenant: tenant})
        }

        function endSsoWait() {
            backend.ssoWaiting = false
            backend.ssoPendingNames = []
        }

        function restart() {
            backend.endSsoWait()
            backend.stop()
            backend.authMethod = ""
            backend.error = false
            backend.connectionTime = 0
            startTimer.stop()
            mainWindow.replaceScreen(backend.systemExtensionLoading ? "SystemExtension.qml" : "AuthMethod.qml",
                                     {}, StackView.PopTransition)
        }

        function showConnectionView() {
            const target = backend.orchestratorTunnel && backend.endpointAddress ? "Connected" : "Connecting"
            const current = mainWindow.stack.currentItem
            if (current && current.objectName === target)
                return
            mainWindow.replaceScreen(target + ".qml")
        }

        function onViewCancelled() {
            if (backend.signedOn())
                backend.showConnectionView()
            else
                backend.restart()
        }

        function showCancellable(screen, properties) {
            const item = mainWindow.replaceScreen(screen, properties)
            item.cancelled.connect(backend.onViewCancelled)
        }

        onAuthMethodChanged: {
            if (backend.authMethod !== "") {
                backend.start()
                startTimer.start()
            }
        }

        onReceivedCommand: (command, args) => {
            switch (command) {
            case Command.selectAuthMethod:
                startTimer.stop()
                backend.sendCommand(Command.authMethod, {method: backend.authMethod})
                backend.authMethod = ""
                break
            case Command.fidoGetPin:
                showCancellable("FIDO2Pin.qml", {})
                break
            case Command.appSession:
                showCancellable("AppSession.qml", {session_id: args.session_id})
                break
            case Command.authStatus:
                mainWindow.showInteract(args.message)
                break
            case Command.authRegisteringCredentials:
                mainWindow.showInteract(qsTr("Registering credentials with the network..."))
                break
            case Command.authGetSsoTenant:
                if (!settings.ssoTenantRO)
                    showCancellable("SSOTenant.qml", {})
                else
                    backend.sendTenant(settings.ssoTenant)
                break
            case Command.authDone:
                if (backend.ssoWaiting) {
                    backend.networkName = backend.ssoPendingNames.length > 0 ? backend.ssoPendingNames[0] : ""
                    backend.endSsoWait()
                }
                backend.connectionTime = Date.now()
                backend.showConnectionView()
                break
            }
        }

        onNetworksChanged: (networks) => {
            const sorted = networks.slice().sort((a, b) => String(a.name).localeCompare(String(b.name)))
            networksModel.clear()
            for (const network of sorted)
                networksModel.append({network_id: String(network.network_id), node_id: String(network.node_id),
                                      name: String(network.name)})
            mainWindow.replaceScreen("NetworkList.qml")
        }

        onNetworkRenamed: (networkId, nodeId, newName) => {
            for (let i = 0; i < networksModel.count; ++i) {
                const row = networksModel.get(i)
                if (row.network_id === networkId && row.node_id === nodeId) {
                    networksModel.setProperty(i, "name", newName)
                    return
                }
            }
        }

        onNetworkRemoved: (networkId, nodeId) => {
            for (let i = 0; i < networksModel.count; ++i) {
                const row = networksModel.get(i)
                if (row.network_id === networkId && row.node_id === nodeId) {
                    networksModel.remove(i)
                    return
                }
            }
        }

        onError: (severity, message) => {
            if (severity === NodeProcess.Warning && !backend.signedOn() && backend.ssoPendingNames.length > 0) {
                // The extension refused the oldest redirect it had not answered, one that is not
                // its sign-on's; the sign-on goes on waiting for the right one.
                backend.ssoPendingNames = backend.ssoPendingNames.slice(1)
                mainWindow.showError(severity, qsTranslate("main", message), false)
                return
            }
            if (!backend.signedOn())
                backend.endSsoWait()
            mainWindow.showError(severity, message, true)
            if (backend.signedOn() && severity === NodeProcess.Warning)
                backend.showConnectionView()
            else
                backend.error = true
        }

        onOrchestratorTunnelChanged: backend.showConnectionView()
        onEndpointAddressChanged: backend.showConnectionView()
        onSystemExtensionLoadingChanged: (loading) => {
            if (!loading)
                backend.restart()
        }
    }

    Timer {
        id: startTimer
        objectName: "startTimer"
        interval: 200
        repeat: false
        // The extension may hang: the user can leave (and NodeProcess gives up on it in time).
        onTriggered: mainWindow.showStatus(qsTr("Starting network background service..."), true)
    }

    MainWindow {
        id: mainWindow
    }

    function showWindow() {
        mainWindow.bringToFront()
    }

    // What the extension says of a redirect that is not its sign-on's; the app says the same of one
    // that it cannot read.
    readonly property string strayRedirectText:
        qsTr("Ignored a sign-in that does not belong to this sign-on. Please finish signing in in your browser.")

    // A single-sign-on redirect: "td-sso-authorized:///" followed by base64 of a JSON object. Any
    // web page can have the browser open such an address: while no single-sign-on attempt waits
    // for one it changes nothing, and its content shows only once the extension has taken it.
    function handleRedirect(text) {
        if (!backend.ssoWaiting)
            return
        root.showWindow()
        if (text.endsWith("/"))
            text = text.slice(0, -1)
        const at = text.lastIndexOf(":///")
        if (at >= 0)
            text = text.slice(at + 4)
        let object
        try {
            object = JSON.parse(Qt.atob(decodeURIComponent(text)))
        } catch (e) {
            object = null
        }
        if (object === null || typeof object !== "object" || Array.isArray(object)) {
            mainWindow.showError(NodeProcess.Warning, root.strayRedirectText, false)
            return
        }
        backend.ssoPendingNames = backend.ssoPendingNames.concat([object.name !== undefined ? String(object.name) : ""])
        backend.sendCommand(Command.ssoAuthorized, object)
    }

    Connections {
        target: singleApp
        function onInstanceStarted() {
            mainWindow.bringToFront()
        }
        function onReceivedMessage(instanceId, message) {
            const bytes = new Uint8Array(message)
            let text = ""
            for (let i = 0; i < bytes.length; ++i)
                text += String.fromCharCode(bytes[i])
            root.handleRedirect(text)
        }
    }

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state !== Qt.ApplicationActive)
                return
            if (root.ignoreAppActivate)
                root.ignoreAppActivate = false
            else
                mainWindow.bringToFront()
        }
    }

    Component.onCompleted: {
        if (Qt.application.arguments.indexOf("-noshow") < 0)
            mainWindow.show()
        else
            root.ignoreAppActivate = true
    }

    // The network's name in the menu, cut to a menu's usual width; the icon's tool tip has it whole.
    TextMetrics {
        id: menuNetworkName
        font: trayMenu.font
        elide: Text.ElideRight
        elideWidth: 250
        text: backend.networkName
    }

    Platform.SystemTrayIcon {
        id: trayIcon

        readonly property url iconSource: {
            const connected = !backend.error && backend.connectionTime !== 0
            if (settings.useBlackSysTrayIcon)
                return Qt.resolvedUrl(connected ? "trayicon-black.svg" : "trayicon-black-disconnected.svg")
            return Qt.resolvedUrl(connected ? "trayicon.svg" : "trayicon-disconnected.svg")
        }
        property bool iconSet: false

        // The icon first, then the visibility: shown without an icon, the system's tray warns and
        // shows an empty place until the icon comes. The component loads an icon only once it is
        // complete, and at once from then on, so both are set here and not as bindings.
        Component.onCompleted: {
            icon.name = "Tindrel"
            icon.mask = true
            icon.source = iconSource
            iconSet = true
            visible = true
        }
        onIconSourceChanged: {
            if (iconSet)
                icon.source = iconSource
        }
        tooltip: backend.connectionTime !== 0 ? qsTr("Connected to %1").arg(backend.networkName) : "Tindrel"
        menu: trayMenu
        onActivated: (reason) => {
            if (Qt.platform.os === "osx" || reason === Platform.SystemTrayIcon.Context)
                return
            root.showWindow()
        }
    }

    Platform.Menu {
        id: trayMenu

        readonly property bool updatesSupported: Qt.platform.os === "osx" || Qt.platform.os === "windows" ||
                                                 Qt.platform.os === "linux"

        Platform.MenuItem {
            text: qsTr("Open Tindrel")
            onTriggered: root.showWindow()
        }
        Platform.MenuSeparator {}
        Platform.MenuItem {
            objectName: "disconnectItem"
            text: backend.connectionTime !== 0 ? qsTr("Disconnect from %1").arg(menuNetworkName.elidedText)
                                               : qsTr("Disconnected")
            enabled: backend.connectionTime !== 0
            onTriggered: backend.restart()
        }
        Platform.MenuItem {
            objectName: "launchOrchestratorItem"
            text: qsTr("Launch Orchestrator")
            visible: backend.orchestratorAccess
            onTriggered: {
                backend.sendCommand(Command.startOrchestratorSession, {})
                root.showWindow()
            }
        }
        Platform.MenuSeparator {}
        Platform.MenuItem {
            text: qsTr("Check for updates")
            enabled: trayMenu.updatesSupported
            onTriggered: updateManager.checkForUpdates(true)
        }
        Platform.MenuItem {
            objectName: "autoLaunchItem"
            text: qsTr("Launch Tindrel at login")
            enabled: trayMenu.updatesSupported
            checkable: true
            checked: settings.autoLaunch
            onTriggered: settings.autoLaunch = checked
        }
        Platform.MenuItem {
            objectName: "screenLockItem"
            text: qsTr("Disconnect from network when desktop is locked")
            enabled: trayMenu.updatesSupported
            checkable: true
            checked: settings.disconnectScreenLock
            onTriggered: settings.disconnectScreenLock = checked
        }
        Platform.MenuSeparator {}
        Platform.MenuItem {
            text: qsTr("Quit Tindrel")
            onTriggered: Qt.quit()
        }
    }
}
