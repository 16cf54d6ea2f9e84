import QtQuick
import QtQuick.Controls

// The peers of the last status.
FocusScope {
    id: screen
    objectName: "PeerList"

    Text {
        id: heading
        text: qsTr("PEER CONNECTIONS")
        color: "white"
        font.bold: true
        font.pointSize: Qt.application.font.pointSize * 2
    }

    Rectangle {
        anchors.top: heading.bottom
        anchors.topMargin: 10
        anchors.bottom: parent.bottom
        width: parent.width
        radius: 5
        color: "#80000000"
        border.color: "white"
        clip: true

        ListView {
            id: list
            objectName: "peerListView"
            anchors.fill: parent
            anchors.margins: 10
            focus: true
            boundsBehavior: Flickable.StopAtBounds
            // Entries that are not objects are no peers.
            model: backend.peers.filter(peer => peer !== null && typeof peer === "object" && !Array.isArray(peer))
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                required property var modelData
                width: list.width - 20
                height: nameText.implicitHeight + 10
                Text {
                    id: nameText
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.name !== undefined ? String(modelData.name) : ""
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: "white"
                    font.bold: true
                    font.pointSize: Qt.application.font.pointSize * 1.5
                }
                Text {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.state !== undefined ? String(modelData.state) : ""
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: "white"
                    font.pointSize: Qt.application.font.pointSize * 1.5
                }
            }
        }
        ListWheelArea {
            anchors.fill: parent
            list: list
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "backButton"
            label: qsTr("Back")
            onClicked: appWindow.stack.pop()
        }
    }
}
