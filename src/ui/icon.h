// The application icon, a stylised metronome drawn at any pixel size from shapes laid out in a
// 64 × 64 design space. The shapes are computed as plain values first, so a test can check the
// mapped geometry without reading pixels; `make` only paints them. Needs QtGui, not a display.
#pragma once

#include <QByteArray>
#include <QImage>
#include <array>
#include <cstdint>
#include <vector>

namespace korvane::icon {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba BODY{15, 52, 96, 255};      // body (the palette's ACCENT2)
inline constexpr Rgba BODY_LT{22, 68, 128, 255};  // lighter left half of the body
inline constexpr Rgba GREEN{0, 212, 170, 255};    // body outline, rod, weight
inline constexpr Rgba FG{224, 224, 224, 255};     // pivot, weight outline, rod tip
inline constexpr Rgba TICK{180, 180, 180, 140};   // scale ticks, blended over the body

// The sizes packed into the ICO file, each drawn from the design space.
inline constexpr std::array<int, 4> ICO_SIZES{16, 32, 48, 256};

// A pixel position: whole pixels, (0, 0) the top-left pixel.
struct Point {
  int x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One painted shape.
struct Shape {
  enum class Kind {
    kPolygon,  // filled polygon through `points`
    kOutline,  // closed one-pixel outline through `points`
    kLine,     // line of `width` from points[0] to points[1], round ends
    kEllipse,  // filled ellipse in the box points[0] (top-left) to points[1] (bottom-right)
  };
  Kind kind = Kind::kPolygon;
  std::vector<Point> points;
  int width = 1;
  Rgba colour;
};

// A tick of the scale: tick row 0 to 3, from left to right.
struct Tick {
  int row = 0;
  Point from, to;
};

// The icon's geometry at one size, mapped to pixels.
struct Geometry {
  int size = 0;
  // Widths and radii.
  int outline_w = 0, tick_w = 0, pivot_r = 0, rod_w = 0, weight_half = 0, tip_r = 0;
  std::array<Point, 4> body;  // bottom left, bottom right, top right, top left
  std::array<Point, 4> face;  // the body's left half, corners in the same order
  std::vector<Tick> ticks;    // in painting order
  Point pivot;
  Point rod_tip;                 // end of the rod and centre of the tip
  Point weight;                  // centre of the weight
  std::array<Point, 4> diamond;  // the weight: top, right, bottom, left
};

// The geometry for an image of `size` × `size` pixels (size ≥ 1).
Geometry geometry(int size);

// Every shape of `g` in painting order, each painted over the ones before it.
std::vector<Shape> shapes(const Geometry& g);

// The icon at `size` × `size` pixels (ARGB32, transparent where no shape lies); a null image
// when size < 1 or the image cannot be allocated.
QImage make(int size = 64);

// An ICO file holding the icon at each of ICO_SIZES with its alpha (PNG entries); empty when a
// drawing or its encoding fails.
QByteArray make_ico_bytes();

}  // namespace korvane::icon
