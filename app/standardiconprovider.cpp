/*
 * Looks a name up among the keys of QStyle::StandardPixmap through Qt's meta-enum and has the
 * style given at construction supply the icon; an unknown key or a null style yields a null
 * pixmap.
 */
#include "standardiconprovider.h"

#include <QIcon>
#include <QMetaEnum>
#include <QStyle>

StandardIconProvider::StandardIconProvider(QStyle* style)
    : QQuickImageProvider(QQuickImageProvider::Pixmap), style_(style) {}

QPixmap StandardIconProvider::requestPixmap(const QString& id, QSize*, const QSize& requestedSize) {
    const QMetaEnum pixmaps = QMetaEnum::fromType<QStyle::StandardPixmap>();
    bool ok = false;
    const int value = pixmaps.keyToValue(id.toLatin1().constData(), &ok);
    if (!ok || !style_) {
        return {};
    }
    const QIcon icon = style_->standardIcon(static_cast<QStyle::StandardPixmap>(value));
    // A negative side, as in QSize(-1, -1), means no particular size, so the icon's first
    // available size is used.
    if (requestedSize.width() >= 0 && requestedSize.height() >= 0) {
        return icon.pixmap(requestedSize, QIcon::Normal, QIcon::Off);
    }
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (sizes.isEmpty()) {
        return {};
    }
    return icon.pixmap(sizes.first(), QIcon::Normal, QIcon::Off);
}
