import QtQuick

// A mouse area that counts only positions inside the circle inscribed in it.
Item {
    id: area

    property alias mouseX: mouse.mouseX
    property alias mouseY: mouse.mouseY
    property alias hoverEnabled: mouse.hoverEnabled
    readonly property bool containsMouse: mouse.containsMouse && inside(mouse.mouseX, mouse.mouseY)
    readonly property bool pressed: mouse.pressed && inside(mouse.mouseX, mouse.mouseY)

    signal clicked()

    function inside(x, y) {
        const r = Math.min(width, height) / 2
        const dx = width / 2 - x
        const dy = height / 2 - y
        return dx * dx + dy * dy < r * r
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (event) => {
            if (area.inside(event.x, event.y))
                area.clicked()
        }
    }
}
