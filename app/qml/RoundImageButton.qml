import QtQuick

// A round image with a text under it; a click counts inside the circle or on the text.
Item {
    id: button

    required property string baseImageSource
    required property string text
    readonly property bool hovered: round.containsMouse || textMouse.containsMouse

    signal clicked()

    activeFocusOnTab: true
    // What a screen reader, or anything else that reads the window, finds and presses.
    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.focusable: true
    Accessible.onPressAction: button.clicked()

    Image {
        id: image
        anchors.fill: parent
        source: button.baseImageSource
        sourceSize.width: width
        sourceSize.height: height
        opacity: button.hovered ? 1.0 : 0.5
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    RoundMouseArea {
        id: round
        objectName: "roundArea"
        anchors.fill: image
        hoverEnabled: true
        onClicked: button.clicked()
    }
    Text {
        id: label
        objectName: "buttonText"
        anchors.top: image.bottom
        anchors.topMargin: 10
        anchors.horizontalCenter: parent.horizontalCenter
        text: button.text
        color: "white"
        opacity: button.hovered ? 1.0 : 0.5
        Behavior on opacity { NumberAnimation { duration: 200 } }
        MouseArea {
            id: textMouse
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.clicked()
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.color: Qt.rgba(1, 1, 1, 0.25)
        border.width: 2
        visible: button.activeFocus
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
            button.clicked()
            event.accepted = true
        }
    }
}
