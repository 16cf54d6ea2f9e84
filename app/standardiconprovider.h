#pragma once

#include <QQuickImageProvider>

class QStyle;

// Serves the widget style's standard icons to QML as "image://standardicons/<name>", where the
// name is one of QStyle::StandardPixmap's keys, for example "SP_MessageBoxWarning".
class StandardIconProvider : public QQuickImageProvider {
public:
    explicit StandardIconProvider(QStyle* style);

    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    QStyle* style_;
};
