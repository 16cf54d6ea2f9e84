import QtQuick
import example.quendal.tindrel 1.0

// Pairing with the authenticator app: a QR code of the session id.
Item {
    id: screen
    objectName: "AppSession"

    property string session_id: ""

    signal cancelled()

    Column {
        id: heading
        width: parent.width
        spacing: 10
        Text {
            text: qsTr("SCAN QR CODE")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 2
        }
        Text {
            text: qsTr("Please scan the QR code with your <b>Tin</b>drel™ Authenticator App")
            textFormat: Text.StyledText
            color: "white"
        }
    }

    Item {
        id: space
        anchors.top: heading.bottom
        anchors.bottom: appLink.top
        anchors.margins: 10
        width: parent.width

        Rectangle {
            id: circle
            anchors.centerIn: parent
            width: Math.min(space.width, space.height)
            height: width
            radius: width / 2
            color: "white"

            QRCode {
                objectName: "qrCode"
                anchors.centerIn: parent
                width: Math.max(0, (circle.width / 2) * Math.SQRT2 - 20)
                height: width
                content: "TD-Auth:" + screen.session_id
            }
        }
    }

    Text {
        id: appLink
        objectName: "appLinksText"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Don't have the <b>Tin</b>drel™ Authenticator App installed?")
        textFormat: Text.StyledText
        color: "white"
        font.underline: linkHover.hovered
        HoverHandler {
            id: linkHover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: linksPopup.open()
        }
    }

    AppLinksPopup {
        id: linksPopup
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "cancelButton"
            label: qsTr("Cancel")
            onClicked: screen.cancelled()
        }
    }
}
