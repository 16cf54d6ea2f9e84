import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal message box on the window's overlay: title, a severity icon with the text, and buttons.
Popup {
    id: box

    enum Severity { Question = 0, Warning = 1, Critical = 2 }

    property int severity: MessageBox.Warning
    property string text: ""
    property string title: ""
    property int standardButtons: Dialog.Yes

    signal accepted()
    signal rejected()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    height: implicitHeight

    Overlay.modal: Rectangle {
        color: "#c0000000"
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 } }

    function iconName() {
        if (severity === MessageBox.Question)
            return "SP_MessageBoxQuestion"
        if (severity === MessageBox.Critical)
            return "SP_MessageBoxCritical"
        return "SP_MessageBoxWarning"
    }

    contentItem: ColumnLayout {
        spacing: 10

        Label {
            objectName: "messageBoxTitle"
            text: box.title
            font.bold: true
        }
        RowLayout {
            spacing: 10
            Image {
                objectName: "messageBoxIcon"
                readonly property int side: Qt.platform.os === "osx" ? 64 : 32
                source: "image://standardicons/" + box.iconName()
                sourceSize.width: side
                sourceSize.height: side
                Layout.preferredWidth: side
                Layout.preferredHeight: side
                Layout.alignment: Qt.AlignTop
            }
            Label {
                objectName: "messageBoxText"
                text: box.text
                // The texts come from the extension, servers and files: never markup.
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.minimumWidth: 200
                Layout.maximumWidth: 500
                Layout.preferredWidth: Math.min(500, Math.max(200, implicitWidth))
            }
        }
        DialogButtonBox {
            id: buttons
            objectName: "messageBoxButtons"
            standardButtons: box.standardButtons
            background: null
            Layout.alignment: Qt.AlignRight
            onAccepted: { box.close(); box.accepted() }
            onRejected: { box.close(); box.rejected() }
        }
    }
}
