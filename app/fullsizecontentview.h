#pragma once

#include <QWindow>

// Gives the window a transparent, hidden title bar with the content under it.
void setFullSizeContentView(WId windowId);

// Finds the window named "mainWindow" among the children of root (recursively), styles its title
// bar now and again each time it becomes visible. Returns the window, or null when there is none.
QWindow* styleMainWindow(QObject* root);
