import QtQuick
import example.quendal.tindrel 1.0

// The security key's PIN.
FocusScope {
    id: screen
    objectName: "FIDO2Pin"

    signal cancelled()

    readonly property bool pinValid: pinInput.text.length >= 4

    function send() {
        if (screen.pinValid)
            backend.sendCommand(Command.fidoPin, {pin: pinInput.text})
    }

    Column {
        anchors.centerIn: parent
        spacing: 20

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("PLEASE ENTER YOUR FIDO2 KEY PIN CODE:")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 1.5
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 400
            height: pinInput.implicitHeight + 20
            radius: 10
            color: "#80000000"
            border.color: "white"
            TextInput {
                id: pinInput
                objectName: "pinInput"
                anchors.fill: parent
                anchors.margins: 10
                horizontalAlignment: TextInput.AlignHCenter
                echoMode: TextInput.Password
                color: "white"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize * 3
                focus: true
                Component.onCompleted: forceActiveFocus()
                Keys.onReturnPressed: screen.send()
                Keys.onEnterPressed: screen.send()
            }
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "cancelButton"
            label: qsTr("Cancel")
            onClicked: screen.cancelled()
        }
        RoundedButton {
            objectName: "okButton"
            label: qsTr("OK")
            enabled: screen.pinValid
            onClicked: screen.send()
        }
    }
}
