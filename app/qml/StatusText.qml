import QtQuick
import QtQuick.Controls

// A rounded bar with a label at the left and a value at the right. A value too long for the bar
// is cut with an ellipsis; toolTip, when given, shows it whole while the pointer is over the bar.
Rectangle {
    id: bar

    property string label: ""
    property string value: ""
    property string toolTip: ""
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
        id: labelText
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
        id: valueText
        objectName: "statusValue"
        anchors.left: labelText.right
        anchors.leftMargin: 20
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideRight
        text: bar.value
        // Bold and colours only; unlike rich text, it can be cut to the bar.
        textFormat: Text.StyledText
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
    TextToolTip {
        objectName: "statusToolTip"
        text: bar.toolTip
        visible: mouse.containsMouse && valueText.truncated && bar.toolTip !== ""
    }
}
