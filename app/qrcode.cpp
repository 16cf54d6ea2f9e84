/*
 * Encodes the content once, when it is set, and keeps the libqrencode symbol for painting. The
 * item owns that symbol and frees it on replacement and destruction.
 */
#include "qrcode.h"

#include <QPainter>

#include <qrencode.h>

QRCode::QRCode(QQuickItem* parent) : QQuickPaintedItem(parent) {}

QRCode::~QRCode() {
    if (symbol_) {
        QRcode_free(symbol_);
    }
}

void QRCode::setContent(const QString& content) {
    content_ = content;
    if (symbol_) {
        QRcode_free(symbol_);
        // Empty content skips the encoding below, so without this reset paint() and the destructor
        // would use a freed symbol.
        symbol_ = nullptr;
    }
    const QByteArray bytes = content_.toUtf8();
    // 8-bit mode with an explicit length, so that a NUL inside the text does not cut it short.
    if (!bytes.isEmpty()) {
        // Version 0 lets the library choose the smallest symbol that fits; content too long for
        // any gives null, and paint() then leaves the item white.
        symbol_ = QRcode_encodeData(static_cast<int>(bytes.size()),
                                    reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L);
    }
    update();
}

int QRCode::symbolWidth() const {
    return symbol_ ? symbol_->width : 0;
}

void QRCode::paint(QPainter* painter) {
    const qreal w = width();
    const qreal h = height();
    painter->fillRect(QRectF(0, 0, w, h), Qt::white);
    if (!symbol_ || symbol_->width <= 0) {
        return;
    }
    const int n = symbol_->width;
    const qreal moduleWidth = w / n;
    const qreal moduleHeight = h / n;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // The lowest bit holds the module's colour, 1 for black; the other bits describe its
            // role.
            if (symbol_->data[y * n + x] & 1) {
                painter->fillRect(QRectF(x * moduleWidth, y * moduleHeight, moduleWidth, moduleHeight),
                                  Qt::black);
            }
        }
    }
}
