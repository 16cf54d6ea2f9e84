import QtQuick
import example.quendal.tindrel 1.0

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
        backend.sendTenant(tenantInput.text)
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
            id: field
            objectName: "tenantField"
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
            // The input takes the room between the two grey parts and scrolls a long tenant
            // within it; the domain gives way (elided) before the input gets narrower than a
            // third of the field.
            Row {
                anchors.fill: parent
                anchors.leftMargin: 15
                anchors.rightMargin: 15
                Text {
                    id: scheme
                    anchors.verticalCenter: parent.verticalCenter
                    text: "https://"
                    color: "#808080"
                    font.pointSize: Qt.application.font.pointSize * 2
                }
                Item {
                    id: inputArea
                    objectName: "tenantInputArea"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - scheme.width - domain.width
                    height: tenantInput.implicitHeight
                    clip: true
                    // Shows where the tenant goes, also while it is empty.
                    Rectangle {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 1
                        color: tenantInput.activeFocus ? "white" : "#808080"
                    }
                    TextInput {
                        id: tenantInput
                        objectName: "tenantInput"
                        anchors.fill: parent
                        color: "white"
                        font.bold: true
                        font.pointSize: Qt.application.font.pointSize * 2
                        selectByMouse: true
                        autoScroll: true
                        // The local network's tenant, while the main job runs one, else the last.
                        text: typeof labTenant === "string" && labTenant !== "" ? labTenant : settings.ssoTenant
                        focus: true
                        Component.onCompleted: forceActiveFocus()
                        Keys.onReturnPressed: screen.send()
                        Keys.onEnterPressed: screen.send()
                    }
                }
                Text {
                    id: domain
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, (field.width - 30 - scheme.width) * 2 / 3)
                    text: "." + settings.ssoDomain
                    elide: Text.ElideRight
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
