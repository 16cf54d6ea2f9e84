#pragma once

#include <QWindow>

// Gives the window a transparent, hidden title bar with the content under it.
void setFullSizeContentView(WId windowId);
