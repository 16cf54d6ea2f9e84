import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import example.quendal.tindrel 1.0

// The user's network profiles: pick one to sign on, add one from an invitation, delete one.
FocusScope {
    id: screen
    objectName: "NetworkList"

    property var selected: networksModel.count > 0 ? networksModel.get(0) : null
    property var pendingInvitation: null
    // Where the invitation dialog opens: the user's home folder, then the folder of the file last
    // chosen (not the app's working folder).
    property url invitationFolder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.HomeLocation)

    // The buttons sit in the window's action row, outside this scope: OK takes the focus itself.
    StackView.onActivated: okButton.forceActiveFocus()

    function isSelected(network) {
        return selected !== null && network.network_id === selected.network_id &&
               network.node_id === selected.node_id
    }

    function signOn() {
        if (selected === null)
            return
        backend.networkName = selected.name
        backend.sendCommand(Command.authSignSession, {network_id: selected.network_id, node_id: selected.node_id})
    }

    function invitationChosen(file) {
        const invitation = backend.readInvitation(file)
        if (!invitation.valid) {
            appWindow.showError(NodeProcess.Warning, invitation.error)
            return
        }
        for (let i = 0; i < networksModel.count; ++i) {
            const row = networksModel.get(i)
            if (row.network_id === invitation.networkId && row.node_id === invitation.nodeId) {
                pendingInvitation = invitation
                overwriteQuestion.text = qsTr("You're about to overwrite the credentials for the network profile named \"%1\". This could potentially lock you out from the network. Are you sure?").arg(row.name)
                overwriteQuestion.open()
                return
            }
        }
        pushNewNetwork(invitation)
    }

    // A new dialog each time: one used before keeps the last file's whole path in its name
    // field, where what the user types would be added to it.
    function chooseInvitation() {
        const dialog = fileDialogComponent.createObject(screen, {folder: screen.invitationFolder})
        dialog.accepted.connect(() => {
            const path = dialog.file.toString()
            screen.invitationFolder = path.substring(0, path.lastIndexOf("/"))
            screen.invitationChosen(dialog.file)
            dialog.destroy()
        })
        dialog.rejected.connect(() => dialog.destroy())
        dialog.open()
    }

    function pushNewNetwork(invitation) {
        appWindow.stack.push("NewNetwork.qml", {invitation: invitation})
    }

    Column {
        id: heading
        width: parent.width
        spacing: 10
        Text {
            text: qsTr("Select Network")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 2
        }
        Text {
            text: qsTr("Please select desired <b>Tin</b>drel™ network")
            textFormat: Text.StyledText
            color: "white"
        }
    }

    Rectangle {
        id: box
        anchors.top: heading.bottom
        anchors.topMargin: 10
        anchors.bottom: listButtons.top
        anchors.bottomMargin: 10
        width: parent.width
        radius: 5
        color: "#80000000"
        border.color: "white"
        clip: true

        ListView {
            id: list
            objectName: "networkListView"
            anchors.fill: parent
            anchors.margins: 10
            boundsBehavior: Flickable.StopAtBounds
            model: networksModel
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            delegate: NetworkListItem {
                required property var model
                width: list.width - 20
                network: ({network_id: model.network_id, node_id: model.node_id, name: model.name})
                checked: screen.isSelected(network)
                onClicked: screen.selected = networksModel.get(model.index)
            }
        }
        ListWheelArea {
            anchors.fill: parent
            list: list
        }
    }

    Row {
        id: listButtons
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 10
        RoundedButton {
            objectName: "addButton"
            label: qsTr("ADD NEW")
            onClicked: screen.chooseInvitation()
        }
        RoundedButton {
            objectName: "deleteButton"
            label: qsTr("DELETE")
            enabled: screen.selected !== null
            onClicked: removeQuestion.open()
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "cancelButton"
            label: qsTr("Cancel")
            onClicked: backend.restart()
        }
        RoundedButton {
            id: okButton
            objectName: "okButton"
            label: qsTr("OK")
            focus: true
            enabled: screen.selected !== null
            onClicked: screen.signOn()
        }
    }

    Component {
        id: fileDialogComponent
        Platform.FileDialog {
            title: qsTr("Please choose invitation file")
            nameFilters: [qsTr("Tindrel Invitation Files (*.tdi)")]
        }
    }

    MessageBox {
        id: overwriteQuestion
        objectName: "overwriteQuestion"
        title: qsTr("Warning")
        severity: MessageBox.Warning
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: screen.pushNewNetwork(screen.pendingInvitation)
    }

    MessageBox {
        id: removeQuestion
        objectName: "removeQuestion"
        title: qsTr("Warning")
        severity: MessageBox.Warning
        standardButtons: Dialog.Yes | Dialog.No
        text: screen.selected ? qsTr("You're about to remove the network \"%1\", are you sure?").arg(screen.selected.name) : ""
        onAccepted: backend.removeNetwork(screen.selected.network_id, screen.selected.node_id)
    }
}
