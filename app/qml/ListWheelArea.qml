import QtQuick

// Wheel events with a pixel delta scroll the list by an eighth of their angle, within its bounds;
// the others go to the list's own scrolling.
MouseArea {
    required property Flickable list

    acceptedButtons: Qt.NoButton
    onWheel: (wheel) => {
        if (wheel.pixelDelta.y === 0 && wheel.pixelDelta.x === 0) {
            wheel.accepted = false
            return
        }
        const top = list.originY
        const bottom = Math.max(top, list.originY + list.contentHeight - list.height)
        list.contentY = Math.max(top, Math.min(bottom, list.contentY - wheel.angleDelta.y / 8))
        wheel.accepted = true
    }
}
