#include "ui/icon.h"

#include <QBuffer>
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvane::icon {
namespace {

constexpr double DESIGN_SIZE = 64.0;
constexpr double ROD_ANGLE_DEG = 18.0;  // from the vertical, leaning right
constexpr double ROD_LENGTH = 47.0;     // design units
constexpr double WEIGHT_AT = 0.42;      // the weight's place along the rod, from the pivot

// Nearest whole number, halves to the even neighbour. Spelt out rather than left to
// std::nearbyint, whose result depends on the floating-point rounding mode of the moment.
int round_half_even(double v) {
  const double f = std::floor(v);
  const double frac = v - f;
  double r = f;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
  return static_cast<int>(r);
}

struct Mapping {
  double s;
  int coord(double v) const { return round_half_even(v * s); }
  Point point(double x, double y) const { return {coord(x), coord(y)}; }
  // Widths and radii never vanish, however small the image.
  int width(double v) const { return std::max(1, round_half_even(v * s)); }
};

// Values derived from mapped points are truncated (all of them are positive).
int truncated(double v) {
  return static_cast<int>(v);
}

QColor qcolor(const Rgba& c) {
  return QColor(c.r, c.g, c.b, c.a);
}

QPointF qpoint(const Point& p) {
  return QPointF(p.x, p.y);
}

void paint(QPainter& p, const Shape& shape) {
  const QColor colour = qcolor(shape.colour);
  switch (shape.kind) {
    case Shape::Kind::kPolygon:
    case Shape::Kind::kOutline: {
      QPolygonF poly;
      for (const Point& pt : shape.points) poly << qpoint(pt);
      if (shape.kind == Shape::Kind::kPolygon) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
      } else {
        p.setPen(QPen(colour, 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
      }
      p.drawPolygon(poly);
      break;
    }
    case Shape::Kind::kLine:
      p.setPen(QPen(colour, shape.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawLine(qpoint(shape.points[0]), qpoint(shape.points[1]));
      break;
    case Shape::Kind::kEllipse: {
      // The box names its first and last pixels, so a circle of radius r covers the 2r + 1
      // pixels centred on its centre pixel. Filled as a path: QPainter's aliased drawEllipse
      // shifts small circles by a pixel.
      QPainterPath path;
      path.addEllipse(QRectF(qpoint(shape.points[0]), qpoint(shape.points[1]) + QPointF(1, 1)));
      p.fillPath(path, colour);
      break;
    }
  }
}

void put_u16(QByteArray& out, unsigned v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>((v >> 8) & 0xff));
}

void put_u32(QByteArray& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.append(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

Geometry geometry(int size) {
  const Mapping m{size / DESIGN_SIZE};
  Geometry g;
  g.size = size;
  g.outline_w = m.width(1.5);
  g.tick_w = m.width(1);
  g.pivot_r = m.width(2.5);
  g.rod_w = m.width(2);
  g.weight_half = m.width(5);
  g.tip_r = m.width(2);

  g.body = {m.point(9, 59), m.point(55, 59), m.point(41, 9), m.point(23, 9)};
  g.face = {m.point(9, 59), m.point(32, 59), m.point(32, 9), m.point(23, 9)};

  // Four rows of ticks between the body's slanted edges; rows 1 and 3 cover only the right
  // half, so the scale reads as long and short marks.
  for (int row = 0; row < 4; ++row) {
    const double y = 14 + 11 * row;
    const double t = (y - 9) / 50;
    const double lx = 23 - 14 * t;
    const double rx = 41 + 14 * t;
    const double mid = (lx + rx) / 2;
    g.ticks.push_back({row, m.point(mid - 1, y), m.point(rx - 3, y)});
    if (row % 2 == 0) g.ticks.push_back({row, m.point(lx + 3, y), m.point(mid - 1, y)});
  }

  g.pivot = m.point(32, 51);
  const double angle = ROD_ANGLE_DEG * std::numbers::pi / 180.0;
  const double length = ROD_LENGTH * m.s;  // not rounded: the ends are truncated instead
  const double dx = std::sin(angle), dy = std::cos(angle);
  g.rod_tip = {truncated(g.pivot.x + length * dx), truncated(g.pivot.y - length * dy)};
  g.weight = {truncated(g.pivot.x + WEIGHT_AT * length * dx),
              truncated(g.pivot.y - WEIGHT_AT * length * dy)};
  const Point w = g.weight;
  const int h = g.weight_half;
  g.diamond = {Point{w.x, w.y - h}, Point{w.x + h, w.y}, Point{w.x, w.y + h}, Point{w.x - h, w.y}};
  return g;
}

std::vector<Shape> shapes(const Geometry& g) {
  using K = Shape::Kind;
  std::vector<Shape> out;
  out.push_back({K::kPolygon, {g.body.begin(), g.body.end()}, 1, BODY});
  out.push_back({K::kPolygon, {g.face.begin(), g.face.end()}, 1, BODY_LT});
  for (int i = 0; i < 4; ++i)
    out.push_back({K::kLine, {g.body[i], g.body[(i + 1) % 4]}, g.outline_w, GREEN});
  for (const Tick& t : g.ticks) out.push_back({K::kLine, {t.from, t.to}, g.tick_w, TICK});
  const auto box = [](Point c, int r) {
    return std::vector<Point>{{c.x - r, c.y - r}, {c.x + r, c.y + r}};
  };
  out.push_back({K::kEllipse, box(g.pivot, g.pivot_r), 1, FG});
  out.push_back({K::kLine, {g.pivot, g.rod_tip}, g.rod_w, GREEN});
  out.push_back({K::kPolygon, {g.diamond.begin(), g.diamond.end()}, 1, GREEN});
  out.push_back({K::kOutline, {g.diamond.begin(), g.diamond.end()}, 1, FG});
  out.push_back({K::kEllipse, box(g.rod_tip, g.tip_r), 1, FG});
  return out;
}

QImage make(int size) {
  if (size < 1) return {};
  QImage image(size, size, QImage::Format_ARGB32);
  if (image.isNull()) return {};
  image.fill(Qt::transparent);
  QPainter p(&image);
  // No smoothing: the mapping already puts every corner, end and centre on a whole pixel, so
  // aliased painting keeps the small sizes crisp, with opaque edges instead of half-covered rows,
  // and leaves every pixel outside the shapes exactly transparent.
  p.setRenderHint(QPainter::Antialiasing, false);
  for (const Shape& shape : shapes(geometry(size))) paint(p, shape);
  p.end();
  return image;
}

QByteArray make_ico_bytes() {
  std::vector<QByteArray> pngs;
  for (int size : ICO_SIZES) {
    const QImage image = make(size);
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
      return {};
    pngs.push_back(png);
  }

  // ICONDIR (6 bytes), one ICONDIRENTRY (16 bytes) per image, then the images; little-endian.
  QByteArray out;
  put_u16(out, 0);  // reserved
  put_u16(out, 1);  // type: icon
  put_u16(out, static_cast<unsigned>(pngs.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const int size = ICO_SIZES[i];
    // Width and height (a byte each, 0 standing for 256), palette colours (none), reserved,
    // colour planes, bits per pixel, the image's length and where it starts.
    const char side = static_cast<char>(size >= 256 ? 0 : size);
    out.append(side);
    out.append(side);
    out.append('\0');
    out.append('\0');
    put_u16(out, 1);
    put_u16(out, 32);
    put_u32(out, static_cast<std::uint32_t>(pngs[i].size()));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const QByteArray& png : pngs) out.append(png);
  return out;
}

}  // namespace korvane::icon
