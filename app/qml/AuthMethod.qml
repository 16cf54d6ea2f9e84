import QtQuick

// The choice of the authentication method.
Item {
    objectName: "AuthMethod"

    Column {
        anchors.fill: parent
        spacing: 10

        Text {
            text: qsTr("<b>AUTHENTICATION METHOD</b>")
            textFormat: Text.StyledText
            color: "white"
            font.pointSize: Qt.application.font.pointSize * 2
        }
        Text {
            text: qsTr("Please select your authentication method")
            color: "white"
        }
    }

    Row {
        objectName: "methodRow"
        anchors.centerIn: parent
        spacing: 50

        RoundImageButton {
            objectName: "fidoButton"
            width: 150
            height: 150
            visible: settings.fido2AuthAllowed
            baseImageSource: "FIDO2 Key.svg"
            text: qsTr("FIDO2 Key")
            onClicked: backend.authMethod = "fido"
        }
        RoundImageButton {
            objectName: "appButton"
            width: 150
            height: 150
            visible: settings.mobileAppAuthAllowed
            baseImageSource: "Mobile App.svg"
            text: qsTr("Mobile App")
            onClicked: backend.authMethod = "app"
        }
        RoundImageButton {
            objectName: "ssoButton"
            width: 150
            height: 150
            visible: settings.ssoAuthAllowed
            baseImageSource: "SSO.svg"
            text: qsTr("External SSO")
            onClicked: backend.authMethod = "sso"
        }
    }
}
