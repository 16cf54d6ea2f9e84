import QtQuick
import QtQuick.Controls

// One network profile in the network list: a round indicator, the name, and a context menu to
// rename or delete the profile.
RadioButton {
    id: item

    property bool renaming: false
    property var network: ({})

    hoverEnabled: true

    signal renameRequested(string networkId, string nodeId, string newName)
    signal removeRequested(string networkId, string nodeId)

    indicator: Rectangle {
        implicitWidth: 24
        implicitHeight: 24
        x: item.leftPadding
        y: (item.height - height) / 2
        radius: 12
        color: "transparent"
        border.color: "white"
        border.width: 2
        Rectangle {
            objectName: "indicatorDot"
            anchors.fill: parent
            anchors.margins: 4
            radius: width / 2
            color: "white"
            opacity: item.checked ? 1 : (item.activeFocus ? 0.5 : 0)
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
    }

    contentItem: Item {
        implicitHeight: Math.max(nameText.implicitHeight, nameInput.implicitHeight)
        implicitWidth: nameText.implicitWidth
        Text {
            id: nameText
            objectName: "networkName"
            leftPadding: item.indicator.width + item.spacing
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            elide: Text.ElideRight
            text: item.network.name !== undefined ? item.network.name : ""
            textFormat: Text.PlainText
            color: "white"
            font.pointSize: Qt.application.font.pointSize * 1.5
            visible: !item.renaming
        }
        TextInput {
            id: nameInput
            objectName: "renameInput"
            x: item.indicator.width + item.spacing
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - x
            color: "white"
            font.pointSize: Qt.application.font.pointSize * 1.5
            visible: item.renaming
            onVisibleChanged: if (visible) forceActiveFocus()
            onActiveFocusChanged: if (!activeFocus) item.renaming = false
            Keys.onEscapePressed: item.renaming = false
            Keys.onReturnPressed: item.finishRenaming()
            Keys.onEnterPressed: item.finishRenaming()
        }
    }

    // A name cut to the list's width shows whole while the pointer is over it.
    TextToolTip {
        objectName: "nameToolTip"
        text: nameText.text
        visible: item.hovered && nameText.truncated && !item.renaming
    }

    function startRenaming() {
        nameInput.text = item.network.name
        item.renaming = true
    }

    function finishRenaming() {
        const text = nameInput.text
        item.renaming = false
        if (text !== "" && text !== item.network.name)
            backend.renameNetwork(item.network.network_id, item.network.node_id, text)
    }

    function askRemove() {
        removeQuestion.open()
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: contextMenu.popup()
    }

    Menu {
        id: contextMenu
        MenuItem {
            text: qsTr("Rename")
            onTriggered: item.startRenaming()
        }
        MenuItem {
            text: qsTr("Delete")
            onTriggered: item.askRemove()
        }
    }

    MessageBox {
        id: removeQuestion
        title: qsTr("Warning")
        severity: MessageBox.Warning
        text: qsTr("You're about to remove the network \"%1\", are you sure?").arg(item.network.name)
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: backend.removeNetwork(item.network.network_id, item.network.node_id)
    }
}
