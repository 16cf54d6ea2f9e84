import QtQuick
import QtQuick.Controls

// The extension's log, one row per line.
FocusScope {
    id: screen
    objectName: "LogView"

    Text {
        id: heading
        text: qsTr("LOGS")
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
            objectName: "logListView"
            anchors.fill: parent
            anchors.margins: 10
            focus: true
            boundsBehavior: Flickable.StopAtBounds
            model: backend.logModel
            ScrollBar.vertical: ScrollBar {}
            delegate: TextEdit {
                required property string display
                width: list.width - 20
                text: display
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: "white"
                selectionColor: "white"
                selectedTextColor: "black"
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
