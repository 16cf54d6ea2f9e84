import QtQuick

// An image that fades to its hover form while the pointer is over it.
Item {
    id: button

    required property string normalSource
    required property string hoverSource

    signal clicked()

    Image {
        anchors.fill: parent
        source: button.normalSource
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
    Image {
        anchors.fill: parent
        source: button.hoverSource
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        opacity: hover.hovered ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        onTapped: button.clicked()
    }
}
