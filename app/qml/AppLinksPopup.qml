import QtQuick
import QtQuick.Controls

// The store pages of the authenticator app.
Popup {
    id: popup

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    background: null

    Overlay.modal: Rectangle { color: "#c0000000" }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 } }

    contentItem: Column {
        spacing: 20
        ImageButton {
            objectName: "appStoreButton"
            width: 400
            height: 400 / 3.375
            normalSource: "appstore.svg"
            hoverSource: "appstore-hover.svg"
            onClicked: { Qt.openUrlExternally(settings.appStoreUrl); popup.close() }
        }
        ImageButton {
            objectName: "googlePlayButton"
            width: 400
            height: 400 / 3.375
            normalSource: "google-play.svg"
            hoverSource: "google-play-hover.svg"
            onClicked: { Qt.openUrlExternally(settings.playStoreUrl); popup.close() }
        }
    }
}
