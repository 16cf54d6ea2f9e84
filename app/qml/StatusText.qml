import QtQuick

// A rounded bar with a label at the left and a value at the right.
Rectangle {
    id: bar

    property string label: ""
    property string value: ""
    property bool clickable: false
    readonly property bool highlighted: clickable && mouse.containsMouse

    signal clicked()

    width: parent ? parent.width : 0
    height: 50
    radius: 25
    color: highlighted ? "white" : "#80000000"
    border.color: "white"
    border.width: 2
    Behavior on color { ColorAnimation { duration: 200 } }
    Accessible.role: clickable ? Accessible.Button : Accessible.StaticText
    Accessible.name: bar.label
    Accessible.onPressAction: {
        if (bar.clickable)
            bar.clicked()
    }

    Text {
        objectName: "statusLabel"
        anchors.left: parent.left
        anchors.leftMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        text: bar.label
        color: bar.highlighted ? "black" : "white"
        font.pointSize: Qt.application.font.pointSize * 1.5
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Text {
        objectName: "statusValue"
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        text: bar.value
        textFormat: Text.RichText
        color: bar.highlighted ? "black" : "white"
        font.pointSize: Qt.application.font.pointSize * 1.5
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: bar.clicked()
    }
}
