import QtQuick
import QtQuick.Controls

// The buttons of a screen, shown in the window's action row while the screen is on top.
Row {
    id: actions

    required property Item screen

    parent: appWindow.actionRow
    spacing: 10
    visible: screen.StackView.status === StackView.Activating || screen.StackView.status === StackView.Active
    Component.onDestruction: parent = null
}
