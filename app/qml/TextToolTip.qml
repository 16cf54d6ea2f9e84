import QtQuick
import QtQuick.Controls

// A tool tip for text from outside (a network name): shown as plain text, never as markup, so
// that it neither formats nor fetches anything; long text wraps.
ToolTip {
    id: tip

    width: Math.min(implicitWidth, 500)

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: tip.font
        color: tip.palette.toolTipText
    }
}
