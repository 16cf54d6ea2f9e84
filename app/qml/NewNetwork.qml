import QtQuick

// The name of a new network profile made from an invitation.
FocusScope {
    id: screen
    objectName: "NewNetwork"

    property var invitation

    function next() {
        if (nameInput.text === "")
            return
        backend.networkName = nameInput.text
        backend.registerNew(nameInput.text, screen.invitation)
    }

    Column {
        anchors.centerIn: parent
        spacing: 20
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("PLEASE ENTER THE NAME OF THE NEW NETWORK PROFILE:")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 1.5
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 600
            height: nameInput.implicitHeight + 20
            radius: 10
            color: "#80000000"
            border.color: "white"
            TextInput {
                id: nameInput
                objectName: "nameInput"
                anchors.fill: parent
                anchors.margins: 10
                horizontalAlignment: TextInput.AlignHCenter
                color: "white"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize * 2
                focus: true
                Component.onCompleted: forceActiveFocus()
                Keys.onReturnPressed: screen.next()
                Keys.onEnterPressed: screen.next()
            }
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "backButton"
            label: qsTr("Back")
            onClicked: appWindow.stack.pop()
        }
        RoundedButton {
            objectName: "nextButton"
            label: qsTr("Next")
            enabled: nameInput.text !== ""
            onClicked: screen.next()
        }
    }
}
