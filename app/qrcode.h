#pragma once

#include <QQuickPaintedItem>
#include <QString>

#include <qrencode.h>

// Draws a QR code of its content, stretched over the whole item, without a quiet zone.
class QRCode : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString content READ content WRITE setContent)
public:
    explicit QRCode(QQuickItem* parent = nullptr);
    ~QRCode() override;

    QString content() const { return content_; }
    void setContent(const QString& content);
    // Modules per side of the encoded symbol; 0 without one.
    int symbolWidth() const;

    void paint(QPainter* painter) override;

private:
    QString content_;
    QRcode* symbol_ = nullptr;
};
