#include "fullsizecontentview.h"

#include "platform_app/desktopintegration.h"

void setFullSizeContentView(WId windowId) {
    QD::Platform::setFullSizeContentView(static_cast<unsigned long long>(windowId));
}
