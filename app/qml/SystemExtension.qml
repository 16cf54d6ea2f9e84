import QtQuick

// Waiting for the system extension: asks the user to approve it in the system's settings.
Item {
    objectName: "SystemExtension"

    Text {
        id: message
        anchors.fill: parent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        textFormat: Text.RichText
        color: "white"
        font.bold: true
        font.pointSize: Qt.application.font.pointSize * 1.5
        fontSizeMode: Text.Fit
        minimumPointSize: 10
        text: "<p style='margin-bottom: 24px'>" + qsTr("Waiting for system extension") + "</p><p>" +
              qsTr("Open") + " <a style='color: white; text-decoration: underline' href='preferences'>" +
              qsTr("Security &amp; Privacy System Preferences") + "</a> " +
              qsTr("settings to enable the extension.") + "</p>"
        onLinkActivated: backend.openMacOSPrivacyPreferences()

        HoverHandler {
            cursorShape: message.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }
}
