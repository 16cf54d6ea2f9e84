import QtQuick

// Waiting for the system extension. On macOS the user approves it in the system's settings. Here
// the extension is approved by how an administrator installed its program: the screen shows what
// the system found missing and how to fix it, and checks again when asked.
Item {
    id: screen
    objectName: "SystemExtension"

    readonly property bool macOS: Qt.platform.os === "osx"

    Text {
        id: message
        objectName: "extensionText"
        anchors.fill: parent
        visible: screen.macOS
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

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 24
        visible: !screen.macOS

        Text {
            objectName: "extensionHeading"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 1.5
            text: qsTr("The network background service cannot run yet")
        }

        // What is missing, in the system's words; selectable, so that its command can be copied.
        TextEdit {
            objectName: "extensionHint"
            width: parent.width
            visible: text !== ""
            horizontalAlignment: TextEdit.AlignHCenter
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            color: "white"
            selectionColor: "white"
            selectedTextColor: "black"
            font.pointSize: Qt.application.font.pointSize * 1.2
            text: backend.systemExtensionHint
        }

        // The commands that fix it, each on a line of its own (a path is never broken inside a
        // sentence) and selectable as a whole, to be copied into a shell.
        Column {
            id: commands
            objectName: "extensionCommands"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            visible: backend.systemExtensionCommands.length > 0

            Repeater {
                model: backend.systemExtensionCommands
                TextEdit {
                    objectName: "extensionCommand"
                    required property string modelData
                    width: Math.min(implicitWidth, screen.width)
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    color: "white"
                    selectionColor: "white"
                    selectedTextColor: "black"
                    font.family: "monospace"
                    font.pointSize: Qt.application.font.pointSize * 1.1
                    text: modelData
                }
            }
        }

        Text {
            id: checkAgain
            objectName: "extensionCheckAgain"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.RichText
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 1.5
            text: "<a style='color: white; text-decoration: underline' href='check'>" + qsTr("Check again") + "</a>"
            // Here the system's security settings are the program's installation: opening them
            // checks it again.
            onLinkActivated: backend.openMacOSPrivacyPreferences()

            HoverHandler {
                cursorShape: checkAgain.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
            }
        }
    }
}
