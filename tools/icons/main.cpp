// Draws the button images of the application's camera page:
//   tovra-icons <output folder>
// Every image is drawn at eight times its size and scaled down, which gives clean anti-aliased
// edges at the small sizes the buttons use.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QtMath>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr int kOversample = 8;
const QColor kInk(0x33, 0x33, 0x33);
const QColor kLightInk(0xa8, 0xa8, 0xa8);
const QColor kSun(0xf5, 0xa6, 0x23);
const QColor kBolt(0xff, 0xd4, 0x00);
const QColor kStrike(0xd0, 0x1c, 0x1c);

using Painter = std::function<void(QPainter&)>;

// Paints into a w x h logical canvas (coordinates in image pixels) and saves the scaled PNG.
bool Render(const QString& path, int w, int h, const Painter& paint) {
    QImage big(w * kOversample, h * kOversample, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter p(&big);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(kOversample, kOversample);
        paint(p);
    }
    const QImage small = big.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    if (!small.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

QPen Stroke(const QColor& c, double width) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A circular arc of the given span with an arrow head at its end (angles in degrees, Qt sense).
void ArcArrow(QPainter& p, QPointF c, double r, double startDeg, double spanDeg, double head) {
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    QPainterPath arc;
    arc.arcMoveTo(box, startDeg);
    arc.arcTo(box, startDeg, spanDeg);
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);

    const double end = qDegreesToRadians(startDeg + spanDeg);
    const QPointF tip(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
    // Tangent in screen coordinates, pointing along the direction of travel.
    const double sign = spanDeg > 0 ? 1.0 : -1.0;
    const QPointF dir(-std::sin(end) * sign, -std::cos(end) * sign);
    const QPointF normal(-dir.y(), dir.x());
    QPolygonF arrow;
    arrow << tip + dir * head << tip - normal * head * 0.8 << tip + normal * head * 0.8;
    p.setBrush(p.pen().color());
    p.drawPolygon(arrow);
}

void Camera(QPainter& p) {
    p.setPen(Stroke(kInk, 2.6));
    p.setBrush(Qt::NoBrush);
    // Body with the viewfinder bump on top.
    QPainterPath body;
    body.addRoundedRect(QRectF(4, 12, 54, 32), 5, 5);
    QPainterPath bump;
    bump.addRoundedRect(QRectF(21, 6, 20, 10), 2.5, 2.5);
    p.drawPath(body.united(bump));
    p.drawEllipse(QPointF(49, 19), 1.6, 1.6);
    // Two circular arrows around the lens: switch between front and back camera.
    const QPointF c(31, 28);
    p.setPen(Stroke(kInk, 2.4));
    ArcArrow(p, c, 10, 110, 140, 3.4);
    ArcArrow(p, c, 10, 290, 140, 3.4);
}

void Sun(QPainter& p) {
    const QPointF c(10, 10);
    p.setPen(Stroke(kSun.darker(130), 1.0));
    p.setBrush(kSun);
    p.drawEllipse(c, 4.2, 4.2);
    p.setPen(Stroke(kSun, 1.6));
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        const QPointF d(std::cos(a), std::sin(a));
        p.drawLine(c + d * 6.3, c + d * 8.6);
    }
}

void SunStruck(QPainter& p) {
    Sun(p);
    p.setPen(Stroke(Qt::white, 3.6));
    p.drawLine(QPointF(3.2, 16.8), QPointF(16.8, 3.2));
    p.setPen(Stroke(kStrike, 2.0));
    p.drawLine(QPointF(3.2, 16.8), QPointF(16.8, 3.2));
}

QPolygonF BoltShape() {
    QPolygonF bolt;
    bolt << QPointF(11.8, 1.5) << QPointF(4.5, 11.2) << QPointF(9.4, 11.2) << QPointF(7.6, 18.5)
         << QPointF(15.5, 8.3) << QPointF(10.4, 8.3) << QPointF(11.8, 1.5);
    return bolt;
}

void BoltOn(QPainter& p) {
    p.setPen(Stroke(QColor(0xb0, 0x80, 0x00), 1.0));
    p.setBrush(kBolt);
    p.drawPolygon(BoltShape());
}

void BoltOff(QPainter& p) {
    p.setPen(Stroke(QColor(0x80, 0x80, 0x80), 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(BoltShape());
}

void Flip(QPainter& p, const QColor& ink) {
    QPolygonF left;
    left << QPointF(8.2, 4) << QPointF(8.2, 16) << QPointF(1.8, 16);
    QPolygonF right;
    right << QPointF(11.8, 4) << QPointF(11.8, 16) << QPointF(18.2, 16);
    p.setPen(Stroke(ink, 1.2));
    p.setBrush(ink);
    p.drawPolygon(left);
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(right);
    QPen axis = Stroke(ink, 1.0);
    axis.setDashPattern({1.5, 1.5});
    p.setPen(axis);
    p.drawLine(QPointF(10, 1.5), QPointF(10, 18.5));
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: tovra-icons <output folder>\nDraws the application's button icons as PNG files.\n";
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    // An option is never a folder name: "--help" once made a folder called "--help".
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) return 1;

    struct Icon {
        const char* file;
        int w, h;
        Painter paint;
    };
    const Icon icons[] = {
        {"camera.png", 62, 48, Camera},
        {"btn_exposure_on.png", 20, 20, Sun},
        {"btn_exposure_off.png", 20, 20, SunStruck},
        {"btn_flash_on.png", 20, 20, BoltOn},
        {"btn_flash_off.png", 20, 20, BoltOff},
        {"btn_flip_on.png", 20, 20, [](QPainter& p) { Flip(p, kInk); }},
        {"btn_flip_off.png", 20, 20, [](QPainter& p) { Flip(p, kLightInk); }},
    };
    bool ok = true;
    for (const Icon& icon : icons)
        ok = Render(out.filePath(icon.file), icon.w, icon.h, icon.paint) && ok;
    return ok ? 0 : 1;
}
