import QtQuick

// Signed on, while the tunnel to the orchestrator and the endpoint address are being set up.
Item {
    id: screen
    objectName: "Connecting"

    Column {
        anchors.centerIn: parent
        spacing: 20
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("CONNECTING TO NETWORK")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 2
        }
        Text {
            objectName: "connectingText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: backend.orchestratorTunnel ? "Receiving configuration..." : "Establishing tunnel to orchestrator..."
            color: "white"
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "logsButton"
            label: qsTr("Logs")
            onClicked: appWindow.stack.push("LogView.qml")
        }
        RoundedButton {
            objectName: "disconnectButton"
            label: qsTr("Disconnect")
            onClicked: backend.restart()
        }
    }
}
