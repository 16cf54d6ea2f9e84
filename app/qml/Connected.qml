import QtQuick
import example.quendal.tindrel 1.0

// The connection's status: network, peers and how long it has been up.
Item {
    id: screen
    objectName: "Connected"

    readonly property int activePeers: countPeers(true)
    readonly property int inactivePeers: countPeers(false)
    property string connectionTimeText: ""

    // Entries of "peers" that are not objects are no peers: skipped.
    function countPeers(active) {
        let count = 0
        const peers = backend.peers
        for (let i = 0; i < peers.length; ++i) {
            const peer = peers[i]
            if (peer === null || typeof peer !== "object" || Array.isArray(peer))
                continue
            const isActive = peer.state === "Connected" || peer.state === "Relaying"
            if (isActive === active)
                ++count
        }
        return count
    }

    // The bar shows styled text; the network name is the user's or the sign-in redirect's text.
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                           .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
    }

    function updateConnectionTime() {
        const minutes = Math.floor((Date.now() - backend.connectionTime) / 60000)
        const hours = Math.floor(minutes / 60)
        connectionTimeText = "<b>" + hours + "</b>hr <b>" + (minutes % 60) + "</b>min"
    }

    Timer {
        interval: 10000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: screen.updateConnectionTime()
    }

    Column {
        width: parent.width
        spacing: 20

        Text {
            text: qsTr("CONNECTION STATUS")
            color: "white"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 2
        }
        StatusText {
            objectName: "networkStatus"
            label: qsTr("Current Network")
            value: "<b>" + screen.escaped(backend.networkName) + "</b>"
            toolTip: backend.networkName
        }
        StatusText {
            objectName: "peerStatus"
            label: qsTr("Peer Connections")
            // Peers with a working path (direct or relayed), then the others, each named.
            value: qsTr("%1 active / %2 inactive").arg("<b>" + screen.activePeers + "</b>")
                                                  .arg("<b><font color='#a0a0a0'>" + screen.inactivePeers + "</font></b>")
            clickable: true
            onClicked: appWindow.stack.push("PeerList.qml")
        }
        StatusText {
            objectName: "timeStatus"
            label: qsTr("Connection Time")
            value: screen.connectionTimeText
        }
    }

    ScreenActions {
        screen: screen
        RoundedButton {
            objectName: "logsButton"
            label: qsTr("Logs")
            onClicked: appWindow.stack.push("LogView.qml")
        }
        RoundedButton {
            objectName: "disconnectButton"
            label: qsTr("Disconnect")
            onClicked: backend.restart()
        }
        RoundedButton {
            objectName: "launchOrchestratorButton"
            label: qsTr("Launch Orchestrator")
            visible: backend.orchestratorAccess
            onClicked: backend.sendCommand(Command.startOrchestratorSession, {})
        }
    }
}
