import QtQuick

// A rounded text button; emits clicked() only while enabled.
Rectangle {
    id: button

    required property string label
    readonly property bool hovered: mouse.containsMouse && enabled

    signal clicked()

    implicitHeight: 30
    implicitWidth: Math.max(100, text.implicitWidth + 20)
    width: implicitWidth
    height: implicitHeight
    radius: 8
    color: hovered ? "white" : "#20FFFFFF"
    activeFocusOnTab: enabled
    Accessible.role: Accessible.Button
    Accessible.name: button.label
    Accessible.focusable: true
    Accessible.onPressAction: button.activate()
    Behavior on color { ColorAnimation { duration: 200 } }

    function activate() {
        if (button.enabled)
            button.clicked()
    }

    Text {
        id: text
        anchors.centerIn: parent
        text: button.label.toUpperCase()
        font.bold: true
        color: !button.enabled ? "#808080" : (button.hovered ? "black" : "white")
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: 5
        radius: 4
        color: "transparent"
        border.color: Qt.rgba(1, 1, 1, 0.25)
        visible: button.activeFocus
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.activate()
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
            button.activate()
            event.accepted = true
        }
    }
}
