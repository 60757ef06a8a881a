/*
 * Draws a white letter on a blue rounded square at three sizes, all proportions following the
 * size.
 */
#include "console/app_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace qvx {

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0, 0, 255));
    painter.setPen(Qt::NoPen);
    // A sixth of the side as corner radius: about 2.7 pixels at 16 and 10.7 at 64.
    painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
    QFont font;
    font.setBold(true);
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, "Z");
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace qvx
