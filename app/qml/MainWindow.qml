import QtQuick
import QtQuick.Controls
import example.quendal.tindrel 1.0

// The main window: background, title and version, logo, the stack of screens and the row where
// each screen puts its buttons.
ApplicationWindow {
    id: appWindow

    property alias stack: stack
    property alias actionRow: actionRow
    property alias errorBox: errorBox
    property int errorSeverity: NodeProcess.Warning
    // The error in the box came from the link to the extension: its OK may start the flow again.
    property bool linkError: false

    objectName: "mainWindow"
    title: "Tindrel"
    minimumWidth: 800
    minimumHeight: 500
    width: 1000
    height: 620
    visible: false
    flags: Qt.Window

    // Progress texts that the extension sends; listed so that they can be translated.
    readonly property var extensionTexts: [
        qsTr("Starting authentication session..."),
        qsTr("Please authenticate with your biometric in the Tindrel app"),
        qsTr("Please interact with your authentication key to sign on to the network"),
        qsTr("Please interact with your authentication key to create new credentials")
    ]

    // Brings the window to the user who asked for it (the menu-bar icon, its menu, another start
    // of the app): as it was left, minimised or not, raised and active.
    function bringToFront() {
        activator.bringToFront()
    }

    WindowActivator {
        id: activator
        window: appWindow
    }

    function replaceScreen(screen, properties, operation) {
        return stack.replace(stack.currentItem, screen, properties || {},
                             operation === undefined ? StackView.ReplaceTransition : operation)
    }

    function showInteract(message) {
        showStatus(qsTranslate("MainWindow", message), true)
    }

    // With cancellable, a Cancel button that goes to backend.onViewCancelled.
    function showStatus(message, cancellable) {
        const screen = replaceScreen(statusScreen, {text: message, cancelVisible: cancellable === true})
        if (cancellable === true)
            screen.cancelled.connect(backend.onViewCancelled)
    }

    // fromLink: the error is one of NodeProcess's; the screens' own warnings (an invalid
    // invitation) are shown and nothing else.
    function showError(severity, message, fromLink) {
        appWindow.show()
        appWindow.raise()
        appWindow.requestActivate()
        errorSeverity = severity
        linkError = fromLink === true
        errorBox.severity = severity === NodeProcess.Warning ? MessageBox.Warning : MessageBox.Critical
        errorBox.text = message
        errorBox.open()
    }

    Image {
        anchors.fill: parent
        source: "Background Image.png"
        fillMode: Image.PreserveAspectCrop
    }
    DragHandler {
        target: null
        onActiveChanged: if (active) appWindow.startSystemMove()
    }

    Column {
        id: titleBlock
        x: 20
        y: Qt.platform.os === "osx" ? 40 : 20
        Text {
            objectName: "titleText"
            text: "<b>Tin</b>drel™"
            textFormat: Text.StyledText
            color: "white"
            font.pointSize: Qt.application.font.pointSize * 2
        }
        Text {
            objectName: "versionText"
            text: qsTr("Version: %1").arg(settings.version)
            color: "white"
            font.pointSize: Qt.application.font.pointSize * 0.75
        }
    }

    Image {
        id: logo
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 20
        width: 200
        height: 45
        source: "Quendal.svg"
        sourceSize.width: 200
        sourceSize.height: 45
        fillMode: Image.PreserveAspectFit
    }

    Row {
        id: actionRow
        objectName: "actionRow"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        spacing: 10
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.top: titleBlock.bottom
        anchors.topMargin: 20
        anchors.bottom: logo.top
        anchors.bottomMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 80
        initialItem: backend.systemExtensionLoading ? "SystemExtension.qml" : "AuthMethod.qml"
    }

    Component {
        id: statusScreen
        Item {
            id: status
            objectName: "Status"
            property bool cancelVisible: false
            property string text: qsTr("Initializing...")
            signal cancelled()

            Text {
                objectName: "statusText"
                anchors.fill: parent
                text: status.text
                textFormat: Text.PlainText
                color: "white"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize * 3
                fontSizeMode: Text.Fit
                minimumPointSize: 10
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            ScreenActions {
                screen: status
                RoundedButton {
                    objectName: "cancelButton"
                    label: qsTr("Cancel")
                    visible: status.cancelVisible
                    onClicked: status.cancelled()
                }
            }
        }
    }

    MessageBox {
        id: errorBox
        objectName: "errorBox"
        title: appWindow.errorSeverity === NodeProcess.Warning ? qsTr("Warning") : qsTr("Error")
        standardButtons: Dialog.Ok
        onAccepted: {
            if (appWindow.linkError && (backend.connectionTime === 0 || errorBox.severity === MessageBox.Critical))
                backend.restart()
        }
    }
}
