import QtQuick

// The single-sign-on tenant.
FocusScope {
    id: screen
    objectName: "SSOTenant"

    signal cancelled()

    readonly property var tenantPattern: /^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)*$/
    readonly property bool tenantValid: tenantPattern.test(tenantInput.text)

    function send() {
        if (!screen.tenantValid)
            return
        settings.ssoTenant = tenantInput.text
        backend.sendCommand("sso_tenant", {tenant: tenantInput.text})
    }

    Column {
        anchors.centerIn: parent
        spacing: 20

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("PLEASE ENTER YOUR TINDREL SSO TENANT NAME:")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 1.5
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 600
            height: tenantInput.implicitHeight + 20
            radius: 10
            color: "#80000000"
            border.color: "white"
            MouseArea {
                anchors.fill: parent
                onPressed: tenantInput.forceActiveFocus()
            }
            Row {
                anchors.centerIn: parent
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "https://"
                    color: "#808080"
                    font.pointSize: Qt.application.font.pointSize * 2
                }
                TextInput {
                    id: tenantInput
                    objectName: "tenantInput"
                    anchors.verticalCenter: parent.verticalCenter
                    color: "white"
                    font.bold: true
                    font.pointSize: Qt.application.font.pointSize * 2
                    selectByMouse: true
                    text: settings.ssoTenant
                    focus: true
                    Component.onCompleted: forceActiveFocus()
                    Keys.onReturnPressed: screen.send()
                    Keys.onEnterPressed: screen.send()
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "." + settings.ssoDomain
                    color: "#808080"
                    font.pointSize: Qt.application.font.pointSize * 2
                }
            }
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "cancelButton"
            label: qsTr("Cancel")
            onClicked: screen.cancelled()
        }
        RoundedButton {
            objectName: "okButton"
            label: qsTr("OK")
            enabled: screen.tenantValid
            onClicked: screen.send()
        }
    }
}
